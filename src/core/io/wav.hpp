#pragma once
// RIFF/WAVE: the reader (channel 0 as float32), the header scan behind file information,
// and the 16-bit PCM writer. All file integers are little-endian.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/audio_data.hpp"
#include "base/error.hpp"
#include "io/input_file.hpp"
#include "base/strided.hpp"

namespace dz {

struct WavHeader {
    std::uint64_t frames = 0;  // data bytes / (bits_per_sample / 8 x channels)
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t format_code = 0;
    // The format code at the start of an extensible header's sub-format GUID; 0 without one.
    std::uint16_t sub_format = 0;
    // Set when the own decoders leave the file to FFmpeg (see Deferred): the reader's error.
    std::optional<Error> refusal;
};

inline constexpr std::uint16_t wav_format_pcm = 0x0001;
inline constexpr std::uint16_t wav_format_float = 0x0003;
inline constexpr std::uint16_t wav_format_extensible = 0xFFFE;

// Leaves the file at the first byte of the data chunk body. A file left to FFmpeg gets a
// refusal, after its data chunk has been found complete.
Result<WavHeader> read_wav_header(InputFile& file);
Result<ResultVector<float>> read_wav_pcm(InputFile& file, const WavHeader& header);
Result<ResultVector<float>> read_wav_float(InputFile& file, const WavHeader& header);

// Channel 0 and the rate, or the file left to FFmpeg: another codec (mu-law, A-law, ADPCM...),
// a sample width the decoders do not read, a fmt chunk longer than 16 bytes but not 18 or
// 40, or the RF64/BW64 container.
Result<OwnRead> read_wav(const std::string& path);
Result<AudioInfo> wav_info(const std::string& path);

// `audio` is (channels, frames); samples are clamped to [-1, 1] and written as 16-bit PCM.
Status write_wav_file(const std::string& path, const Strided2<float>& audio, std::uint64_t sample_rate);

}  // namespace dz
