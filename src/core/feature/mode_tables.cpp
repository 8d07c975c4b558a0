/*
 * Holds the constant tables behind the feature-mode characters and the lookups over them. Size
 * letters give a transform length and hop, and window codes give transform types. Stacking codes
 * turn the count K into decimation, stride and step, and two band tables map band codes to start
 * bins. Each lookup scans its table linearly and returns nullopt for an unknown key, which the
 * parser turns into an invalid mode.
 */
#include "feature/mode_tables.hpp"

namespace dz {

namespace feature_tables {

namespace {

// The 18 distinct letters, combined with the first letters c, h and p, give the 54
// complex-spectrum codes; each hop divides its length evenly.
constexpr SizeEntry sizes[] = {
    {'m', 256, 128}, {'n', 256, 64},  {'8', 256, 32},  {'f', 256, 16},  {'q', 320, 160}, {'r', 320, 80},
    {'s', 320, 40},  {'t', 400, 200}, {'u', 400, 100}, {'v', 400, 50},  {'e', 512, 256}, {'d', 512, 128},
    {'a', 512, 64},  {'b', 512, 32},  {'c', 512, 16},  {'j', 1024, 128}, {'k', 1024, 64}, {'l', 1024, 32},
};

// Only 'h' sets transform_windowed to false, and it is also the only code whose feature and extra
// transform types differ. Every other code uses one type for both.
constexpr WindowEntry windows[] = {
    {'h', TransformType::StftOlsa, TransformType::StftOlsaHann, false},
    {'m', TransformType::StftOlsaHammd, TransformType::StftOlsaHammd, true},
    {'n', TransformType::StftOlsaHannd, TransformType::StftOlsaHannd, true},
    {'o', TransformType::TdacCo, TransformType::TdacCo, true},
    {'r', TransformType::StftOlsaHanns, TransformType::StftOlsaHanns, true},
    {'t', TransformType::Tdac, TransformType::Tdac, true},
};

struct BandRow {
    std::string_view code;
    std::span<const std::uint16_t> starts;
};

// Each row has as many entries as its code says (16 for "16"), so num_bands follows from the code.
// The starts rise strictly, so the differences the parser takes between neighbouring starts are
// positive.
constexpr std::uint16_t a16[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 104, 128};
constexpr std::uint16_t a20[] = {0, 3, 6, 9, 12, 15, 18, 21, 24, 30, 36, 42, 48, 54, 60, 72, 84, 96, 108, 126};
constexpr std::uint16_t a26[] = {2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18,  21,
                                 24, 27, 31, 36, 41, 46, 53, 60, 68, 77, 88, 100, 113};
constexpr std::uint16_t a32[] = {0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 22, 24, 26, 28,  30,
                                 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 80, 88, 96, 112, 128};
constexpr std::uint16_t a40[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 18, 20, 22, 24,  26,
                                 28, 30, 32, 34, 36, 38, 41, 44, 47, 50, 54, 58, 63, 68, 74, 80, 87, 95, 105, 116};
constexpr std::uint16_t a48[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 33, 35,
                                 37, 40, 43, 46, 50, 54, 58, 63, 68, 73, 79, 85, 92, 100, 108, 118};
constexpr std::uint16_t a64[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,  17,
                                 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  33,
                                 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,  49,
                                 51, 54, 57, 60, 63, 67, 71, 75, 79, 84, 89, 94, 100, 106, 113, 120};

constexpr std::uint16_t b26[] = {2,  3,  4,  6,  8,  10, 12, 14, 16, 19, 22, 25,  28,
                                 32, 36, 40, 45, 50, 56, 63, 70, 78, 86, 95, 105, 116};
constexpr std::uint16_t b40[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 14, 16, 18, 20, 22, 24,  26,  28,  30,
                                 32, 34, 37, 40, 43, 46, 50, 54, 58, 62, 66, 71, 76, 81, 87, 93, 99, 105, 113, 121};
constexpr std::uint16_t b48[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,  17,
                                 18, 19, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 43, 46,  49,
                                 52, 55, 58, 62, 66, 70, 74, 78, 83, 88, 93, 98, 103, 109, 115, 121};
constexpr std::uint16_t b64[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,  17,
                                 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  33,
                                 34, 35, 36, 37, 38, 40, 42, 44, 46, 49, 51, 53, 55, 58, 61,  63,
                                 66, 69, 72, 75, 78, 82, 85, 89, 92, 96, 100, 105, 109, 113, 118, 123};

// Table A serves type "gf" and table B serves "ml". The same code can name different rows: "26"
// maps to a26 in A and b26 in B, while "16", "20" and "32" exist only in A.
constexpr BandRow table_a[] = {{"16", a16}, {"20", a20}, {"26", a26}, {"32", a32},
                               {"40", a40}, {"48", a48}, {"64", a64}};
constexpr BandRow table_b[] = {{"26", b26}, {"40", b40}, {"48", b48}, {"64", b64}};

// Returns the row whose code matches exactly; codes are unique within each table.
std::optional<std::span<const std::uint16_t>> find_row(std::span<const BandRow> table, std::string_view code) {
    for (const BandRow& row : table)
        if (row.code == code) return row.starts;
    return std::nullopt;
}

}  // namespace

std::optional<CompressionType> complex_spectrum_compression(char first_letter) {
    switch (first_letter) {
        case 'c': return CompressionType::None;
        case 'h': return CompressionType::Plcd3;
        case 'p': return CompressionType::Plcd3p;
        default: return std::nullopt;
    }
}

std::optional<SizeEntry> size_letter(char letter) {
    for (const SizeEntry& e : sizes)
        if (e.letter == letter) return e;
    return std::nullopt;
}

bool is_complex_spectrum_code(std::string_view type_code) {
    return type_code.size() == 2 && complex_spectrum_compression(type_code[0]) && size_letter(type_code[1]);
}

std::optional<WindowEntry> window_code(char code) {
    for (const WindowEntry& e : windows)
        if (e.code == code) return e;
    return std::nullopt;
}

// k is the mode's stacking count. 'd' decimates by k and builds one frame per feature, 'b' and 'o'
// decimate by 2, and the other codes keep every frame. If k is 0, or if a small k rounds the step
// down to 0, the sizes come out as zero and the parser rejects them.
std::optional<Stacking> stacking(char code, std::uint64_t k) {
    switch (code) {
        case 'b': return Stacking{2, k, k};
        case 'd': return Stacking{k, 1, 1};
        // Fractional steps round down without forming 4k. For k = 7 this gives 7/5*4 + 7%5*4/5 = 4
        // + 1 = 5, which is the floor of 28/5.
        case 'e': return Stacking{1, k, k / 5 * 4 + k % 5 * 4 / 5};  // 4K/5 without overflow
        case 'f': return Stacking{1, k, k / 4 * 3 + k % 4 * 3 / 4};  // 3K/4
        case 'o': return Stacking{2, k, k / 2};
        case 's': return Stacking{1, k, k};
        case 't': return Stacking{1, k, k / 3 * 2 + k % 3 * 2 / 3};  // 2K/3
        case 'v': return Stacking{1, k, k / 2};
        default: return std::nullopt;
    }
}

std::optional<std::span<const std::uint16_t>> band_row_a(std::string_view band_code) {
    return find_row(table_a, band_code);
}
std::optional<std::span<const std::uint16_t>> band_row_b(std::string_view band_code) {
    return find_row(table_b, band_code);
}

}  // namespace feature_tables

}  // namespace dz
