#pragma once
// Transform configurations: validation, resolution into what a transform needs at run
// time (frame counts, bins, overlap strategy, windows), and the windows themselves.
//
// Notation: N = length, H = overlap (the hop), K = N / H, b0 = bin_start, b1 = bin_end.
// All window arithmetic is float32.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/enums.hpp"

namespace dz {

struct ForwardConfig {
    std::size_t length = 0;
    std::size_t overlap = 0;
    std::size_t bin_start = 0;
    std::size_t bin_end = 0;
    TransformType ttype = TransformType::StftOla;
};

struct InverseConfig {
    std::size_t length = 0;
    std::size_t overlap = 0;
    std::size_t bin_start = 0;
    std::size_t bin_end = 0;
    TransformType ttype = TransformType::StftOla;
    float gain = 1.0f;
    bool trim = false;
};

enum class WindowKind : std::uint8_t { None, Hann, Hamm, W01, Hann01 };
std::string_view window_name(WindowKind kind);

struct ResolvedForwardConfig {
    ForwardConfig input;
    std::size_t num_overlap = 0;  // K
    std::size_t bins = 0;         // b1 - b0 + 1
    OverlapType overlap_type = OverlapType::Ola;
    std::optional<std::vector<float>> window;                     // analysis window, N values; STFT types
    std::optional<std::vector<std::complex<float>>> tdac_window;  // N/2 + 1 twiddles; TDAC types

    // Where frame counter o reads the j-th (oldest-first) sample of its frame in the
    // circular history of N samples: (j + (o + 1) H) mod N. The newest H samples of
    // that frame are stored at the row's last H positions, o H .. o H + H - 1.
    std::size_t overlap_index(std::size_t o, std::size_t j) const {
        return (j + ((o + 1) % num_overlap) * input.overlap) % input.length;
    }
    // The whole K x N table, row-major.
    std::vector<std::int64_t> overlap_indices() const;
};

struct ResolvedInverseConfig {
    InverseConfig input;
    std::size_t bins = 0;
    OverlapType overlap_type = OverlapType::Ola;
    bool padding_needed = false;  // the inverse flushes with K - 1 zero frames
    bool trim = false;            // effective: the given trim where padding is needed
    std::optional<std::vector<float>> window;                     // synthesis window scaled by the gain
    std::optional<std::vector<std::complex<float>>> tdac_window;  // N/2 - 1 twiddles; TDAC types
};

// Checks shared by forward and inverse configurations; the first failing rule is reported.
Status validate_forward(const ForwardConfig& config);
Status validate_inverse(const InverseConfig& config);

// Validate, then resolve. The errors of resolution proper (TDAC shape rules, the Hann01
// conditions) come after every validation error.
Result<ResolvedForwardConfig> resolve_forward(const ForwardConfig& config);
Result<ResolvedInverseConfig> resolve_inverse(const InverseConfig& config);

// An unscaled window of N values; only Hann01 can fail.
Result<std::vector<float>> make_window(WindowKind kind, std::size_t n, std::size_t h);

}  // namespace dz
