/*
 * Element-wise power-law compression of complex values and its inverse. compress_plcd3 and
 * compress_plcd3p write two float planes per element. uncompress maps a buffer in place according
 * to its type. power_compress and power_uncompress first copy a strided array into a contiguous
 * vector in C order, then map that vector in place.
 */
#include "compression.hpp"

namespace dz {

namespace {

// Copies the elements in the order for_each visits them; reserving in.size() first means push_back
// never reallocates.
std::vector<std::complex<float>> gather(const StridedNd<std::complex<float>>& in) {
    std::vector<std::complex<float>> out;
    out.reserve(in.size());
    in.for_each([&](std::complex<float> z) { out.push_back(z); });
    return out;
}

// Splits each element into its parts for power_magnitude, which takes and returns separate floats,
// and then writes the pair back over the element.
template <float P>
void power_magnitude_in_place(std::span<std::complex<float>> values) {
    for (auto& z : values) {
        float re, im;
        power_magnitude<P>(z.real(), z.imag(), re, im);
        z = {re, im};
    }
}

}  // namespace

// first and second are indexed by in's length, so each must hold at least in.size() floats.
void compress_plcd3(std::span<const std::complex<float>> in, std::span<float> first, std::span<float> second) {
    for (std::size_t k = 0; k < in.size(); ++k)
        power_magnitude<power_compression_exponent>(in[k].real(), in[k].imag(), first[k], second[k]);
}

// Uses only the formula route: hypotf then powf for the magnitude, and atan2f for the phase. There
// is no algebraic shortcut here.
void compress_plcd3p(std::span<const std::complex<float>> in, std::span<float> first, std::span<float> second) {
    for (std::size_t k = 0; k < in.size(); ++k) {
        const PowerPolar p = power_polar(in[k], power_compression_exponent);
        first[k] = p.magnitude;
        second[k] = p.phase;
    }
}

void uncompress(CompressionType type, std::span<std::complex<float>> values) {
    switch (type) {
        case CompressionType::Plcd3:
            power_magnitude_in_place<power_uncompression_exponent>(values);
            break;
        case CompressionType::Plcd3p:
            for (auto& z : values) z = uncompress_plcd3p(z);
            break;
        // These types have no inverse in this map, so the values pass through unchanged.
        case CompressionType::Cbrte:
        case CompressionType::Loge:
        case CompressionType::None:
            break;
    }
}

std::vector<std::complex<float>> power_compress(const StridedNd<std::complex<float>>& in) {
    auto out = gather(in);
    power_magnitude_in_place<power_compression_exponent>(out);
    return out;
}

std::vector<std::complex<float>> power_uncompress(const StridedNd<std::complex<float>>& in, CompressionType type) {
    auto out = gather(in);
    uncompress(type, out);
    return out;
}

}  // namespace dz
