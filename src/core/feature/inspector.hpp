#pragma once
// A parsed feature mode with every size derived from it, the transform configurations of
// the mode, and the conversion of stacked feature arrays back to a plain frame sequence.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/strided.hpp"
#include "base/enums.hpp"
#include "dsp/transform_config.hpp"

namespace dz {

// Truth configuration: category -> parameter -> width of frame truth, or nullopt for a
// non-frame (text) parameter.
using TruthCategory = std::map<std::string, std::optional<std::uint64_t>>;
using TruthConfig = std::map<std::string, TruthCategory>;

enum class BandWindow : std::uint8_t { Triangular, Unsupported, None };

// Length, hop and type of one of the mode's three transforms.
struct TransformSize {
    std::uint64_t length = 0;
    std::uint64_t overlap = 0;
    TransformType ttype = TransformType::StftOla;
};

// A row-major (frames, params) float32 array.
struct FrameArray {
    std::vector<float> data;
    std::size_t frames = 0;
    std::size_t params = 0;
};

struct FeatureInspector {
    std::string feature_mode;
    std::string type_code;  // two bytes
    std::string band_code;  // two bytes
    std::uint64_t stacking_count = 0;
    char window_code = 0;
    char band_window_code = 0;
    char stacking_code = 0;
    std::vector<std::uint64_t> band_starts;
    std::vector<std::uint64_t> band_widths;  // num_bands + 1 entries
    TransformSize eftransform;               // extra forward transform
    TransformSize ftransform;                // forward transform feeding extraction
    TransformSize itransform;                // inverse transform for reconstruction
    std::uint64_t bin_start = 0;
    std::uint64_t bin_end = 0;
    std::uint64_t bins = 0;
    std::uint64_t decimation = 0;
    std::uint64_t stride = 0;
    std::uint64_t step = 0;
    std::uint64_t num_bands = 0;
    std::uint64_t feature_parameters = 0;
    std::uint64_t samples_per_feature = 0;
    bool transform_windowed = false;
    bool stride_overlaps = false;
    BandWindow band_window = BandWindow::None;
    CompressionType compression = CompressionType::None;
    TruthConfig truth_config;
    std::uint64_t total_truth_parameters = 0;

    // Parses a mode; every failure is InvalidFeatureMode. Modes that could never be
    // extracted (decimation, stride or step of 0, "gf"/"ml" without bands, rings or sample
    // counts too large to address) are rejected here, so later stages need not guard.
    static Result<FeatureInspector> parse(std::string_view mode, TruthConfig truth = {});

    // Samples between the start of the first transform frame and its first hop.
    std::uint64_t delay() const { return ftransform.length - ftransform.overlap; }

    // The three transform configurations of the mode. Audio is rebuilt at unit gain with
    // the inverse's flush frames trimmed.
    ForwardConfig forward_config() const { return forward_of(ftransform); }
    ForwardConfig extra_forward_config() const { return forward_of(eftransform); }
    InverseConfig inverse_config() const {
        return {itransform.length, itransform.overlap, bin_start, bin_end, itransform.ttype, 1.0f, true};
    }

    // The frames of features of shape (F, stride, feature_parameters) in time order, as
    // views of the caller's rows: every frame when stacks do not overlap, else only the
    // newest `step` frames of each.
    Result<std::vector<Strided<float>>> frame_rows(const StridedNd<float>& features) const;
    // The same frames copied into one row-major array.
    Result<FrameArray> stacks_to_frames(const StridedNd<float>& features) const;

private:
    ForwardConfig forward_of(const TransformSize& t) const {
        return {t.length, t.overlap, bin_start, bin_end, t.ttype};
    }
};

}  // namespace dz
