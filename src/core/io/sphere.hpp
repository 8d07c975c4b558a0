#pragma once
// NIST SPHERE: single-channel linear PCM behind a 1024-byte text header.
#include <string>

#include "io/audio_data.hpp"
#include "base/error.hpp"

namespace dz {

// One-byte "pcm" samples are taken as two's complement, like AIFF's 8-bit samples:
// s x 2^-7, in [-1, 1).
Result<RawAudio> read_sphere(const std::string& path);
Result<AudioInfo> sphere_info(const std::string& path);

}  // namespace dz
