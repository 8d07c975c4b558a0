#pragma once
// What the audio readers hand back: channel 0 of a file, or the file's shape alone.
#include <cstdint>

#include "base/result_buffer.hpp"

namespace dz {

struct RawAudio {
    ResultVector<float> samples;  // channel 0 of every frame, in file order
    std::uint32_t sample_rate = 0;
};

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
