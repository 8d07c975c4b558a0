/*
 * Builds a checked sound-event-detector configuration and runs a detector that turns each frame
 * energy into one row of class probabilities. make_sed_config rejects bad sizes, thresholds and
 * indexes and fills in defaults. The Sed constructor turns the one-based index into zero-based
 * columns and the dB thresholds into energy levels, once. step compares an energy with the three
 * levels, updates a hangover counter reached through counter_.write, and writes the probability
 * into the chosen columns, and its complement into the last column in mutex mode. execute and
 * execute_all both go through step, so the counter carries across calls until reset.
 */
#include "sed.hpp"

#include "sizes.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace dz {

namespace {

// High, middle and low levels in dB, used when the caller gives no thresholds.
constexpr std::array<float, 3> default_thresholds_db = {-38.0f, -41.0f, -48.0f};

// Zero entries are allowed in an index and are skipped by Sed, so mutex mode counts only the
// non-zero ones.
std::size_t count_nonzero(const std::vector<std::uint64_t>& index) {
    std::size_t n = 0;
    for (auto k : index) n += k != 0;
    return n;
}

// Probability from the unclamped step value.
float probability(std::int32_t b) {
    // Maps the unclamped value to three probabilities. A value of 0 or less gives 1, 1 to 9 gives
    // 0.5, and 10 or more gives 0. For example, a counter of 7 with an energy between the high and
    // middle levels gives b = 2, so the probability is 0.5.
    if (b <= 0) return 1.0f;
    if (b < 10) return 0.5f;
    return 0.0f;
}

}  // namespace

Result<SedConfig> make_sed_config(std::optional<std::vector<float>> thresholds,
                                  std::optional<std::vector<std::uint64_t>> index, std::uint64_t frame_size,
                                  std::uint64_t num_classes, bool mutex) {
    if (frame_size == 0) return fail(Error::invalid_parameter("frame_size must be > 0"));
    if (num_classes == 0) return fail(Error::invalid_parameter("num_classes must be >= 1"));

    // Fields start from the defaults and the given sizes. The index is set below, after the
    // thresholds are checked.
    SedConfig config{default_thresholds_db, {}, frame_size, num_classes, mutex};
    if (thresholds) {
        if (thresholds->size() != 3)
            return fail(Error::invalid_parameter("thresholds must contain exactly 3 elements"));
        std::copy(thresholds->begin(), thresholds->end(), config.thresholds_db.begin());
    }
    // With no index, class 1 alone gets the probability, which is column 0.
    config.index = index ? std::move(*index) : std::vector<std::uint64_t>{1};

    // Mutex mode reserves the last class for the complementary probability.
    std::uint64_t limit = num_classes;
    if (mutex) {
        if (num_classes == 1)
            return fail(Error::invalid_parameter("num_classes must be > 1 when in mutex mode"));
        // Mutex mode needs exactly one detecting class, so the complement in the last column
        // belongs to one value.
        if (count_nonzero(config.index) != 1)
            return fail(Error::invalid_parameter("index must contain exactly one non-zero element when in mutex mode"));
        limit = num_classes - 1;
    }
    // Example: num_classes = 3 with mutex gives limit 2, so at most two entries, each no greater
    // than 2, and the last column stays free.
    if (config.index.size() > limit)
        return fail(Error::invalid_parameter("index must not contain more than " + std::to_string(limit) +
                                             " elements"));
    for (auto k : config.index)
        if (k > limit)
            return fail(Error::invalid_parameter("index elements must not be greater than " + std::to_string(limit)));
    return config;
}

Sed::Sed(SedConfig config) : config_(std::move(config)) {
    // Entry k becomes column k - 1, and zeros are dropped. The checks in make_sed_config keep
    // every column below num_classes.
    for (auto k : config_.index)
        if (k != 0) classes_.push_back(static_cast<std::size_t>(k - 1));
    // Decibels of mean power per sample, scaled to an energy summed over one frame.
    const float frame = static_cast<float>(config_.frame_size);
    // Example: -38 dB over a frame of 64 samples is 10^-3.8 * 64, about 0.0101.
    for (std::size_t i = 0; i < 3; ++i) levels_[i] = std::pow(10.0f, config_.thresholds_db[i] / 10.0f) * frame;
}

Status Sed::step(float energy, std::span<float> row) const {
    return counter_.write([&](std::int32_t& c) -> Status {
        std::int32_t b;
        // A frame above the high level sets b to 0, so the probability is 1. Between the high and
        // middle levels, b drops by 5. Between the middle and low levels, b rises by 1. Below the
        // low level, b rises by 2.
        if (energy > levels_[0])
            b = 0;
        else if (energy > levels_[1])
            b = c - 5;
        else if (energy > levels_[2])
            b = c + 1;
        else
            b = c + 2;  // also NaN
        const float p = probability(b);
        // The probability comes from the unclamped b, but only the clamped value is stored.
        // Example: counter 0 with a middle-band energy gives b = -5, so the probability is 1 and
        // the stored counter is 0.
        c = std::clamp(b, 0, initial_counter);
        // Columns outside classes_ keep whatever the row held. The public callers pass rows zeroed
        // by zero_rows.
        for (auto k : classes_) row[k] = p;
        if (config_.mutex) row[config_.num_classes - 1] = 1.0f - p;
        return {};
    });
}

std::vector<float> Sed::zero_rows(std::size_t n) const {
    // checked_count throws std::bad_alloc instead of letting n * num_classes wrap to a small
    // buffer.
    return std::vector<float>(checked_count<float>(n, config_.num_classes), 0.0f);
}

Result<std::vector<float>> Sed::execute(float energy) const {
    std::vector<float> row = zero_rows(1);
    // Any failure from step replaces the row with the error.
    if (auto s = step(energy, row); !s) return fail(s.error());
    return row;
}

Result<std::vector<float>> Sed::execute_all(const Strided<float>& energies) const {
    const std::size_t n = energies.size(), width = config_.num_classes;
    std::vector<float> rows = zero_rows(n);
    for (std::size_t i = 0; i < n; ++i)
        if (auto s = step(energies[i], std::span<float>(rows).subspan(i * width, width)); !s) return fail(s.error());
    return rows;
}

Status Sed::reset() const {
    return counter_.write([](std::int32_t& c) -> Status {
        // Returns the counter to the value that the clamp in step uses as its upper bound.
        c = initial_counter;
        return {};
    });
}

}  // namespace dz
