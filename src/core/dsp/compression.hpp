#pragma once
// Power-law compression of complex spectral values: the magnitude is raised to 0.3 and the
// phase kept, and the inverse maps with exponent 10/3. Every map is element-wise and
// defined through hypotf, atan2f, powf and sincosf; the array maps below reach the same
// values by a cheaper route wherever that is safe.
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result_buffer.hpp"
#include "base/strided.hpp"
#include "base/enums.hpp"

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
// arctangent, never from dividing by the magnitude, so zero stays zero. P names one of the
// exponents above (a reference: clang 16 takes no float template parameter).
template <const float& P>
[[gnu::noinline, gnu::cold]] std::complex<float> power_magnitude_by_formula(std::complex<float> z) {
    const PowerPolar p = power_polar(z, P);
    return from_polar(p.magnitude, p.phase);
}

// Plcd3p form: the real part holds the compressed magnitude, the imaginary part the phase
// in radians. A negative magnitude gives NaN, as powf does.
inline std::complex<float> uncompress_plcd3p(std::complex<float> z) {
    return from_polar(::powf(z.real(), power_uncompression_exponent), z.imag());
}

// Per-frame maps into the stacked feature layout: `first[k]` and `second[k]` receive the
// two values of in[k]. Plcd3 writes the real and imaginary parts of the compressed value,
// Plcd3p the compressed magnitude and the phase. All spans have the length of `in`.
//
// These and the real maps below take a cheaper route than the literal libm calls: powers,
// logarithms and arctangents are evaluated in double precision by branch-free polynomials
// the compiler vectorises, then rounded once to float. They agree with the literal
// formulas to about one ulp. Wherever an input or a result is not safely inside the normal
// finite float range (zero, subnormal, huge, infinite or NaN) the literal formula decides,
// so every result at zero, infinity and NaN is exactly the formula's.
void compress_plcd3(std::span<const std::complex<float>> in, std::span<float> first, std::span<float> second);
void compress_plcd3p(std::span<const std::complex<float>> in, std::span<float> first, std::span<float> second);

// cbrtf and logf of every value; `out` has the length of `in`.
void cube_roots(std::span<const float> in, std::span<float> out);
void natural_logs(std::span<const float> in, std::span<float> out);

// Undoes `type` in place: Plcd3 and Plcd3p by their maps, the other types leave the
// values as they are.
void uncompress(CompressionType type, std::span<std::complex<float>> values);

// Whole arrays, read through their strides; the result holds the mapped elements in
// C order of the input's shape.
ResultVector<std::complex<float>> power_compress(const StridedNd<std::complex<float>>& in);
ResultVector<std::complex<float>> power_uncompress(const StridedNd<std::complex<float>>& in, CompressionType type);

}  // namespace dz
