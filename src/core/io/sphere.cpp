/*
 * Reads NIST SPHERE audio: the 1024-byte text header is cut at its first NUL, made well-formed
 * UTF-8, split into lines with trailing white space removed, and checked at both ends. Named
 * fields then pick a SampleCoding, and read_channel0 decodes the samples after the header.
 * sphere_info makes a looser pass over the same text for file information.
 */
#include "io/sphere.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "io/input_file.hpp"
#include "io/pcm.hpp"

namespace dz {

namespace {

// Reading the header whole leaves the file at the first sample byte.
constexpr std::size_t header_size = 1024;

std::unexpected<Error> sphere_error(std::string msg) { return fail(ErrorKind::Sphere, std::move(msg)); }

// ---- Header text as UTF-8 -------------------------------------------------------------

// How far the UTF-8 sequence at s[i] runs while it stays well formed, and whether it
// completes a code point. An incomplete run is the maximal subpart that one U+FFFD replaces.
struct Utf8Run {
    // Bytes consumed: the whole sequence when complete, else its well-formed prefix, at least 1,
    // so callers always advance.
    std::size_t length;
    bool complete;
};

// The lead byte fixes the length and the second byte's range, which shuts out overlong forms (E0,
// F0), surrogates (ED) and code points past U+10FFFF (F4). Example: E0 80 gives {1, false}, as 80
// is below A0; E2 82 at the end of s gives {2, false}.
Utf8Run utf8_run(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {1, true};
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    else return {1, false};
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
    }
    return {k, k == len};
}

// Each incomplete run becomes one U+FFFD, so the result is well-formed UTF-8, which code_point
// needs.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Run run = utf8_run(s, i);
        if (run.complete) out.append(s.substr(i, run.length));
        else out.append("\xEF\xBF\xBD");
        i += run.length;
    }
    return out;
}

// The header's text: up to the first NUL, since writers pad the 1024 bytes with either
// spaces or NULs.
std::string header_text(const char (&raw)[header_size]) {
    // raw need not hold a NUL; find then gives npos and all 1024 bytes are kept.
    const std::string_view bytes(raw, header_size);
    return lossy_utf8(bytes.substr(0, bytes.find('\0')));
}

// Decodes the code point of valid UTF-8 at s[i] and its length.
char32_t code_point(std::string_view s, std::size_t i, std::size_t& len) {
    // Continuation bytes are read without bounds checks, so s must be well-formed UTF-8 as
    // lossy_utf8 makes it.
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    const char32_t lead = b(0);
    if (lead < 0x80) return len = 1, lead;
    if (lead < 0xE0) return len = 2, (lead & 0x1F) << 6 | (b(1) & 0x3F);
    if (lead < 0xF0) return len = 3, (lead & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return len = 4, (lead & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Leading, trailing and repeated white space yield no empty words; i moves by whole code points,
// so no word splits a character. Example: " a  b " gives "a" and "b".
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
        const bool space = is_space(code_point(s, i, len));
        if (space && start != std::string_view::npos) {
            out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

// Example: "end_head\r" trims to "end_head", as U+000D is white space; an all-space line trims to
// empty.
std::string_view trim_end(std::string_view s) {
    std::size_t keep = 0;
    for (std::size_t i = 0, len = 0; i < s.size(); i += len)
        if (!is_space(code_point(s, i, len))) keep = i + len;
    return s.substr(0, keep);
}

// ---- Fields ---------------------------------------------------------------------------

// Decimal digits with an optional "+", within the width of T; the reason text otherwise.
template <class T>
std::expected<T, const char*> parse_decimal(std::string_view text) {
    const auto bad = [](const char* reason) { return std::unexpected(reason); };
    if (text.empty()) return bad("cannot parse integer from empty string");
    std::string_view digits = text;
    // A lone "+" is kept and fails as an invalid digit, as does any "-".
    if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
    T value = 0;
    for (const char ch : digits) {
        if (ch < '0' || ch > '9') return bad("invalid digit found in string");
        const T d = static_cast<T>(ch - '0');
        // Checked before multiplying, so value never wraps. Example for uint8_t: value 25 with
        // digit 6 fails, as 25 > (255 - 6) / 10 = 24; digit 5 passes and gives 255.
        if (value > (std::numeric_limits<T>::max() - d) / 10) return bad("number too large to fit in target type");
        value = static_cast<T>(value * 10 + d);
    }
    return value;
}

struct Header {
    std::string text;
    std::vector<std::string_view> lines;  // non-empty, trailing white space removed

    // The value of field `name`, or nothing when no line gives one.
    std::optional<std::string_view> field(std::string_view name) const {
        // The first line starting with name and holding a '-' decides, even with nothing after the
        // dash. The last word after the dash is the value, passing over the type: "sample_rate -i
        // 16000" gives "16000".
        for (const std::string_view line : lines) {
            if (!line.starts_with(name)) continue;
            const std::string_view rest = line.substr(name.size());
            const std::size_t dash = rest.find('-');
            if (dash == std::string_view::npos) continue;
            const auto after = words(rest.substr(dash + 1));
            if (after.empty()) return std::nullopt;
            return after.back();
        }
        return std::nullopt;
    }

    template <class T>
    Result<T> integer(std::string_view name) const {
        const auto value = field(name);
        if (!value) return sphere_error("Missing a required header field: " + std::string(name));
        auto parsed = parse_decimal<T>(*value);
        if (!parsed)
            return sphere_error("Invalid value for the header field " + std::string(name) + ": '" +
                                std::string(*value) + "' - " + parsed.error());
        return *parsed;
    }

    std::string text_or(std::string_view name, std::string_view fallback) const {
        return std::string(field(name).value_or(fallback));
    }
};

Result<std::string> read_header_text(InputFile& file) {
    char raw[header_size];
    // A file shorter than header_size fails here with the read's error.
    if (auto r = file.read(raw, header_size); !r) return fail(r.error());
    return header_text(raw);
}

Result<Header> parse_header(InputFile& file) {
    auto text = read_header_text(file);
    if (!text) return fail(text.error());
    Header h{std::move(*text), {}};
    // Using <= also takes the text after the last newline; start then passes the end.
    for (std::size_t start = 0; start <= h.text.size();) {
        std::size_t end = h.text.find('\n', start);
        if (end == std::string::npos) end = h.text.size();
        const auto line = trim_end(std::string_view(h.text).substr(start, end - start));
        if (!line.empty()) h.lines.push_back(line);
        start = end + 1;
    }
    // Only trailing space was trimmed, so the second line must be exactly three spaces and 1024,
    // and end_head must be the last non-empty line.
    if (h.lines.size() < 3 || h.lines.front() != "NIST_1A" || h.lines[1] != "   1024" || h.lines.back() != "end_head")
        return sphere_error("Invalid header");
    return h;
}

// One byte ignores the order; two bytes need "01" (least significant first) or "10" (most
// significant first).
std::optional<SampleCoding> sphere_coding(std::uint64_t n_bytes, std::string_view coding, std::string_view order) {
    if (coding != "pcm") return std::nullopt;
    if (n_bytes == 1) return SampleCoding::S8;
    if (n_bytes == 2 && order == "01") return SampleCoding::S16LE;
    if (n_bytes == 2 && order == "10") return SampleCoding::S16BE;
    return std::nullopt;
}

}  // namespace

Result<RawAudio> read_sphere(const std::string& path) {
    auto file = InputFile::open(path, 64 * 1024);
    if (!file) return fail(file.error());
    auto header = parse_header(*file);
    if (!header) return fail(header.error());
    const Header& h = *header;

    auto rate = h.integer<std::uint32_t>("sample_rate");
    if (!rate) return fail(rate.error());
    auto count = h.integer<std::uint64_t>("sample_count");
    if (!count) return fail(count.error());
    auto n_bytes = h.integer<std::uint64_t>("sample_n_bytes");
    if (!n_bytes) return fail(n_bytes.error());
    auto channels = h.integer<std::uint64_t>("channel_count");
    if (!channels) return fail(channels.error());
    // Only byte order and coding are optional.
    const std::string order = h.text_or("sample_byte_format", "01");
    const std::string coding = h.text_or("sample_coding", "pcm");

    if (*channels != 1) return sphere_error("Multichannel SPHERE files are not supported");
    const auto layout = sphere_coding(*n_bytes, coding, order);
    if (!layout)
        return sphere_error("Invalid format: " + std::to_string(*n_bytes) + "-byte " + coding + ", byte format " +
                            order);
    // n_bytes is 1 or 2 here and, with one channel, is the frame size; read_channel0 fails with Io
    // if fewer than count samples follow the header.
    auto samples = read_channel0(*file, *layout, *count, static_cast<std::size_t>(*n_bytes));
    if (!samples) return fail(samples.error());
    return RawAudio{std::move(*samples), *rate};
}

Result<AudioInfo> sphere_info(const std::string& path) {
    auto file = InputFile::open(path, 8 * 1024);
    if (!file) return fail(file.error());
    auto text = read_header_text(*file);
    if (!text) return fail(text.error());
    if (!text->starts_with("NIST_1A")) return sphere_error("Invalid SPHERE signature");

    std::uint32_t rate = 0, channels = 0;
    std::uint64_t count = 0;
    const std::string_view all(*text);
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        const auto w = words(all.substr(start, end - start));
        start = end + 1;
        // Lines after end_head are skipped; before it a repeated field keeps its last value.
        if (!w.empty() && w[0] == "end_head") break;
        // Only "-i" fields count, and an unparseable value becomes 0.
        if (w.size() < 3 || w[1] != "-i") continue;
        if (w[0] == "sample_rate") rate = parse_decimal<std::uint32_t>(w[2]).value_or(0);
        if (w[0] == "sample_count") count = parse_decimal<std::uint64_t>(w[2]).value_or(0);
        if (w[0] == "channel_count") channels = parse_decimal<std::uint32_t>(w[2]).value_or(0);
    }
    // A sample count of 0 passes; unlike read_sphere, any channel count above 0 is reported.
    if (rate == 0 || channels == 0) return sphere_error("Incomplete SPHERE header");
    return make_audio_info(count, rate, channels);
}

}  // namespace dz
