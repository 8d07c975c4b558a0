/*
 * Renders core errors as text: each ErrorKind indexes a row of a fixed table holding its name, its
 * display text and whether a message follows that text. Both display and debug read that row, so
 * the table must list kinds in the enumeration's order. io fills an Io error with the system's
 * text for an errno value. Resampler errors are rendered separately, as a quoted kind text with an
 * optional function name.
 */
#include "base/error.hpp"

#include <cstring>

namespace dz {

namespace {

struct KindInfo {
    const char* name;
    const char* text;  // display text, or prefix for kinds with a payload
    bool payload;
};

constexpr KindInfo kinds[] = {
    {"ComputationError", "Computation error: ", true},
    {"DivideByZero", "Division by zero", false},
    {"InvalidFeatureMode", "Invalid feature mode", false},
    {"InvalidParameter", "Invalid parameter: ", true},
    {"InvalidLength", "Invalid input length", false},
    {"InvalidOverlapType", "Invalid overlap type", false},
    {"InvalidWindowType", "Invalid window type", false},
    {"InvalidBandWindowType", "Invalid band window type", false},
    {"InvalidTransformType", "Invalid transform type", false},
    {"InvalidTransformWindowType", "Invalid transform window type", false},
    {"InvalidCompressionType", "Invalid compression type", false},
    {"InsufficientDimensions", "Array must have more than one dimension", false},
    {"InvalidLastDimension", "The last dimension must be a multiple of 2", false},
    {"LockError", "Lock error: ", true},
    {"Io", "IO error: ", true},
    {"Aiff", "AIFF error: ", true},
    {"Wav", "WAV error: ", true},
    {"Sphere", "SPHERE error: ", true},
    {"Decoder", "FFmpeg error: ", true},
    {"NoFormat", "Unsupported audio format: ", true},
    {"NoTrack", "No audio track", false},
    {"NoSampleRate", "No audio sample rate", false},
    {"NoPackets", "No audio packets", false},
    {"NoChannels", "No audio channels", false},
    {"Resample", "Resample error: ", true},
};

const KindInfo& info(ErrorKind kind) { return kinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string Error::display() const {
    const KindInfo& k = info(kind_);
    // With a payload the text is a prefix, so InvalidParameter with message "step" shows "Invalid
    // parameter: step"; without one the message is dropped.
    return k.payload ? std::string(k.text) + message_ : std::string(k.text);
}

std::string Error::debug() const {
    const KindInfo& k = info(kind_);
    // A kind without a payload shows only its name, so NoTrack renders as "NoTrack" whatever its
    // message holds.
    if (!k.payload) return k.name;
    return std::string(k.name) + "(\"" + message_ + "\")";
}

Error Error::io(int errnum) { return Error(ErrorKind::Io, std::strerror(errnum)); }

std::string ResamplerError::display() const {
    std::string kind_text;
    switch (kind) {
        case ResamplerErrorKind::InvalidString: kind_text = "Invalid string"; break;
        case ResamplerErrorKind::CreateError: kind_text = "Could not create soxr struct: " + message; break;
        case ResamplerErrorKind::ChangeError: kind_text = "Could not change soxr struct: " + message; break;
        case ResamplerErrorKind::ProcessError: kind_text = "Could not process data: " + message; break;
    }
    std::string out = "SOXR error: '" + kind_text + "'";
    // For CreateError with message "m" and operation "f" this gives "SOXR error: 'Could not create
    // soxr struct: m' from function 'f'".
    if (!operation.empty()) out += " from function '" + operation + "'";
    return out;
}

}  // namespace dz
