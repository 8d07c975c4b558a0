#pragma once
// Probability event detector: every (channel, class) cell smooths its probability and runs
// a rise / fall / hold state machine that turns it into 0/1 event decisions.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/strided.hpp"

namespace dz {

// Per-class parameters hold exactly `classes` values each.
struct NnpConfig {
    std::uint64_t channels;
    std::uint64_t classes;
    std::vector<float> risethresh;
    std::vector<float> fallthresh;
    std::vector<std::int32_t> riseframes;
    std::vector<std::int32_t> fallframes;
    std::vector<std::int32_t> hold;
    std::vector<float> smoothf;
};

// Validates the sizes, fills in defaults and broadcasts one-value lists to every class.
Result<NnpConfig> make_nnp_config(std::uint64_t channels, std::uint64_t classes,
                                  std::optional<std::vector<float>> risethresh,
                                  std::optional<std::vector<float>> fallthresh,
                                  std::optional<std::vector<std::int32_t>> riseframes,
                                  std::optional<std::vector<std::int32_t>> fallframes,
                                  std::optional<std::vector<std::int32_t>> hold,
                                  std::optional<std::vector<float>> smoothf);

class NnpDetect {
public:
    explicit NnpDetect(NnpConfig config);

    // Decisions (channels, classes) row-major for one frame of probabilities (channels, classes).
    Result<std::vector<std::int32_t>> execute(const Strided2<float>& prob, bool eof) const;
    // prob is (channels, classes, frames) and eof one flag per frame (non-zero: process);
    // decisions come back (channels, classes, frames) row-major.
    Result<std::vector<std::int32_t>> execute_all(const StridedNd<float>& prob,
                                                  const Strided<std::uint8_t>& eof) const;
    Status reset() const;

    const NnpConfig& config() const { return config_; }

private:
    // The test suite poisons the state through this, which no input can do.
    friend struct LockProbe;

    // The six matrices, each (channels, classes) row-major.
    struct State {
        explicit State(std::size_t cells);
        void clear();

        std::vector<std::uint32_t> cell;  // 0 idle, 1 active, 2 holding
        std::vector<std::int32_t> rise;
        std::vector<std::int32_t> fall;
        std::vector<std::int32_t> length;  // frames since the event started
        std::vector<std::int32_t> output;
        std::vector<float> smoothed;
    };

    // Runs one processed frame and writes decision of cell c to out[c * out_stride].
    Status step(const Strided2<float>& prob, std::int32_t* out, std::size_t out_stride) const;
    void step_cell(State& st, std::size_t c, float p, std::size_t k, float keep) const;
    std::size_t cells() const { return static_cast<std::size_t>(config_.channels * config_.classes); }

    NnpConfig config_;
    mutable Guarded<State> state_;
};

}  // namespace dz
