#pragma once
// The entry to audio files: a reader chosen by the path's extension, falling back to FFmpeg
// for everything the system does not read itself.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/audio_data.hpp"
#include "base/error.hpp"
#include "base/enums.hpp"

namespace dz {

// Text after the last "." of the final path component; none for ".wav", ".." or "name".
std::optional<std::string_view> path_extension(std::string_view path);

// Channel 0 and the sample rate; the extension is compared exactly as written. Files that
// the own readers leave to FFmpeg are decoded by it.
Result<RawAudio> raw_read(const std::string& path);

// Channel 0 at `target_sr`, converted with the one-shot resampler unless the file already
// has that rate.
Result<ResultVector<float>> read_audio(const std::string& path, std::uint64_t target_sr, ResampleMode mode);

// Frames, duration, rate and channel count; the extension is compared in lower case.
Result<AudioInfo> audio_info(const std::string& path);

inline constexpr std::array<std::string_view, 10> supported_formats = {"wav", "flac", "aiff", "aif", "sph",
                                                                       "caf", "mp3", "ogg", "m4a", "aac"};

}  // namespace dz
