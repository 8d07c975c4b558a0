#pragma once
// Every format the system does not read itself goes through FFmpeg (libavformat and
// libavcodec): containers are probed with the file's extension as a hint, and channel 0 of
// the default audio track is decoded.
#include <string>
#include <string_view>

#include "io/audio_data.hpp"
#include "base/error.hpp"

namespace dz {

// `extension` is the hint for probing; empty for none.
Result<RawAudio> decode_audio(const std::string& path, std::string_view extension);
Result<AudioInfo> decoder_info(const std::string& path, std::string_view extension);

}  // namespace dz
