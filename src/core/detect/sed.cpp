#include "detect/sed.hpp"

#include "base/sizes.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace dz {

namespace {

constexpr std::array<float, 3> default_thresholds_db = {-38.0f, -41.0f, -48.0f};

std::size_t count_nonzero(const std::vector<std::uint64_t>& index) {
    std::size_t n = 0;
    for (auto k : index) n += k != 0;
    return n;
}

constexpr std::int32_t max_counter = 15;  // also the starting value, the quietest state

// The step value by energy band (0 above T0, 1 above T1, 2 above T2, 3 at or below T2) is
// (counter & keep) + rise: a frame above T0 drops the counter, the others move it. Selecting
// these by band outside the lock keeps the unpredictable band from becoming a branch and the
// locked step to a few instructions.
constexpr std::array<std::int32_t, 4> keep = {0, -1, -1, -1};
constexpr std::array<std::int32_t, 4> rise = {0, -5, 1, 2};

// Probability from the unclamped step value, which lies in [-5, max_counter + 2].
constexpr std::int32_t lowest_step = -5;
constexpr std::array<float, max_counter + 3 - lowest_step> probabilities = [] {
    std::array<float, max_counter + 3 - lowest_step> p{};
    for (std::int32_t b = lowest_step; b <= max_counter + 2; ++b)
        p[b - lowest_step] = b <= 0 ? 1.0f : b < 10 ? 0.5f : 0.0f;
    return p;
}();

}  // namespace

Result<SedConfig> make_sed_config(std::optional<std::vector<float>> thresholds,
                                  std::optional<std::vector<std::uint64_t>> index, std::uint64_t frame_size,
                                  std::uint64_t num_classes, bool mutex) {
    if (frame_size == 0) return fail(Error::invalid_parameter("frame_size must be > 0"));
    if (num_classes == 0) return fail(Error::invalid_parameter("num_classes must be >= 1"));

    SedConfig config{default_thresholds_db, {}, frame_size, num_classes, mutex};
    if (thresholds) {
        if (thresholds->size() != 3)
            return fail(Error::invalid_parameter("thresholds must contain exactly 3 elements"));
        std::copy(thresholds->begin(), thresholds->end(), config.thresholds_db.begin());
    }
    config.index = index ? std::move(*index) : std::vector<std::uint64_t>{1};

    // Mutex mode reserves the last class for the complementary probability.
    std::uint64_t limit = num_classes;
    if (mutex) {
        if (num_classes == 1)
            return fail(Error::invalid_parameter("num_classes must be > 1 when in mutex mode"));
        if (count_nonzero(config.index) != 1)
            return fail(Error::invalid_parameter("index must contain exactly one non-zero element when in mutex mode"));
        limit = num_classes - 1;
    }
    if (config.index.size() > limit)
        return fail(Error::invalid_parameter("index must not contain more than " + std::to_string(limit) +
                                             " elements"));
    for (auto k : config.index)
        if (k > limit)
            return fail(Error::invalid_parameter("index elements must not be greater than " + std::to_string(limit)));
    return config;
}

Sed::Sed(SedConfig config) : config_(std::move(config)) {
    static_assert(initial_counter == max_counter);
    for (auto k : config_.index)
        if (k != 0) classes_.push_back(static_cast<std::size_t>(k - 1));
    // Decibels of mean power per sample, scaled to an energy summed over one frame.
    const float frame = static_cast<float>(config_.frame_size);
    for (std::size_t i = 0; i < 3; ++i) levels_[i] = std::pow(10.0f, config_.thresholds_db[i] / 10.0f) * frame;
}

// Inlined into the frame loop: the call would cost as much as the step.
[[gnu::always_inline]] inline Result<float> Sed::step(float energy) const {
    // Comparisons in the order T0, T1, T2; a NaN fails all three and lands in the last band.
    const bool below0 = !(energy > levels_[0]), below1 = !(energy > levels_[1]), below2 = !(energy > levels_[2]);
    const std::size_t band = below0 + (below0 & below1) + (below0 & below1 & below2);
    const std::int32_t keep_counter = keep[band], step_rise = rise[band];
    return counter_.write([&](std::int32_t& c) -> Result<float> {
        const std::int32_t b = (c & keep_counter) + step_rise;
        c = std::clamp(b, 0, max_counter);
        return probabilities[b - lowest_step];
    });
}

void Sed::fill_rows(std::span<const float> p, float* rows) const {
    const std::size_t width = config_.num_classes;
    std::fill_n(rows, p.size() * width, 0.0f);
    for (auto k : classes_)
        for (std::size_t j = 0; j < p.size(); ++j) rows[j * width + k] = p[j];
    if (config_.mutex)
        for (std::size_t j = 0; j < p.size(); ++j) rows[j * width + width - 1] = 1.0f - p[j];
}

Result<std::vector<float>> Sed::execute(float energy) const {
    std::vector<float> row(config_.num_classes);
    auto p = step(energy);
    if (!p) return fail(p.error());
    fill_rows({&*p, 1}, row.data());
    return row;
}

Result<ResultVector<float>> Sed::execute_all(const Strided<float>& energies) const {
    const std::size_t n = energies.size(), width = config_.num_classes;
    ResultVector<float> rows(checked_count<float>(n, width));
    // Frame by frame the probabilities gather in a small buffer, so the per-frame lock never
    // waits for stores into the large result to drain; block by block the rows are then
    // written while in cache.
    constexpr std::size_t block = 256;
    std::array<float, block> p;
    for (std::size_t first = 0; first < n; first += block) {
        const std::size_t count = std::min(block, n - first);
        for (std::size_t j = 0; j < count; ++j) {
            auto pj = step(energies[first + j]);
            if (!pj) return fail(pj.error());
            p[j] = *pj;
        }
        fill_rows(std::span<const float>(p).first(count), rows.data() + first * width);
    }
    return rows;
}

Status Sed::reset() const {
    return counter_.write([](std::int32_t& c) -> Status {
        c = initial_counter;
        return {};
    });
}

}  // namespace dz
