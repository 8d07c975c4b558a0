/*
 * Each enumeration gets a table of member names and text forms whose positions equal the
 * enumerators' underlying values. Converting a value to text is then a single index, and
 * converting text back is a linear scan that returns the matching position as the value. The parse
 * functions wrap that scan for transform and compression types and turn an unknown string into
 * that kind's own error. Every table must list its entries in declaration order, or values and
 * texts fall out of step.
 */
#pragma once
// The four enumerations that cross the Python boundary, with fixed values and text forms.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace dz {

enum class TransformType : std::uint8_t {
    StftOla, StftOls, StftOlsa, StftOlsaHanns, StftOlsaHammd, StftOlsaHannd, StftOlsaHann, Tdac, TdacCo,
};
enum class OverlapType : std::uint8_t { Ola, Ols, Tdac, TdacCo };
enum class CompressionType : std::uint8_t { Cbrte, Loge, Plcd3, Plcd3p, None };
enum class ResampleMode : std::uint8_t { SoxrVhq, SoxrHq, SoxrMq, SoxrLq };

// Member names and text forms, indexed by value; the array sizes are the member counts.
template <class E>
struct EnumTable;

// Order matters here: "tdac-co", the ninth text, sits at index 8, which is the value of
// TransformType::TdacCo.
template <>
struct EnumTable<TransformType> {
    static constexpr std::string_view class_name = "TransformType";
    static constexpr std::string_view members[] = {"StftOla", "StftOls", "StftOlsa", "StftOlsaHanns", "StftOlsaHammd",
                                                   "StftOlsaHannd", "StftOlsaHann", "Tdac", "TdacCo"};
    static constexpr std::string_view texts[] = {"stft-ola", "stft-ols", "stft-olsa", "stft-olsa-hanns",
                                                 "stft-olsa-hammd", "stft-olsa-hannd", "stft-olsa-hann", "tdac",
                                                 "tdac-co"};
};
template <>
struct EnumTable<OverlapType> {
    static constexpr std::string_view class_name = "OverlapType";
    static constexpr std::string_view members[] = {"Ola", "Ols", "Tdac", "TdacCo"};
    static constexpr std::string_view texts[] = {"ola", "ols", "tdac", "tdac-co"};
};
template <>
struct EnumTable<CompressionType> {
    static constexpr std::string_view class_name = "CompressionType";
    static constexpr std::string_view members[] = {"Cbrte", "Loge", "Plcd3", "Plcd3p", "None"};
    static constexpr std::string_view texts[] = {"cbrte", "loge", "plcd3", "plcd3p", "none"};
};
template <>
struct EnumTable<ResampleMode> {
    static constexpr std::string_view class_name = "ResampleMode";
    static constexpr std::string_view members[] = {"SoxrVhq", "SoxrHq", "SoxrMq", "SoxrLq"};
    // These text forms join words with underscores, unlike the hyphens of the other tables, so
    // "soxr-hq" finds no match.
    static constexpr std::string_view texts[] = {"soxr_vhq", "soxr_hq", "soxr_mq", "soxr_lq"};
};

template <class E>
constexpr std::string_view text_form(E value) {
    // The value must be one of the declared enumerators, because its underlying value indexes the
    // table directly; CompressionType::None gives texts[4], "none".
    return EnumTable<E>::texts[static_cast<std::size_t>(value)];
}

// Exact, case-sensitive match against the text forms.
template <class E>
constexpr std::optional<E> match_text(std::string_view text) {
    // The count comes from the table itself, so the scan never reads past the last text; "tdac-co"
    // for OverlapType stops at i = 3 and returns TdacCo.
    constexpr std::size_t n = std::size(EnumTable<E>::texts);
    for (std::size_t i = 0; i < n; ++i)
        if (EnumTable<E>::texts[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

inline Result<TransformType> parse_transform_type(std::string_view text) {
    if (auto v = match_text<TransformType>(text)) return *v;
    return fail(ErrorKind::InvalidTransformType);
}

inline Result<CompressionType> parse_compression_type(std::string_view text) {
    if (auto v = match_text<CompressionType>(text)) return *v;
    return fail(ErrorKind::InvalidCompressionType);
}

}  // namespace dz
