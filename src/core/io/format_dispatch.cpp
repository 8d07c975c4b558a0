#include "io/format_dispatch.hpp"

#include <algorithm>
#include <cctype>
#include <variant>

#include "io/aiff.hpp"
#include "io/decoder.hpp"
#include "dsp/resample.hpp"
#include "io/sphere.hpp"
#include "io/wav.hpp"

namespace dz {

std::optional<std::string_view> path_extension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

namespace {

// An own reader's audio, or FFmpeg's for a file the reader left to it; when FFmpeg cannot
// read that file either, the reader's own error is the answer.
Result<RawAudio> settle(OwnRead own, const std::string& path, std::string_view extension) {
    if (auto* audio = std::get_if<RawAudio>(&own)) return std::move(*audio);
    auto decoded = decode_audio(path, extension);
    if (decoded) return decoded;
    return fail(std::move(std::get<Deferred>(own).refusal));
}

}  // namespace

Result<RawAudio> raw_read(const std::string& path) {
    const auto ext = path_extension(path);
    if (!ext) return fail(ErrorKind::NoFormat, "No extension");
    if (*ext == "aif" || *ext == "aiff") {
        auto aiff = read_aiff(path);
        if (!aiff) return fail(aiff.error());
        return settle(std::move(*aiff), path, *ext);
    }
    if (*ext == "caf") {
        // Core Audio files are not FORM containers; only a real AIFF file named .caf is
        // read here.
        auto aiff = read_aiff_if_form(path);
        if (!aiff) return fail(aiff.error());
        if (*aiff) return settle(std::move(**aiff), path, *ext);
        return decode_audio(path, *ext);
    }
    if (*ext == "wav") {
        auto wav = read_wav(path);
        if (wav) return settle(std::move(*wav), path, *ext);
        auto sphere = read_sphere(path);
        if (sphere) return sphere;
        return fail(wav.error());
    }
    if (*ext == "sph") return read_sphere(path);
    return decode_audio(path, *ext);
}

Result<ResultVector<float>> read_audio(const std::string& path, std::uint64_t target_sr, ResampleMode mode) {
    auto audio = raw_read(path);
    if (!audio) return fail(audio.error());
    // At the file's own rate the samples are already the answer; the resampler's checks for
    // zero rates and empty input still come first.
    if (audio->sample_rate == target_sr && target_sr != 0 && !audio->samples.empty())
        return std::move(audio->samples);
    return resample(Strided<float>(std::span<const float>(audio->samples)), audio->sample_rate, target_sr, mode);
}

Result<AudioInfo> audio_info(const std::string& path) {
    const auto ext = path_extension(path);
    std::string lower(ext.value_or(""));
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The own scans are tried first; their errors are dropped in favour of FFmpeg's verdict.
    std::optional<Result<AudioInfo>> own;
    if (lower == "wav") {
        own = wav_info(path);
        if (!*own) own = sphere_info(path);
    } else if (lower == "sph") {
        own = sphere_info(path);
    } else if (lower == "aif" || lower == "caf" || lower == "aiff") {
        own = aiff_info(path);
    }
    if (own && *own) return **own;
    return decoder_info(path, ext.value_or(""));
}

}  // namespace dz
