#pragma once
// The one core error type: a closed set of kinds, some carrying a message.
#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace dz {

// The closed set every caller can be shown. DivideByZero, InvalidOverlapType,
// InvalidWindowType, InvalidBandWindowType and InvalidTransformWindowType are part of it with
// their display texts, but no operation produces them.
enum class ErrorKind : std::uint8_t {
    ComputationError,
    DivideByZero,
    InvalidFeatureMode,
    InvalidParameter,
    InvalidLength,
    InvalidOverlapType,
    InvalidWindowType,
    InvalidBandWindowType,
    InvalidTransformType,
    InvalidTransformWindowType,
    InvalidCompressionType,
    InsufficientDimensions,
    InvalidLastDimension,
    LockError,
    Io,
    Aiff,
    Wav,
    Sphere,
    Decoder,
    NoFormat,
    NoTrack,
    NoSampleRate,
    NoPackets,
    NoChannels,
    Resample,
};

// For kinds without a payload the message is empty and ignored. `Io` carries the
// operating system's error text; `Decoder` carries the decoding library's message.
class Error {
public:
    explicit Error(ErrorKind kind, std::string message = {})
        : kind_(kind), message_(std::move(message)) {}

    ErrorKind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    // The text a Python caller sees.
    std::string display() const;
    // Kind name with the payload in parentheses, the rendering meant for internal-failure
    // reports; none of today's reports embeds an Error, so nothing calls it yet.
    std::string debug() const;

    static Error computation(std::string msg) { return Error(ErrorKind::ComputationError, std::move(msg)); }
    static Error invalid_parameter(std::string msg) { return Error(ErrorKind::InvalidParameter, std::move(msg)); }
    static Error lock(std::string msg) { return Error(ErrorKind::LockError, std::move(msg)); }
    // From an errno value.
    static Error io(int errnum);

private:
    ErrorKind kind_;
    std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string msg = {}) {
    return std::unexpected(Error(kind, std::move(msg)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// An invariant that cannot fail in correct operation; the boundary turns it into the
// internal-failure exception, which ordinary Python handlers do not catch.
class InternalFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Errors of the libsoxr layer. Creating, clearing and processing produce CreateError,
// ChangeError and ProcessError; InvalidString is never produced and exists so that the
// display rules are complete.
enum class ResamplerErrorKind : std::uint8_t { InvalidString, CreateError, ChangeError, ProcessError };

struct ResamplerError {
    ResamplerErrorKind kind;
    std::string message;    // payload of Create/Change/ProcessError
    std::string operation;  // empty when no operation is named

    std::string display() const;
};

}  // namespace dz
