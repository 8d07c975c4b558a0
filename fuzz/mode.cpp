// The feature-mode parser on any string; a mode small enough to run quickly is then used
// for a feature extraction of a fixed short signal, its stacks are unstacked into frames,
// and audio is rebuilt from them where the mode holds complex spectra.
#include <cmath>
#include <string_view>
#include <vector>

#include "dsp/forward_transform.hpp"
#include "feature/extractor.hpp"
#include "feature/inspector.hpp"
#include "feature/reconstructor.hpp"

namespace {

// A quarter second at 16 kHz: a tone gliding upwards over a little deterministic noise.
std::vector<float> make_signal() {
    std::vector<float> x(4000);
    unsigned state = 1;
    for (std::size_t i = 0; i < x.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * (200.0 + 4000.0 * t) * t) +
                                  0.01 * (static_cast<double>(state >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

// Sizes within which one extraction of the signal stays a matter of milliseconds.
bool small_enough(const dz::FeatureInspector& m) {
    constexpr std::uint64_t max_length = 8192;
    return m.ftransform.length <= max_length && m.eftransform.length <= max_length &&
           m.itransform.length <= max_length && m.decimation <= 64 && m.step <= 1024 && m.stride <= 1024 &&
           m.stride * m.feature_parameters <= (std::uint64_t{1} << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<float> signal = make_signal();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = dz::FeatureInspector::parse(text);
    if (!parsed || !small_enough(*parsed)) return 0;
    const dz::FeatureInspector& mode = *parsed;

    if (!dz::ForwardTransform::create(mode.extra_forward_config())) return 0;
    auto extractor = dz::Extractor::create(mode);
    if (!extractor) return 0;
    auto batch = extractor->extract_samples(dz::Strided<float>(std::span<const float>(signal)), nullptr);
    if (!batch) return 0;

    const std::size_t params = mode.feature_parameters, stride = mode.stride;
    const auto row = static_cast<std::ptrdiff_t>(sizeof(float) * params);
    const dz::StridedNd<float> stacks{reinterpret_cast<const std::byte*>(batch->features.data()),
                                      {batch->count, stride, params},
                                      {row * static_cast<std::ptrdiff_t>(stride), row, sizeof(float)}};
    (void)mode.stacks_to_frames(stacks);
    (void)dz::audio_from_features(stacks, mode.feature_mode);
    return 0;
}
