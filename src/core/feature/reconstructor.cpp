#include "feature/reconstructor.hpp"

#include <algorithm>
#include <complex>

#include "dsp/compression.hpp"
#include "feature/inspector.hpp"
#include "dsp/inverse_transform.hpp"

namespace dz {

namespace {

bool holds_spectra(const FeatureInspector& insp) {
    const char first = insp.type_code[0];
    return first == 'c' || first == 'h' || first == 'p';
}

}  // namespace

Result<std::vector<float>> audio_from_features(const StridedNd<float>& features, std::string_view feature_mode) {
    auto parsed = FeatureInspector::parse(feature_mode);
    if (!parsed) return fail(parsed.error());
    const FeatureInspector& insp = *parsed;
    if (!holds_spectra(insp))
        return fail(Error::invalid_parameter("feature mode " + insp.feature_mode +
                                             " holds band or bin powers; audio can only be rebuilt from complex-spectrum features"));

    const InverseConfig c = insp.inverse_config();
    auto transform = InverseTransform::create(c);
    if (!transform) return fail(transform.error());

    auto frames = insp.stacks_to_frames(features);
    if (!frames) return fail(frames.error());

    const std::size_t bins = insp.bins;
    const std::size_t hop = transform->hop();
    const bool real_only = insp.ftransform.ttype == TransformType::TdacCo;
    // Zero frames that flush the overlap memory; their leading outputs are dropped.
    const std::size_t flush = transform->config().padding_needed ? (c.length - c.overlap) / c.overlap : 0;

    std::vector<float> audio(frames->frames * hop);
    std::vector<std::complex<float>> spectrum(bins);
    std::vector<float> discard(hop);
    const Strided<std::complex<float>> spectrum_view{std::span<const std::complex<float>>(spectrum)};
    for (std::size_t j = 0; j < frames->frames + flush; ++j) {
        if (j < frames->frames) {
            const float* row = frames->data.data() + j * frames->params;
            for (std::size_t k = 0; k < bins; ++k)
                spectrum[k] = real_only ? std::complex<float>(row[k], 0.0f) : std::complex<float>(row[k], row[bins + k]);
            uncompress(insp.compression, spectrum);
        } else {
            std::fill(spectrum.begin(), spectrum.end(), std::complex<float>{});
        }
        const std::span<float> out = j < flush ? std::span<float>(discard)
                                               : std::span<float>(audio.data() + (j - flush) * hop, hop);
        if (auto s = transform->execute(spectrum_view, out); !s) return fail(s.error());
    }
    return audio;
}

}  // namespace dz
