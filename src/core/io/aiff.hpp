#pragma once
// AIFF: the reader (channel 0 as float32) and the header scan behind file information.
// All file integers are big-endian.
#include <cstdint>
#include <optional>
#include <string>

#include "io/audio_data.hpp"
#include "base/error.hpp"

namespace dz {

// Channel 0 and the rate, or the file left to FFmpeg: AIFC (compressed or not) and sample
// sizes other than 8, 16, 24 and 32 bits.
Result<OwnRead> read_aiff(const std::string& path);
// The same, except that a file which is not a FORM container at all gives nothing instead of
// the reader's error, so that the caller can hand it to another decoder.
Result<std::optional<OwnRead>> read_aiff_if_form(const std::string& path);
Result<AudioInfo> aiff_info(const std::string& path);

// The COMM chunk's 80-bit extended-precision sample rate, rounded to whole hertz.
Result<std::uint32_t> decode_extended_rate(const std::uint8_t (&bytes)[10]);

}  // namespace dz
