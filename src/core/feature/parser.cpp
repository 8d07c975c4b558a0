#include "feature/parser.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <string>

#include "feature/inspector.hpp"

namespace dz {

namespace feature_tables {

namespace {

constexpr SizeEntry sizes[] = {
    {'m', 256, 128}, {'n', 256, 64},  {'8', 256, 32},  {'f', 256, 16},  {'q', 320, 160}, {'r', 320, 80},
    {'s', 320, 40},  {'t', 400, 200}, {'u', 400, 100}, {'v', 400, 50},  {'e', 512, 256}, {'d', 512, 128},
    {'a', 512, 64},  {'b', 512, 32},  {'c', 512, 16},  {'j', 1024, 128}, {'k', 1024, 64}, {'l', 1024, 32},
};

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

constexpr BandRow table_a[] = {{"16", a16}, {"20", a20}, {"26", a26}, {"32", a32},
                               {"40", a40}, {"48", a48}, {"64", a64}};
constexpr BandRow table_b[] = {{"26", b26}, {"40", b40}, {"48", b48}, {"64", b64}};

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

std::optional<Stacking> stacking(char code, std::uint64_t k) {
    switch (code) {
        case 'b': return Stacking{2, k, k};
        case 'd': return Stacking{k, 1, 1};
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

namespace {

namespace ft = feature_tables;

// UTF-8 cutting: a mode arrives as the UTF-8 bytes of a Python str, and its pieces are cut
// partly by byte offset and partly by character count.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool on_boundary(std::string_view s, std::size_t i) { return i == s.size() || !is_continuation(s[i]); }

std::size_t char_length(char lead) {
    const auto b = static_cast<unsigned char>(lead);
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    return 4;
}

// The n-th character (0-based) of s, or nullopt when s has fewer characters.
std::optional<std::string_view> nth_char(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += char_length(s[i]);
    if (i >= s.size()) return std::nullopt;
    const std::size_t len = char_length(s[i]);
    if (i + len > s.size()) return std::nullopt;
    return s.substr(i, len);
}

std::optional<std::string_view> byte_cut(std::string_view s, std::size_t from, std::size_t to) {
    if (to > s.size() || !on_boundary(s, from) || !on_boundary(s, to)) return std::nullopt;
    return s.substr(from, to - from);
}

// Unsigned decimal with an optional leading '+'; nothing else.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The single ASCII byte of a one-character piece, or 0 for a multi-byte character.
char ascii_of(std::string_view piece) { return piece.size() == 1 ? piece[0] : '\0'; }

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Whether `rows` x `cols` float32 values can be addressed as one buffer.
bool fits_float_buffer(std::uint64_t rows, std::uint64_t cols) {
    const auto n = checked_mul(rows, cols);
    return n && *n <= static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(float);
}

std::optional<std::uint64_t> total_truth_width(const TruthConfig& truth) {
    std::uint64_t total = 0;
    for (const auto& [category, params] : truth)
        for (const auto& [name, width] : params)
            if (width && __builtin_add_overflow(total, *width, &total)) return std::nullopt;
    return total;
}

}  // namespace

Result<FeatureInspector> FeatureInspector::parse(std::string_view mode, TruthConfig truth) {
    const auto invalid = [] { return fail(ErrorKind::InvalidFeatureMode); };
    if (mode.size() < 8) return invalid();

    const auto type = byte_cut(mode, 0, 2);
    const auto window = nth_char(mode, 2);
    const auto band = byte_cut(mode, 3, 5);
    const auto band_window = nth_char(mode, 5);
    const auto stack = nth_char(mode, 6);
    const auto count_text = byte_cut(mode, 7, mode.size());
    if (!type || !window || !band || !band_window || !stack || !count_text) return invalid();

    const auto count = parse_count(*count_text);
    if (!count) return invalid();

    // Only the canonical spelling round-trips: no sign, no leading zeros, and no pieces
    // that a multi-byte character shifted against each other.
    std::string rebuilt;
    rebuilt.append(*type).append(*window).append(*band).append(*band_window).append(*stack);
    rebuilt.append(std::to_string(*count));
    if (rebuilt != mode) return invalid();

    FeatureInspector fi;
    fi.feature_mode = std::string(mode);
    fi.type_code = std::string(*type);
    fi.band_code = std::string(*band);
    fi.stacking_count = *count;

    const bool complex_spectrum = ft::is_complex_spectrum_code(fi.type_code);
    const std::uint64_t length = complex_spectrum ? ft::size_letter(fi.type_code[1])->length : ft::band_code_length;
    const std::uint64_t hop = complex_spectrum ? ft::size_letter(fi.type_code[1])->hop : ft::band_code_hop;

    const auto win = ft::window_code(ascii_of(*window));
    if (!win) return invalid();
    fi.window_code = win->code;
    fi.transform_windowed = win->transform_windowed;

    fi.stacking_code = ascii_of(*stack);
    fi.ftransform = {length, hop, win->feature_ttype};
    if (fi.type_code[0] == 'y') {
        if (*count > (fi.stacking_code == 'b' ? 1u : 2u)) return invalid();
        fi.eftransform = fi.stacking_code == 's' ? TransformSize{length, hop, win->extra_ttype}
                                                 : TransformSize{length, length / 2, TransformType::StftOlsaHann};
        fi.itransform = {length, length / 2, TransformType::StftOlsaHann};
    } else {
        fi.eftransform = {length, hop, win->extra_ttype};
        fi.itransform = {length, hop, win->extra_ttype};
    }

    const bool tdac = win->extra_ttype == TransformType::Tdac || win->extra_ttype == TransformType::TdacCo;
    fi.bin_start = 0;
    fi.bin_end = tdac ? length / 2 - 1 : length / 2;
    fi.bins = fi.bin_end + 1;

    fi.band_window_code = ascii_of(*band_window);
    switch (fi.band_window_code) {
        case 't': fi.band_window = BandWindow::Triangular; break;
        case 'r': fi.band_window = BandWindow::Unsupported; break;
        case 'n': fi.band_window = BandWindow::None; break;
        default: return invalid();
    }

    const auto stacked = ft::stacking(fi.stacking_code, *count);
    if (!stacked) return invalid();
    fi.decimation = stacked->decimation;
    fi.stride = stacked->stride;
    fi.step = stacked->step;
    // Extraction divides by all three.
    if (fi.decimation == 0 || fi.stride == 0 || fi.step == 0) return invalid();

    std::optional<std::span<const std::uint16_t>> band_row;
    if (fi.type_code == "gf" || fi.type_code == "ml") {
        band_row = fi.type_code == "gf" ? ft::band_row_a(fi.band_code) : ft::band_row_b(fi.band_code);
        if (!band_row) return invalid();
        // Without band windowing the extractor would emit one value per bin, not per band.
        if (fi.band_window == BandWindow::None) return invalid();
        fi.compression = fi.type_code == "gf" ? CompressionType::Cbrte : CompressionType::Loge;
        fi.band_starts.assign(band_row->begin(), band_row->end());
        fi.num_bands = fi.feature_parameters = fi.band_starts.size();
    } else if (fi.type_code == "bc" || fi.type_code == "yc" || fi.type_code == "bl" || fi.type_code == "yl") {
        if (fi.band_window != BandWindow::None) return invalid();
        fi.compression = fi.type_code[1] == 'l' ? CompressionType::Loge : CompressionType::Cbrte;
        fi.num_bands = fi.feature_parameters = fi.bins;
    } else if (complex_spectrum) {
        if (fi.band_window != BandWindow::None) return invalid();
        fi.compression = *ft::complex_spectrum_compression(fi.type_code[0]);
        // The cosine-only TDAC spectrum is real: only raw values make sense.
        if (fi.window_code == 'o' && fi.type_code[0] != 'c') return invalid();
        fi.num_bands = fi.bins;
        fi.feature_parameters = fi.window_code == 'o' ? fi.bins : 2 * fi.bins;
    } else {
        return invalid();
    }
    if (!band_row) {
        fi.band_starts.resize(fi.bins);
        for (std::uint64_t b = 0; b < fi.bins; ++b) fi.band_starts[b] = b;
    }

    // Table rows reach bin 128, past the last bin of a length-256 TDAC spectrum.
    if (fi.band_starts.back() > fi.bin_end) fi.band_starts.back() = fi.bin_end;
    fi.band_widths.reserve(fi.band_starts.size() + 1);
    fi.band_widths.push_back(fi.band_starts.front());
    for (std::size_t i = 1; i < fi.band_starts.size(); ++i)
        fi.band_widths.push_back(fi.band_starts[i] - fi.band_starts[i - 1]);
    fi.band_widths.push_back(fi.bin_end - fi.band_starts.back() + 1);

    const auto per_feature = checked_mul(fi.step, hop);
    const auto samples = per_feature ? checked_mul(*per_feature, fi.decimation) : std::nullopt;
    const auto truth_width = total_truth_width(truth);
    // A stacking count too large to size the extraction rings could never be extracted.
    if (!samples || !truth_width || !fits_float_buffer(fi.stride, fi.feature_parameters) ||
        !fits_float_buffer(fi.stride, *truth_width) || !fits_float_buffer(fi.decimation, *truth_width))
        return invalid();
    fi.samples_per_feature = *samples;
    fi.stride_overlaps = fi.stride != fi.step;
    fi.truth_config = std::move(truth);
    fi.total_truth_parameters = *truth_width;
    return fi;
}

}  // namespace dz
