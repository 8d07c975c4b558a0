#pragma once
// The fixed tables behind each character of a feature mode. They are read-only data; the
// grammar that reads them is FeatureInspector::parse (inspector.hpp, parser.cpp).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/enums.hpp"

namespace dz::feature_tables {

// Transform length and hop of a complex-spectrum size letter.
struct SizeEntry {
    char letter;
    std::uint64_t length;
    std::uint64_t hop;
};

// Transform types and windowing chosen by a window code.
struct WindowEntry {
    char code;
    TransformType feature_ttype;  // forward transform that feeds extraction
    TransformType extra_ttype;    // extra forward and inverse transforms
    bool transform_windowed;      // false: the extractor windows in the frequency domain
};

// Decimation, stride and step for stacking count K.
struct Stacking {
    std::uint64_t decimation;
    std::uint64_t stride;
    std::uint64_t step;
};

// The 54 complex-spectrum type codes: first letter c/h/p, then a size letter.
bool is_complex_spectrum_code(std::string_view type_code);
std::optional<SizeEntry> size_letter(char letter);
// Compression of a complex-spectrum first letter (c, h or p).
std::optional<CompressionType> complex_spectrum_compression(char first_letter);
std::optional<WindowEntry> window_code(char code);
std::optional<Stacking> stacking(char code, std::uint64_t count);
// Band start bins of a two-character band code in table A ("gf") or table B ("ml").
std::optional<std::span<const std::uint16_t>> band_row_a(std::string_view band_code);
std::optional<std::span<const std::uint16_t>> band_row_b(std::string_view band_code);

// Every non-complex-spectrum type code uses this transform size.
inline constexpr std::uint64_t band_code_length = 256;
inline constexpr std::uint64_t band_code_hop = 64;

}  // namespace dz::feature_tables
