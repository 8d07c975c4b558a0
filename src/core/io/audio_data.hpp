#pragma once
// What the audio readers hand back: channel 0 of a file, a file left to FFmpeg, or the
// file's shape alone.
#include <cstdint>
#include <variant>

#include "base/error.hpp"
#include "base/result_buffer.hpp"

namespace dz {

struct RawAudio {
    ResultVector<float> samples;  // channel 0 of every frame, in file order
    std::uint32_t sample_rate = 0;
};

// A file that an own reader leaves to FFmpeg: a variant of its format that its decoders do
// not read (another codec, sample width or container flavour), told apart from damage by
// the header alone, and with all the sample data its header claims. `refusal` is the
// reader's own error for the file; it stands when FFmpeg cannot read the file either.
struct Deferred {
    Error refusal;
};

// What an own reader makes of a file that is not damaged.
using OwnRead = std::variant<RawAudio, Deferred>;

struct AudioInfo {
    std::uint64_t num_samples = 0;  // frames per channel
    double duration = 0.0;          // seconds
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
};

inline AudioInfo make_audio_info(std::uint64_t frames, std::uint32_t sample_rate, std::uint32_t channels) {
    return {frames, static_cast<double>(frames) / static_cast<double>(sample_rate), sample_rate, channels};
}

}  // namespace dz
