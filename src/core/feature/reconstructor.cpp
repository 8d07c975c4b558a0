#include "feature/reconstructor.hpp"

#include <complex>

#include "dsp/compression.hpp"
#include "dsp/inverse_transform.hpp"
#include "feature/inspector.hpp"

namespace dz {

namespace {

bool holds_spectra(const FeatureInspector& insp) {
    const char first = insp.type_code[0];
    return first == 'c' || first == 'h' || first == 'p';
}

// One frame's values as `bins` complex values: the real parts then the imaginary parts, or
// real parts only (imaginary 0) for the cosine-only TDAC form. Values are copied, not
// computed, so every bit pattern survives.
void unstack_frame(Strided<float> row, std::size_t bins, bool real_only, std::complex<float>* out) {
    if (row.contiguous()) {
        const float* v = row.span().data();
        for (std::size_t k = 0; k < bins; ++k) out[k] = {v[k], real_only ? 0.0f : v[bins + k]};
        return;
    }
    for (std::size_t k = 0; k < bins; ++k) out[k] = {row[k], real_only ? 0.0f : row[bins + k]};
}

}  // namespace

// The spectra are made a block of frames at a time, unstacked and uncompressed, and
// synthesised while still in cache, all under one lock of the transform. Every stage is
// element-wise or in frame order, so the samples are those of running the frames one by one.
Result<ResultVector<float>> audio_from_features(const StridedNd<float>& features, std::string_view feature_mode) {
    auto parsed = FeatureInspector::parse(feature_mode);
    if (!parsed) return fail(parsed.error());
    const FeatureInspector& insp = *parsed;
    if (!holds_spectra(insp))
        return fail(Error::invalid_parameter("feature mode " + insp.feature_mode +
                                             " holds band or bin powers; audio can only be rebuilt from complex-spectrum features"));

    auto transform = InverseTransform::create(insp.inverse_config());
    if (!transform) return fail(transform.error());

    auto rows = insp.frame_rows(features);
    if (!rows) return fail(rows.error());

    const std::size_t bins = insp.bins;
    const bool real_only = insp.ftransform.ttype == TransformType::TdacCo;
    return transform->execute_all_by_blocks(rows->size(), [&](std::size_t first, std::size_t count,
                                                               std::complex<float>* out) {
        for (std::size_t t = 0; t < count; ++t) {
            // The next block's rows are fetched while this block is synthesised.
            if (first + count + t < rows->size()) (*rows)[first + count + t].prefetch();
            unstack_frame((*rows)[first + t], bins, real_only, out + t * bins);
        }
        uncompress(insp.compression, std::span(out, count * bins));
    });
}

}  // namespace dz
