#pragma once
// Sound event detection: frame energies compared with three levels, smoothed by a
// saturating hangover counter, written as a probability into the configured classes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/result_buffer.hpp"
#include "base/strided.hpp"

namespace dz {

struct SedConfig {
    std::array<float, 3> thresholds_db;   // high, middle, low level in dB per sample
    std::vector<std::uint64_t> index;     // one-based classes as given; 0 entries ignored
    std::uint64_t frame_size;
    std::uint64_t num_classes;
    bool mutex;
};

// Validates the arguments and fills in the defaults.
Result<SedConfig> make_sed_config(std::optional<std::vector<float>> thresholds,
                                  std::optional<std::vector<std::uint64_t>> index, std::uint64_t frame_size,
                                  std::uint64_t num_classes, bool mutex);

class Sed {
public:
    explicit Sed(SedConfig config);

    // One output row of `num_classes` probabilities for one frame energy.
    Result<std::vector<float>> execute(float energy) const;
    // Rows for every energy in order, (energies.size(), num_classes) row-major.
    Result<ResultVector<float>> execute_all(const Strided<float>& energies) const;
    Status reset() const;

    const SedConfig& config() const { return config_; }

private:
    // The test suite poisons the state through this, which no input can do.
    friend struct LockProbe;

    // The hangover counter saturates at its starting value, the quietest state.
    static constexpr std::int32_t initial_counter = 15;

    // Advances the counter by one frame under the state lock; returns the probability.
    Result<float> step(float energy) const;
    // Writes the rows of consecutive frames, zeros and probabilities; the rows are the
    // caller's alone, so this needs no lock.
    void fill_rows(std::span<const float> p, float* rows) const;

    SedConfig config_;
    std::vector<std::size_t> classes_;  // zero-based, duplicates kept
    std::array<float, 3> levels_;      // energy per frame: T0, T1, T2
    mutable Guarded<std::int32_t, SpinRwLock> counter_{initial_counter};
};

}  // namespace dz
