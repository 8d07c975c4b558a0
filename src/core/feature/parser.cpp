// The feature-mode grammar: FeatureInspector::parse reads a mode character by character
// against the tables of mode_tables.hpp and derives every size of the mode.
#include "feature/inspector.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <string>

#include "feature/mode_tables.hpp"

namespace dz {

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
