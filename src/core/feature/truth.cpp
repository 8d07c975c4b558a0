/*
 * Lays out frame truth as one row of floats per frame, and checks, assembles and splits it. The
 * constructor fixes each frame parameter's column offset, and validate checks an input against the
 * configuration and returns its frame count. assemble_row copies one frame's values into a row,
 * and split cuts stacked rows back into per-parameter arrays. assemble_row reads with std::get and
 * no checks, so it relies on an input that has already passed validate.
 */
#include "feature/truth.hpp"

#include <algorithm>

namespace dz {

namespace {

std::string name_of(const std::string& category, const std::string& parameter) { return category + ":" + parameter; }

Error truth_error(std::string message) { return Error::invalid_parameter(std::move(message)); }

}  // namespace

// Columns follow the config's map order, categories first and then parameters. Offsets accumulate,
// so widths 2 then 3 give offsets 0 and 2 and a width_ of 5. Text parameters (nullopt) get no
// column, while a width of 0 still gets an empty column.
TruthLayout::TruthLayout(const TruthConfig& config) : config_(config) {
    for (const auto& [category, parameters] : config)
        for (const auto& [parameter, width] : parameters)
            if (width) {
                columns_.push_back({&category, &parameter, width_, static_cast<std::size_t>(*width)});
                width_ += static_cast<std::size_t>(*width);
            }
}

// The frame count comes from the first frame array met while walking the input. It may be lower
// than spectrum_frames but not higher, and with no frame arrays the spectrum count is returned.
Result<std::size_t> TruthLayout::validate(const TruthInput& input, std::size_t spectrum_frames) const {
    std::size_t frames = spectrum_frames;
    const FrameTruth* first = nullptr;
    std::string first_name;
    for (const auto& [category, parameters] : input)
        for (const auto& [parameter, value] : parameters)
            if (!first && std::holds_alternative<FrameTruth>(value)) {
                first = &std::get<FrameTruth>(value);
                first_name = name_of(category, parameter);
            }
    if (first) {
        frames = first->rows;
        if (frames > spectrum_frames)
            return fail(truth_error("Truth parameter " + first_name + " has incorrect number of frames: " +
                                    std::to_string(frames) + " != " + std::to_string(spectrum_frames)));
    }

    // Categories must match the configuration exactly in both directions before any parameters are
    // compared.
    for (const auto& [category, parameters] : input)
        if (!config_.contains(category)) return fail(truth_error("Unknown truth category: " + category));
    for (const auto& [category, parameters] : config_)
        if (!input.contains(category)) return fail(truth_error("Missing truth category: " + category));

    for (const auto& [category, configured] : config_) {
        const auto& given = input.at(category);
        for (const auto& [parameter, value] : given)
            if (!configured.contains(parameter))
                return fail(truth_error("Unknown truth parameter in category " + category + ": " + parameter));
        for (const auto& [parameter, width] : configured) {
            const auto it = given.find(parameter);
            if (it == given.end()) return fail(truth_error("Missing truth parameter: " + name_of(category, parameter)));
            if (const auto* array = std::get_if<FrameTruth>(&it->second)) {
                if (array->rows != frames)
                    return fail(truth_error("Truth parameter " + name_of(category, parameter) +
                                            " has incorrect number of frames: " + std::to_string(array->rows) +
                                            " != " + std::to_string(frames)));
                // A text parameter (nullopt width) may still arrive as an array, but only if it
                // has zero columns.
                const std::uint64_t expected = width.value_or(0);
                if (array->cols != expected)
                    return fail(truth_error("Truth parameter " + name_of(category, parameter) +
                                            " has incorrect width: " + std::to_string(array->cols) +
                                            " != " + std::to_string(expected)));
            } else if (width) {
                return fail(truth_error("Expected frame truth for " + name_of(category, parameter) +
                                        " but got non-frame"));
            }
        }
    }
    return frames;
}

void TruthLayout::assemble_row(const TruthInput& input, std::size_t t, float* row) const {
    for (const Column& c : columns_) {
        const auto& array = std::get<FrameTruth>(input.at(*c.category).at(*c.parameter));
        // Parameter data is row-major with c.width values per frame, so frame t starts at t *
        // c.width.
        std::copy_n(array.data.data() + t * c.width, c.width, row + c.offset);
    }
}

TruthResult TruthLayout::split(const TruthInput& input, std::span<const float> stacked, std::size_t count,
                               std::size_t stride) const {
    TruthResult result;
    for (const auto& [category, parameters] : input)
        for (const auto& [parameter, value] : parameters)
            if (const auto* text = std::get_if<std::string>(&value)) result[category][parameter] = *text;
    // stacked holds count x stride rows of width_ values each. For example, with count 2 and
    // stride 3, every column gets six rows, each copied from its offset within a full row.
    const std::size_t rows = count * stride;
    for (const Column& c : columns_) {
        StackedArray a{std::vector<float>(rows * c.width), count, stride, c.width};
        for (std::size_t r = 0; r < rows; ++r)
            std::copy_n(stacked.data() + r * width_ + c.offset, c.width, a.data.data() + r * c.width);
        result[*c.category][*c.parameter] = std::move(a);
    }
    // A non-frame entry given as an empty (frames, 0) array comes back as an empty stack.
    for (const auto& [category, parameters] : input)
        for (const auto& [parameter, value] : parameters)
            if (std::holds_alternative<FrameTruth>(value) && !result[category].contains(parameter))
                result[category][parameter] = StackedArray{{}, count, stride, 0};
    return result;
}

}  // namespace dz
