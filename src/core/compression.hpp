#pragma once
// Power-law compression of complex spectral values: the magnitude is raised to 0.3 and the
// phase kept, and the inverse maps with exponent 10/3. Every map is element-wise and
// defined through hypotf, atan2f, powf and sincosf; the Plcd3 maps reach the same values
// by a cheaper algebraic route wherever that is safe (see power_magnitude).
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "strided.hpp"
#include "types.hpp"

namespace dz {

inline constexpr float power_compression_exponent = 0.3f;
inline constexpr float power_uncompression_exponent = 10.0f / 3.0f;
static_assert(std::bit_cast<std::uint32_t>(power_compression_exponent) == 0x3E99999Au);
static_assert(std::bit_cast<std::uint32_t>(power_uncompression_exponent) == 0x40555555u);

// Magnitude and phase of z, the magnitude raised to `exponent`.
struct PowerPolar {
    float magnitude;
    float phase;
};
inline PowerPolar power_polar(std::complex<float> z, float exponent) {
    return {::powf(::hypotf(z.real(), z.imag()), exponent), ::atan2f(z.imag(), z.real())};
}

// magnitude * (cos phase + i sin phase), sine and cosine taken together.
inline std::complex<float> from_polar(float magnitude, float phase) {
    float s, c;
    ::sincosf(phase, &s, &c);
    return {magnitude * c, magnitude * s};
}

// |z|^P with the phase of z kept, by its defining formula. The phase comes from the
// arctangent, never from dividing by the magnitude, so zero stays zero.
template <float P>
[[gnu::noinline, gnu::cold]] std::complex<float> power_magnitude_by_formula(std::complex<float> z) {
    const PowerPolar p = power_polar(z, P);
    return from_polar(p.magnitude, p.phase);
}

// The same map by algebra: |z|^P (cos θ, sin θ) = (re, im) · (re² + im²)^((P - 1) / 2),
// one powf instead of four transcendental calls. It agrees with the formula to a few ulp
// of the magnitude. Wherever the formula's magnitude |z|^P is not safely inside the normal
// finite range (it overflows to infinity or underflows towards zero there), and wherever
// re² + im² is not a normal number (zero, tiny or huge |z|, infinities, NaN), the formula
// itself decides, so every result at zero, infinity and NaN is exactly the formula's.
// Parts travel as separate floats: a std::complex<float> crossing a call boundary is
// packed into one register through memory, which stalls a loop that maps every bin.
template <float P>
[[gnu::always_inline]] inline void power_magnitude(float re, float im, float& out_re, float& out_im) {
    // Exact in float32 for both exponents used here, so the power is not perturbed.
    constexpr float half_p_minus_one = (P - 1.0f) / 2.0f;
    constexpr float lo = std::numeric_limits<float>::min(), hi = std::numeric_limits<float>::max();
    // A margin far wider than the few ulp by which the two routes differ.
    constexpr float safe_lo = lo * 1.0001f, safe_hi = hi * 0.9999f;
    const float m2 = re * re + im * im;
    if (m2 >= lo && m2 <= hi) [[likely]] {
        const float k = ::powf(m2, half_p_minus_one);
        const float magnitude = k * std::sqrt(m2);
        if (magnitude >= safe_lo && magnitude <= safe_hi) [[likely]] {
            out_re = re * k;
            out_im = im * k;
            return;
        }
    }
    const std::complex<float> v = power_magnitude_by_formula<P>({re, im});
    out_re = v.real();
    out_im = v.imag();
}

// Plcd3p form: the real part holds the compressed magnitude, the imaginary part the phase
// in radians. A negative magnitude gives NaN, as powf does.
inline std::complex<float> uncompress_plcd3p(std::complex<float> z) {
    return from_polar(::powf(z.real(), power_uncompression_exponent), z.imag());
}

// Per-frame maps into the stacked feature layout: `first[k]` and `second[k]` receive the
// two values of in[k]. Plcd3 writes the real and imaginary parts of the compressed value,
// Plcd3p the compressed magnitude and the phase. All spans have the length of `in`.
void compress_plcd3(std::span<const std::complex<float>> in, std::span<float> first, std::span<float> second);
void compress_plcd3p(std::span<const std::complex<float>> in, std::span<float> first, std::span<float> second);

// Undoes `type` in place: Plcd3 and Plcd3p by their maps, the other types leave the
// values as they are.
void uncompress(CompressionType type, std::span<std::complex<float>> values);

// Whole arrays, read through their strides; the result holds the mapped elements in
// C order of the input's shape.
std::vector<std::complex<float>> power_compress(const StridedNd<std::complex<float>>& in);
std::vector<std::complex<float>> power_uncompress(const StridedNd<std::complex<float>>& in, CompressionType type);

}  // namespace dz
