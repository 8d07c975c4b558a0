/*
 * Views or copies the frames inside stacked feature arrays. frame_rows checks the array's shape
 * against the mode and returns, for each feature, the rows that the previous stack did not already
 * hold. stacks_to_frames packs those same rows into one row-major buffer, in time order.
 */
#include "feature/inspector.hpp"

#include <string>

#include "base/sizes.hpp"

namespace dz {

Result<std::vector<Strided<float>>> FeatureInspector::frame_rows(const StridedNd<float>& features) const {
    // Callers pass three-dimensional views, so any other rank counts as an internal failure rather
    // than a user error.
    if (features.ndim() != 3) throw InternalFailure("stacked features must have three dimensions");
    const std::size_t count = features.shape[0];
    const std::size_t stack = features.shape[1];
    const std::size_t params = features.shape[2];
    if (stack != stride)
        return fail(Error::invalid_parameter("stride mismatch: " + std::to_string(stack) + " != " +
                                             std::to_string(stride)));
    if (params != feature_parameters)
        return fail(Error::invalid_parameter("parameters mismatch: " + std::to_string(params) + " != " +
                                             std::to_string(feature_parameters)));

    // Overlapping stacks repeat their oldest stride - step frames from the previous feature.
    const std::size_t keep = (stack == 1 || stride == step) ? stack : step;
    const std::size_t first = stack - keep;
    std::vector<Strided<float>> rows;
    rows.reserve(checked_count<Strided<float>>(count, keep));
    for (std::size_t f = 0; f < count; ++f) {
        const std::byte* feature = features.base + static_cast<std::ptrdiff_t>(f) * features.strides[0];
        for (std::size_t s = first; s < stack; ++s)
            rows.emplace_back(feature + static_cast<std::ptrdiff_t>(s) * features.strides[1], params,
                              features.strides[2]);
    }
    return rows;
}

Result<FrameArray> FeatureInspector::stacks_to_frames(const StridedNd<float>& features) const {
    auto rows = frame_rows(features);
    if (!rows) return fail(rows.error());
    FrameArray out;
    out.frames = rows->size();
    out.params = features.shape[2];
    // Rows may be strided views, so each one is copied out separately; when there are no features,
    // the array is empty.
    out.data.resize(out.frames * out.params);
    float* dst = out.data.data();
    for (const Strided<float>& row : *rows) {
        row.copy_to(dst);
        dst += out.params;
    }
    return out;
}

}  // namespace dz
