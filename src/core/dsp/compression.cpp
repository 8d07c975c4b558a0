#include "dsp/compression.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace dz {

namespace {

// --- double-precision kernels ----------------------------------------------------------
// Each is accurate to better than 1e-12 relative, so the float it is rounded to is the
// correctly rounded one except within 1e-12 of a rounding tie. They use only double
// arithmetic and 64-bit integer add, subtract and logical shift, and no branches, so loops
// over them vectorise with plain SSE2.

constexpr double ln2_hi = 0x1.62e42fee00000p-1;  // ln 2 split so that n · ln2_hi is exact
constexpr double ln2_lo = 0x1.a39ef35793c76p-33;
constexpr double inv_ln2 = 0x1.71547652b82fep0;

// Natural logarithm of a positive normal double. x = 2^e · f with f in [√½, √2), and
// ln f = 2 atanh s with s = (f - 1) / (f + 1), |s| < 0.1716, summed to s^13 (error below
// 5e-13).
[[gnu::always_inline]] inline double log_positive(double x) {
    constexpr std::uint64_t sqrt_half = 0x3FE6A09E667F3BCDull;  // bits of √½
    constexpr std::uint64_t bias = 2048ull << 52;                 // keeps e + 2048 positive
    const std::uint64_t b = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t biased_e = (b - sqrt_half + bias) >> 52;
    const double f = std::bit_cast<double>(b - (biased_e << 52) + bias);
    const double e = std::bit_cast<double>(0x4330000000000000ull + biased_e) - (0x1p52 + 2048.0);
    const double s = (f - 1.0) / (f + 1.0);
    const double w = s * s;
    const double series = 2.0 / 3 + w * (2.0 / 5 + w * (2.0 / 7 + w * (2.0 / 9 + w * (2.0 / 11 + w * (2.0 / 13)))));
    return (e * ln2_hi + (e * ln2_lo + s * w * series)) + 2.0 * s;
}

// e^y for |y| < 700: y = n ln 2 + r with |r| <= ln 2 / 2, e^r by its Taylor series to r^10
// (relative error below 3e-13), 2^n written into the exponent field.
[[gnu::always_inline]] inline double exp_bounded(double y) {
    constexpr double shifter = 0x1.8p52;  // adding it rounds to an integer held in the low bits
    const double shifted = y * inv_ln2 + shifter;
    const double n = shifted - shifter;
    const double r = (y - n * ln2_hi) - n * ln2_lo;
    double q = 1.0 / 3628800;
    q = q * r + 1.0 / 362880;
    q = q * r + 1.0 / 40320;
    q = q * r + 1.0 / 5040;
    q = q * r + 1.0 / 720;
    q = q * r + 1.0 / 120;
    q = q * r + 1.0 / 24;
    q = q * r + 1.0 / 6;
    q = q * r + 0.5;
    q = q * r + 1.0;
    q = q * r + 1.0;
    const std::uint64_t scale = (std::bit_cast<std::uint64_t>(shifted) + (1023ull - 0x4338000000000000ull)) << 52;
    return q * std::bit_cast<double>(scale);
}

// x where `keep`, else `otherwise`, chosen by masking bits: a plain choice invites the
// compiler to move the conversion that follows into branches, which stops vectorisation.
template <class T>
[[gnu::always_inline]] inline T keep_or(bool keep, T x, T otherwise) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    const Bits mask = Bits{0} - static_cast<Bits>(keep);
    return std::bit_cast<T>((std::bit_cast<Bits>(x) & mask) | (std::bit_cast<Bits>(otherwise) & ~mask));
}

// atan2(im, re) for finite parts, not both zero. With a <= b the smaller and larger of |re|
// and |im|, atan(a / b) is reduced by atan c for c the nearest of 0, tan(π/8), 1 (one
// division: t = (a - c b) / (b + c a) = tan(atan(a / b) - atan c), |t| <= 0.2), and atan t
// is summed to t^17; quadrant and sign follow from the parts. Choices are made on floats:
// SSE2 has no 64-bit blend the vectoriser can use.
[[gnu::always_inline]] inline double phase_of(float re, float im) {
    constexpr double pi = 0x1.921fb54442d18p1;
    constexpr float tan_pi_8 = 0.41421356f;
    // atan(tan_pi_8), exactly as the float constant is (correctly rounded), held as the sum
    // of two floats.
    constexpr double atan_c = 0x1.921fb5965d9d1p-2;
    constexpr float atan_c_hi = static_cast<float>(atan_c);
    constexpr float atan_c_lo = static_cast<float>(atan_c - atan_c_hi);
    constexpr float pi_4 = static_cast<float>(pi / 4);  // exact with its low part below
    constexpr float pi_4_lo = static_cast<float>(pi / 4 - pi_4);
    const float x = std::fabs(re), y = std::fabs(im);
    const bool steep = y > x;
    const float a = keep_or(steep, x, y), b = keep_or(steep, y, x);  // a <= b, b > 0
    const bool past_1 = a > 0.19891237f * b, past_3 = a > 0.66817864f * b;  // tan(π/16), tan(3π/16)
    const double c = keep_or(past_3, 1.0f, keep_or(past_1, tan_pi_8, 0.0f));
    const double base = static_cast<double>(keep_or(past_3, pi_4, keep_or(past_1, atan_c_hi, 0.0f))) +
                        static_cast<double>(keep_or(past_3, pi_4_lo, keep_or(past_1, atan_c_lo, 0.0f)));
    const double ad = a, bd = b;
    const double t = (ad - c * bd) / (bd + c * ad);
    const double w = t * t;
    const double series =
        -1.0 / 3 +
        w * (1.0 / 5 + w * (-1.0 / 7 + w * (1.0 / 9 + w * (-1.0 / 11 + w * (1.0 / 13 + w * (-1.0 / 15 + w / 17))))));
    const double angle = base + (t + t * w * series);
    // Quadrant by arithmetic rather than by choosing between results, which the compiler
    // would compute in branches; multiplying by 0 or ±1 and adding 0 is exact.
    const double steep_1 = keep_or(steep, 1.0f, 0.0f), left_1 = keep_or(re < 0.0f, 1.0f, 0.0f);
    const double first_quadrant = steep_1 * (pi / 2) + (1.0 - 2.0 * steep_1) * angle;
    return std::copysign(left_1 * pi + (1.0 - 2.0 * left_1) * first_quadrant, static_cast<double>(im));
}

constexpr float normal_lo = std::numeric_limits<float>::min(), normal_hi = std::numeric_limits<float>::max();

[[gnu::always_inline]] inline bool normal_positive(float x) { return (x >= normal_lo) & (x <= normal_hi); }

// Whether e^y is safely inside the normal float range [2^-126, 2^128): a margin of 1e-4,
// far wider than the ulp by which the routes differ, leaves results near its edges to the
// formula.
[[gnu::always_inline]] inline bool safely_normal_exp(double y) {
    return (y > -126 * ln2_hi + 1e-4) & (y < 128 * ln2_hi - 1e-4);
}

// Runs `fast(k)`, which writes the result of element k and returns whether it stands, over
// [0, n), then `formula(k)` wherever it did not; both read an input the writes leave alone.
// The first loop is branch-free and vectorises; the flags of a block live on the stack.
template <class Fast, class Formula>
[[gnu::always_inline]] inline void map_with_fallback(std::size_t n, Fast fast, Formula formula) {
    constexpr std::size_t block = 256;
    unsigned char unsafe[block];
    for (std::size_t begin = 0; begin < n; begin += block) {
        const std::size_t m = std::min(block, n - begin);
        unsigned any = 0;
        for (std::size_t k = 0; k < m; ++k) {
            unsafe[k] = !fast(begin + k);
            any |= unsafe[k];
        }
        if (any) [[unlikely]]
            for (std::size_t k = 0; k < m; ++k)
                if (unsafe[k]) formula(begin + k);
    }
}

// |z|^P with the phase of z kept, as (re, im) · (re² + im²)^((P - 1) / 2). in[k] is the
// pair in[2k], in[2k + 1]; the result parts go to out_re[k · S] and out_im[k · S].
template <const float& P, std::size_t S>
[[gnu::always_inline]] inline void power_magnitudes(const float* in, std::size_t n, float* out_re, float* out_im) {
    constexpr double half_p_minus_one = (static_cast<double>(P) - 1.0) / 2.0;
    constexpr double half_p = static_cast<double>(P) / 2.0;
    auto fast = [&](std::size_t k) {
        const float re = in[2 * k], im = in[2 * k + 1];
        const bool in_range = normal_positive(re * re + im * im);
        const double r = keep_or(in_range, re, 1.0f), i = keep_or(in_range, im, 0.0f);
        const double log_m2 = log_positive(r * r + i * i);
        const double scale = exp_bounded(half_p_minus_one * log_m2);
        out_re[k * S] = static_cast<float>(r * scale);
        out_im[k * S] = static_cast<float>(i * scale);
        return in_range & safely_normal_exp(half_p * log_m2);
    };
    auto formula = [&](std::size_t k) {
        const std::complex<float> v = power_magnitude_by_formula<P>({in[2 * k], in[2 * k + 1]});
        out_re[k * S] = v.real();
        out_im[k * S] = v.imag();
    };
    map_with_fallback(n, fast, formula);
}

// f of every positive normal value, `formula` of the others.
template <class F, class Formula>
[[gnu::always_inline]] inline void map_positive_normal(std::span<const float> in, std::span<float> out, F f,
                                                      Formula formula) {
    auto fast = [&](std::size_t k) {
        const float x = in[k];
        const bool in_range = normal_positive(x);
        out[k] = static_cast<float>(f(static_cast<double>(keep_or(in_range, x, 1.0f))));
        return in_range;
    };
    map_with_fallback(in.size(), fast, [&](std::size_t k) { out[k] = formula(in[k]); });
}

// In-place maps read each block from a copy on the stack.
template <const float& P>
[[gnu::always_inline]] inline void power_magnitudes_in_place_by_blocks(std::span<std::complex<float>> values) {
    constexpr std::size_t block = 256;
    std::complex<float> copy[block];
    for (std::size_t begin = 0; begin < values.size(); begin += block) {
        const std::size_t m = std::min(block, values.size() - begin);
        std::copy_n(values.data() + begin, m, copy);
        float* out = reinterpret_cast<float*>(values.data() + begin);
        power_magnitudes<P, 2>(reinterpret_cast<const float*>(copy), m, out, out + 1);
    }
}

// The maps are compiled for AVX2 and for AVX-512 (x86-64-v4) as well, chosen at load time:
// four doubles a vector instead of two, and the AVX-512 conversions and masks. Products and
// sums are never fused (the build turns contraction off), so every clone rounds exactly as
// the baseline does.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
void compress_in_place(std::span<std::complex<float>> values) {
    power_magnitudes_in_place_by_blocks<power_compression_exponent>(values);
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
void uncompress_plcd3_in_place(std::span<std::complex<float>> values) {
    power_magnitudes_in_place_by_blocks<power_uncompression_exponent>(values);
}

// The elements in C order, in a result buffer (reused memory for large arrays).
ResultVector<std::complex<float>> gather(const StridedNd<std::complex<float>>& in) {
    ResultVector<std::complex<float>> out(in.size());
    std::complex<float>* next = out.data();
    in.for_each([&](std::complex<float> z) { *next++ = z; });
    return out;
}

}  // namespace

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
void compress_plcd3(std::span<const std::complex<float>> in, std::span<float> first, std::span<float> second) {
    power_magnitudes<power_compression_exponent, 1>(reinterpret_cast<const float*>(in.data()), in.size(), first.data(),
                                                     second.data());
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
void compress_plcd3p(std::span<const std::complex<float>> in, std::span<float> first, std::span<float> second) {
    const float* z = reinterpret_cast<const float*>(in.data());
    constexpr double half_p = static_cast<double>(power_compression_exponent) / 2.0;
    auto fast = [&](std::size_t k) {
        const float re = z[2 * k], im = z[2 * k + 1];
        const bool in_range = normal_positive(re * re + im * im);
        const float r = keep_or(in_range, re, 1.0f), i = keep_or(in_range, im, 0.0f);
        const double log_magnitude = half_p * log_positive(static_cast<double>(r) * r + static_cast<double>(i) * i);
        first[k] = static_cast<float>(exp_bounded(log_magnitude));
        second[k] = static_cast<float>(phase_of(r, i));
        return in_range & safely_normal_exp(log_magnitude);
    };
    auto formula = [&](std::size_t k) {
        const PowerPolar p = power_polar(in[k], power_compression_exponent);
        first[k] = p.magnitude;
        second[k] = p.phase;
    };
    map_with_fallback(in.size(), fast, formula);
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
void cube_roots(std::span<const float> in, std::span<float> out) {
    map_positive_normal(in, out, [](double x) { return exp_bounded(log_positive(x) / 3.0); },
                        [](float x) { return ::cbrtf(x); });
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
void natural_logs(std::span<const float> in, std::span<float> out) {
    map_positive_normal(in, out, [](double x) { return log_positive(x); }, [](float x) { return ::logf(x); });
}

void uncompress(CompressionType type, std::span<std::complex<float>> values) {
    switch (type) {
        case CompressionType::Plcd3:
            uncompress_plcd3_in_place(values);
            break;
        case CompressionType::Plcd3p:
            for (auto& z : values) z = uncompress_plcd3p(z);
            break;
        case CompressionType::Cbrte:
        case CompressionType::Loge:
        case CompressionType::None:
            break;
    }
}

ResultVector<std::complex<float>> power_compress(const StridedNd<std::complex<float>>& in) {
    auto out = gather(in);
    compress_in_place(out);
    return out;
}

ResultVector<std::complex<float>> power_uncompress(const StridedNd<std::complex<float>>& in, CompressionType type) {
    auto out = gather(in);
    uncompress(type, out);
    return out;
}

}  // namespace dz
