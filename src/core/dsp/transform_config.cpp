/*
 * Validates forward and inverse transform configurations and resolves them into run-time
 * parameters: frame count K, bin count, overlap strategy, and either a real window or, for TDAC
 * types, a table of complex twiddles. traits maps each transform type to its overlap types, its
 * analysis and synthesis window kinds, and whether the inverse pads. Resolution runs the shared
 * validation first, then the TDAC shape rules or window construction. Forward windows are
 * normalised to sum to 2. Inverse windows are scaled by the hop, the gain and a per-type constant
 * R.
 */
#include "dsp/transform_config.hpp"

#include <cmath>
#include <string>

#include "base/sizes.hpp"

namespace dz {
namespace {

constexpr float two_pi = 6.2831855f;
constexpr float minus_quarter_pi = -0.7853982f;

// One row per transform type. padded becomes the inverse's padding_needed and also gates its trim.
struct TypeTraits {
    OverlapType forward_overlap;
    WindowKind forward_window;  // None means rectangular x 2/N
    WindowKind synthesis_window;
    OverlapType inverse_overlap;
    bool padded;
};

TypeTraits traits(TransformType t) {
    using O = OverlapType;
    using W = WindowKind;
    // Every OLSA and TDAC type pads. Only the OLSA types change overlap type between directions,
    // OLS forward and OLA inverse.
    switch (t) {
        case TransformType::StftOla: return {O::Ola, W::None, W::None, O::Ola, false};
        case TransformType::StftOls: return {O::Ols, W::None, W::None, O::Ols, false};
        case TransformType::StftOlsa: return {O::Ols, W::None, W::W01, O::Ola, true};
        case TransformType::StftOlsaHanns: return {O::Ols, W::None, W::Hann01, O::Ola, true};
        case TransformType::StftOlsaHammd: return {O::Ols, W::Hamm, W::Hamm, O::Ola, true};
        case TransformType::StftOlsaHannd: return {O::Ols, W::Hann, W::Hann, O::Ola, true};
        case TransformType::StftOlsaHann: return {O::Ols, W::Hann, W::None, O::Ola, true};
        case TransformType::Tdac: return {O::Tdac, W::None, W::None, O::Tdac, true};
        case TransformType::TdacCo: return {O::TdacCo, W::None, W::None, O::TdacCo, true};
    }
    // Reached only for a value outside the enumerators, since every case returns.
    throw InternalFailure("unknown transform type");
}

bool is_tdac(TransformType t) { return t == TransformType::Tdac || t == TransformType::TdacCo; }

Status validate(std::size_t n, std::size_t h, std::size_t b0, std::size_t b1) {
    // The rules run in order and the first failure is returned; length 0 fails here, since any
    // overlap is then at least the length. Passing all of them gives K = N/H of at least 2 and b0
    // < b1 < N, so bins is at least 2.
    if (h >= n) return fail(Error::invalid_parameter("overlap must be less than length"));
    // h == 0 is tested before n % h, which would otherwise divide by zero.
    if (h == 0 || n % h != 0) return fail(Error::invalid_parameter("length must be a multiple of overlap"));
    if (b0 >= n) return fail(Error::invalid_parameter("bin_start must be less than length"));
    if (b1 >= n) return fail(Error::invalid_parameter("bin_end must be less than length"));
    if (b0 >= b1) return fail(Error::invalid_parameter("bin_start must be less than bin_end"));
    return {};
}

// TDAC needs an even length, all bins from 0 to N/2 - 1 and a hop of half the length.
Status check_tdac_shape(std::size_t n, std::size_t h, std::size_t b0, std::size_t b1) {
    // validate already demands b0 < b1, so the required b1 = N/2 - 1 must be at least 1 and TDAC
    // needs N >= 4. N = 512, for example, requires bins 0..255 and overlap 256.
    if (n % 2 != 0) return fail(Error::computation("TDAC transform length must be even"));
    if (b0 != 0) return fail(Error::computation("TDAC bin start must be 0"));
    if (b1 != n / 2 - 1) return fail(Error::computation("TDAC bin end must be " + std::to_string(n / 2 - 1)));
    if (h != n / 2) return fail(Error::computation("TDAC overlap must be " + std::to_string(n / 2)));
    return {};
}

// exp(-j (pi/4)(2k + 1)) x exp(-j pi k / N), each factor from its float32 angle.
std::complex<float> tdac_twiddle(std::size_t k, std::size_t n) {
    const float a1 = static_cast<float>(2 * k + 1) * minus_quarter_pi;
    // a2 = -2 pi k / (2N) = -pi k / N; k = 0 gives 0, leaving exp(-j pi/4).
    const float a2 = static_cast<float>(k) * (-two_pi / static_cast<float>(2 * n));
    const float c1 = std::cos(a1), s1 = std::sin(a1);
    const float c2 = std::cos(a2), s2 = std::sin(a2);
    // The two unit factors are multiplied through the angle-sum identities instead of adding the
    // angles, so each keeps its own rounded float angle.
    return {c1 * c2 - s1 * s2, c1 * s2 + s1 * c2};
}

float sum(const std::vector<float>& w) {
    float s = 0.0f;
    for (float v : w) s += v;
    return s;
}

void scale(std::vector<float>& w, float c) {
    for (float& v : w) v *= c;
}

std::vector<float> periodic_hann(std::size_t n) {
    // n as a float, reached through n + 1. Dividing by n makes the window periodic: n = 4 gives 0,
    // 0.5, 1, 0.5.
    const float d = static_cast<float>(n + 1) - 1.0f;
    std::vector<float> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = (1.0f - std::cos(two_pi * static_cast<float>(i) / d)) * 0.5f;
    return w;
}

std::vector<float> periodic_hamming(std::size_t n) {
    const float d = static_cast<float>(n + 1) - 1.0f;
    std::vector<float> w(n);
    // 0.54 - 0.46 cos(2 pi i / n); n = 4 gives 0.08, 0.54, 1.0, 0.54.
    for (std::size_t i = 0; i < n; ++i) w[i] = std::cos(two_pi * static_cast<float>(i) / d) * -0.46f + 0.54f;
    return w;
}

// Rectangular: all ones x 2/N; Hann and Hamming: scaled so that they sum to 2.
std::vector<float> analysis_window(WindowKind kind, std::size_t n, std::size_t h) {
    // N values of 2/N already sum to 2, so rectangular needs no make_window call.
    if (kind == WindowKind::None) return std::vector<float>(n, 2.0f / static_cast<float>(n));
    // traits only give None, Hann or Hamm as forward windows, and None returns above. make_window
    // cannot fail here, so its result is dereferenced unchecked.
    auto w = *make_window(kind, n, h);
    scale(w, 2.0f / sum(w));
    return w;
}

// Scale R that turns the synthesis window's overlap-add into unit gain.
float synthesis_scale(TransformType t, std::size_t n, std::size_t h) {
    const float fn = static_cast<float>(n);
    switch (t) {
        case TransformType::StftOla:
        // R = N^2 / (2H): N = 512, H = 128 gives 1024.
        case TransformType::StftOls: return (static_cast<float>(n * n) / static_cast<float>(h)) * 0.5f;
        case TransformType::StftOlsaHannd: return fn / 3.0f;
        case TransformType::StftOlsaHammd: return fn / 2.7256525f;
        // The remaining OLSA types use N/2; TDAC types never reach this function.
        default: return fn * 0.5f;
    }
}

}  // namespace

std::string_view window_name(WindowKind kind) {
    static constexpr std::string_view names[] = {"None", "Hann", "Hamm", "W01", "Hann01"};
    // Indexed by the enumerator's value, so the names must stay in the enum's declaration order.
    return names[static_cast<std::size_t>(kind)];
}

Result<std::vector<float>> make_window(WindowKind kind, std::size_t n, std::size_t h) {
    switch (kind) {
        case WindowKind::None: return std::vector<float>(n, 1.0f);
        case WindowKind::Hann: return periodic_hann(n);
        case WindowKind::Hamm: return periodic_hamming(n);
        case WindowKind::W01: {
            // The ones cover the second half when K = N/H is even, else the last H samples. N =
            // 512, H = 128 (K = 4) starts them at 256; N = 640, H = 128 (K = 5) starts them at
            // 512. With H = 0 they start at N, leaving all zeros.
            const bool even_count = h != 0 && n % h == 0 && (n / h) % 2 == 0;
            const std::size_t start = even_count ? n / 2 : n - h;
            std::vector<float> w(n, 0.0f);
            for (std::size_t i = start; i < n; ++i) w[i] = 1.0f;
            return w;
        }
        case WindowKind::Hann01: {
            const std::string name(window_name(kind));
            // Overlap is checked before parity. N = 8 allows H up to 2 and yields 0, 0, 0, 0, 0,
            // 0.5, 1, 0.5.
            if (n / 4 < h) return fail(Error::invalid_parameter(name + " window requires overlap <= N/4"));
            if (n % 2 != 0) return fail(Error::invalid_parameter(name + " window requires N to be even"));
            std::vector<float> w(n / 2, 0.0f);
            const auto hann = periodic_hann(n / 2);
            w.insert(w.end(), hann.begin(), hann.end());
            return w;
        }
    }
    throw InternalFailure("unknown window kind");
}

std::vector<std::int64_t> ResolvedForwardConfig::overlap_indices() const {
    const std::size_t n = input.length;
    // Row o holds overlap_index(o, j) for j = 0..N-1. N = 4, H = 2 gives rows 2 3 0 1 and 0 1 2 3.
    std::vector<std::int64_t> table(checked_count<std::int64_t>(num_overlap, n));
    for (std::size_t o = 0; o < num_overlap; ++o)
        for (std::size_t j = 0; j < n; ++j) table[o * n + j] = static_cast<std::int64_t>(overlap_index(o, j));
    return table;
}

Status validate_forward(const ForwardConfig& c) { return validate(c.length, c.overlap, c.bin_start, c.bin_end); }
Status validate_inverse(const InverseConfig& c) { return validate(c.length, c.overlap, c.bin_start, c.bin_end); }

Result<ResolvedForwardConfig> resolve_forward(const ForwardConfig& c) {
    // Validation comes before traits and the TDAC checks, so configuration errors are reported
    // ahead of any shape rule.
    if (auto ok = validate_forward(c); !ok) return fail(ok.error());
    const std::size_t n = c.length, h = c.overlap;
    const TypeTraits t = traits(c.ttype);

    ResolvedForwardConfig r;
    r.input = c;
    // Exact and at least 2, since validation demands that H divides N and H < N.
    r.num_overlap = n / h;
    r.bins = c.bin_end - c.bin_start + 1;
    r.overlap_type = t.forward_overlap;
    if (is_tdac(c.ttype)) {
        if (auto ok = check_tdac_shape(n, h, c.bin_start, c.bin_end); !ok) return fail(ok.error());
        // check_tdac_shape guarantees an even N here, giving N/2 + 1 twiddles for k = 0..N/2.
        std::vector<std::complex<float>> wf(n / 2 + 1);
        for (std::size_t k = 0; k < wf.size(); ++k) wf[k] = tdac_twiddle(k, n);
        r.tdac_window = std::move(wf);
    } else {
        // STFT types get only window and TDAC types only tdac_window.
        r.window = analysis_window(t.forward_window, n, h);
    }
    return r;
}

Result<ResolvedInverseConfig> resolve_inverse(const InverseConfig& c) {
    if (auto ok = validate_inverse(c); !ok) return fail(ok.error());
    const std::size_t n = c.length, h = c.overlap;
    const TypeTraits t = traits(c.ttype);

    ResolvedInverseConfig r;
    r.input = c;
    r.bins = c.bin_end - c.bin_start + 1;
    r.overlap_type = t.inverse_overlap;
    r.padding_needed = t.padded;
    // Trim is kept only for types whose inverse pads.
    r.trim = t.padded && c.trim;
    if (is_tdac(c.ttype)) {
        if (auto ok = check_tdac_shape(n, h, c.bin_start, c.bin_end); !ok) return fail(ok.error());
        // N/2 - 1 entries for k = 1..N/2 - 1. Each is the forward twiddle conjugated and scaled by
        // 1/4.
        std::vector<std::complex<float>> wi(n / 2 - 1);
        for (std::size_t k = 1; k <= wi.size(); ++k) {
            const auto w = tdac_twiddle(k, n);
            wi[k - 1] = {0.25f * w.real(), 0.25f * -w.imag()};
        }
        r.tdac_window = std::move(wi);
    } else {
        // Only Hann01 can fail here, with its overlap or parity error, after validation has
        // passed.
        auto w = make_window(t.synthesis_window, n, h);
        if (!w) return fail(w.error());
        // Works out to H R / (sum(w) gain). For StftOla with N = 512, H = 128 and gain 1, the
        // rectangular window sums to 512. 512 / 128 = 4, and 1/4 x 1024 gives 256 = N/2 per
        // sample.
        const float c_scale = (1.0f / ((sum(*w) * c.gain) / static_cast<float>(h))) * synthesis_scale(c.ttype, n, h);
        scale(*w, c_scale);
        r.window = std::move(*w);
    }
    return r;
}

}  // namespace dz
