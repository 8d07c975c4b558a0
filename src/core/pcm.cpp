/*
 * Decodes channel 0 of interleaved samples to float32. sample<C> turns one sample of a fixed
 * coding into a float, decode_frames runs it over frames that lie frame_size bytes apart, and
 * decode_channel0 switches on the coding once per block so the inner loop holds no branch.
 * read_channel0 checks that the file holds every frame, then reads blocks of staging_bytes /
 * frame_size frames, at least one, into a reused staging buffer and decodes each into the end of
 * the result.
 */
#include "pcm.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace dz {

namespace {

// load copies bytes in host order, so the little-endian codings need no swap only on such a host.
static_assert(std::endian::native == std::endian::little, "samples are decoded on a little-endian host");

template <class T, bool BigEndian>
T load(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (BigEndian) v = std::byteswap(v);
    return v;
}

// Example: little-endian bytes 00 00 80 give 0x800000, shifted to 0x80000000 and back to -8388608,
// which scales to -1.0.
template <bool BigEndian>
std::int32_t load_s24(const std::byte* p) {
    const auto b0 = static_cast<std::uint32_t>(p[BigEndian ? 2 : 0]);
    const auto b1 = static_cast<std::uint32_t>(p[1]);
    const auto b2 = static_cast<std::uint32_t>(p[BigEndian ? 0 : 2]);
    // Place the 24 bits at the top, then shift back arithmetically to extend the sign.
    return static_cast<std::int32_t>((b0 | b1 << 8 | b2 << 16) << 8) >> 8;
}

// Scaling by 2^-(bits-1) maps integer samples to [-1, 1); U8 subtracts 128 first, so 0 gives -1
// and 255 gives 127/128. Only the first bytes of each frame are read, which is channel 0.
template <SampleCoding C>
float sample(const std::byte* p) {
    using enum SampleCoding;
    if constexpr (C == U8) return static_cast<float>(static_cast<int>(p[0]) - 128) * 0x1p-7f;
    if constexpr (C == S8) return static_cast<float>(static_cast<std::int8_t>(p[0])) * 0x1p-7f;
    if constexpr (C == S16LE) return static_cast<float>(load<std::int16_t, false>(p)) * 0x1p-15f;
    if constexpr (C == S16BE) return static_cast<float>(load<std::int16_t, true>(p)) * 0x1p-15f;
    if constexpr (C == S24LE) return static_cast<float>(load_s24<false>(p)) * 0x1p-23f;
    if constexpr (C == S24BE) return static_cast<float>(load_s24<true>(p)) * 0x1p-23f;
    if constexpr (C == S32LE) return static_cast<float>(load<std::int32_t, false>(p)) * 0x1p-31f;
    if constexpr (C == S32BE) return static_cast<float>(load<std::int32_t, true>(p)) * 0x1p-31f;
    if constexpr (C == F32LE) return load<float, false>(p);
    if constexpr (C == F64LE) return static_cast<float>(load<double, false>(p));
}

template <SampleCoding C>
void decode_frames(const std::byte* src, std::size_t frames, std::size_t frame_size, float* out) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = sample<C>(src + i * frame_size);
}

// Data moved per block: large enough to amortise each read, small enough to stay in cache.
constexpr std::size_t staging_bytes = 64 * 1024;

}  // namespace

std::size_t bytes_per_sample(SampleCoding coding) {
    using enum SampleCoding;
    switch (coding) {
        case U8: case S8: return 1;
        case S16LE: case S16BE: return 2;
        case S24LE: case S24BE: return 3;
        case S32LE: case S32BE: case F32LE: return 4;
        case F64LE: return 8;
    }
    return 0;
}

void decode_channel0(SampleCoding coding, const std::byte* src, std::size_t frames, std::size_t frame_size,
                     float* out) {
    using enum SampleCoding;
    switch (coding) {
        case U8: return decode_frames<U8>(src, frames, frame_size, out);
        case S8: return decode_frames<S8>(src, frames, frame_size, out);
        case S16LE: return decode_frames<S16LE>(src, frames, frame_size, out);
        case S16BE: return decode_frames<S16BE>(src, frames, frame_size, out);
        case S24LE: return decode_frames<S24LE>(src, frames, frame_size, out);
        case S24BE: return decode_frames<S24BE>(src, frames, frame_size, out);
        case S32LE: return decode_frames<S32LE>(src, frames, frame_size, out);
        case S32BE: return decode_frames<S32BE>(src, frames, frame_size, out);
        case F32LE: return decode_frames<F32LE>(src, frames, frame_size, out);
        case F64LE: return decode_frames<F64LE>(src, frames, frame_size, out);
    }
}

Result<std::vector<float>> read_channel0(InputFile& file, SampleCoding coding, std::uint64_t frames,
                                         std::size_t frame_size) {
    // Checked before anything is allocated; frame_size must not be 0. Example: 1000 bytes left
    // with 4-byte frames allow 250 frames, and 251 fail with Io.
    if (frames > file.remaining() / frame_size) return fail(ErrorKind::Io, short_read_text);
    // At least one frame, so frames larger than staging_bytes still progress; 6-byte frames give
    // 10922 per block.
    const std::size_t block_frames = std::max<std::size_t>(1, staging_bytes / frame_size);
    // Sized by frames when fewer, so a short file stays small; 0 frames leave it empty and the
    // loop never runs.
    std::vector<std::byte> staging(std::min<std::uint64_t>(frames, block_frames) * frame_size);
    // A stream of unknown length may still end early, so only a file of known size
    // sizes the result in full up front.
    std::vector<float> out;
    out.reserve(file.size_known() ? frames : std::min<std::uint64_t>(frames, block_frames));
    for (std::uint64_t done = 0; done < frames;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames - done, block_frames));
        if (auto r = file.read(staging.data(), n * frame_size); !r) return fail(r.error());
        // out grows before decode writes into it; a failed read returns without the part decoded.
        out.resize(done + n);
        decode_channel0(coding, staging.data(), n, frame_size, out.data() + done);
        done += n;
    }
    return out;
}

}  // namespace dz
