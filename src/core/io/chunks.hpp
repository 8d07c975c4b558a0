#pragma once
// What RIFF (WAV, little-endian) and IFF (AIFF, big-endian) files share: integers in a fixed
// byte order, and a list of chunks, each a four-character identifier, a 32-bit body size,
// the body, and one pad byte after a body of odd size.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "io/input_file.hpp"

namespace dz {

// An unsigned integer of sizeof(T) bytes stored in byte order `Order` at p.
template <std::endian Order, class T>
constexpr T load_uint(const std::uint8_t* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        const std::size_t shift = 8 * (Order == std::endian::little ? i : sizeof(T) - 1 - i);
        v |= static_cast<T>(static_cast<T>(p[i]) << shift);
    }
    return v;
}

template <std::endian Order>
constexpr std::uint16_t load_u16(const std::uint8_t* p) { return load_uint<Order, std::uint16_t>(p); }
template <std::endian Order>
constexpr std::uint32_t load_u32(const std::uint8_t* p) { return load_uint<Order, std::uint32_t>(p); }
template <std::endian Order>
constexpr std::uint64_t load_u64(const std::uint8_t* p) { return load_uint<Order, std::uint64_t>(p); }

// Stores the low sizeof(T) bytes of v in byte order `Order` at p.
template <std::endian Order, class T>
constexpr void store_uint(std::uint8_t* p, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        const std::size_t shift = 8 * (Order == std::endian::little ? i : sizeof(T) - 1 - i);
        p[i] = static_cast<std::uint8_t>(v >> shift);
    }
}

// Whether four bytes spell a four-character code such as "RIFF" or "fmt ".
inline bool is_fourcc(const void* bytes, std::string_view code) { return std::memcmp(bytes, code.data(), 4) == 0; }

struct ChunkHeader {
    std::array<char, 4> id;
    std::uint32_t size;  // of the body, without the pad byte

    bool is(std::string_view code) const { return is_fourcc(id.data(), code); }
    // The bytes to pass over to reach the next chunk.
    std::uint64_t padded() const { return std::uint64_t{size} + (size & 1); }
};

// Where a chunk list ends.
enum class ListEnd : bool {
    AtFileEnd,       // only where the file ends cleanly before an identifier
    AtUnreadableId,  // also at an identifier that cannot be read in full, for any reason
};

// Walks the chunk list from the file's position, passing over every chunk (with its pad
// byte) whose identifier is none of `wanted`, to the first that is one of them; the file is
// then at that chunk's body. Nothing when the list ends first. A short or failed size field
// and a failed skip are `Io`.
template <std::endian Order>
Result<std::optional<ChunkHeader>> find_chunk(InputFile& file, std::initializer_list<std::string_view> wanted,
                                              ListEnd end = ListEnd::AtFileEnd) {
    for (;;) {
        ChunkHeader chunk;
        auto got = file.read_unless_end(chunk.id.data(), 4);
        if (!got && end == ListEnd::AtUnreadableId) return std::nullopt;
        if (!got) return fail(got.error());
        if (!*got) return std::nullopt;
        std::uint8_t size[4];
        if (auto r = file.read(size, 4); !r) return fail(r.error());
        chunk.size = load_u32<Order>(size);
        for (const std::string_view code : wanted)
            if (chunk.is(code)) return chunk;
        if (auto r = file.skip(chunk.padded()); !r) return fail(r.error());
    }
}

}  // namespace dz
