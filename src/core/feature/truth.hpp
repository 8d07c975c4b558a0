#pragma once
// Truth that travels with the features: the per-call input (frame truth as one row per
// transform frame, or a text value), its validation against the configuration, the
// assembly of one truth row per frame, and the per-parameter result.
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "feature/inspector.hpp"

namespace dz {

// Row-major (rows, cols) float32 values.
struct FrameTruth {
    std::vector<float> data;
    std::size_t rows = 0;
    std::size_t cols = 0;
};
using TruthValue = std::variant<FrameTruth, std::string>;
using TruthInput = std::map<std::string, std::map<std::string, TruthValue>>;

// Row-major (count, stride, width) float32 values.
struct StackedArray {
    std::vector<float> data;
    std::size_t count = 0;
    std::size_t stride = 0;
    std::size_t width = 0;
};
using TruthResultValue = std::variant<StackedArray, std::string>;
using TruthResult = std::map<std::string, std::map<std::string, TruthResultValue>>;

// Where each frame-truth parameter sits in a truth row: configuration order, side by side.
class TruthLayout {
public:
    struct Column {
        const std::string* category;
        const std::string* parameter;
        std::size_t offset;
        std::size_t width;
    };

    explicit TruthLayout(const TruthConfig& config);
    std::size_t width() const { return width_; }

    // Checks `input` against the configuration and returns the truth frame count: the rows
    // of the input's frame truth, or `spectrum_frames` when it holds none. Frame truth
    // longer than the spectra it accompanies is rejected, so that no frame is read beyond them.
    Result<std::size_t> validate(const TruthInput& input, std::size_t spectrum_frames) const;

    // Row t of every frame-truth parameter, side by side into `row` (width() values).
    void assemble_row(const TruthInput& input, std::size_t t, float* row) const;

    // Splits the (count, stride, width()) truth output per parameter; text values pass through.
    TruthResult split(const TruthInput& input, std::span<const float> stacked, std::size_t count,
                      std::size_t stride) const;

private:
    const TruthConfig& config_;
    std::vector<Column> columns_;
    std::size_t width_ = 0;
};

}  // namespace dz
