#pragma once
// Channel 0 of interleaved sample data, decoded to float32. Shared by the WAV, AIFF and
// SPHERE readers, which differ only in byte order and in how 8-bit samples are stored.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "io/input_file.hpp"
#include "base/result_buffer.hpp"

namespace dz {

enum class SampleCoding : std::uint8_t {
    U8,     // offset binary: (u - 128) x 2^-7
    S8,     // two's complement: s x 2^-7
    S16LE, S16BE,
    S24LE, S24BE,
    S32LE, S32BE,
    F32LE,  // copied
    F64LE,  // rounded to float32
};

constexpr std::size_t bytes_per_sample(SampleCoding coding) {
    using enum SampleCoding;
    switch (coding) {
        case U8: case S8: return 1;
        case S16LE: case S16BE: return 2;
        case S24LE: case S24BE: return 3;
        case S32LE: case S32BE: case F32LE: return 4;
        case F64LE: return 8;
    }
    return 0;
}

// Decodes the first sample of each of `frames` frames that lie `frame_size` bytes apart.
void decode_channel0(SampleCoding coding, const std::byte* src, std::size_t frames, std::size_t frame_size,
                     float* out);

// Reads `frames` frames of `frame_size` bytes from the file's position and returns channel
// 0. The data passes through a small staging buffer that is reused for every block, so the
// whole file is never held. The frames must be present (`Io` at once otherwise), which keeps
// a count a header merely claims from sizing the result.
Result<ResultVector<float>> read_channel0(InputFile& file, SampleCoding coding, std::uint64_t frames,
                                         std::size_t frame_size);

}  // namespace dz
