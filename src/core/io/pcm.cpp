/*
 * Converts interleaved PCM frames into floats for channel 0 only. read_channel0 pulls blocks of
 * about 64 KiB through InputFile::read into a staging buffer and hands each block to
 * decode_channel0. decode_channel0 maps the run-time coding onto a template instantiation, which
 * picks a compile-time stride for mono and stereo. Integer samples are scaled by 2^-(bits-1), so
 * negative full scale becomes exactly -1.0.
 */
#include "io/pcm.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace dz {

namespace {

// load reads native byte order and swaps only for big-endian codings, and the float codings are
// read as they are, which is right only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "samples are decoded on a little-endian host");

template <class T, bool BigEndian>
T load(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (BigEndian) v = std::byteswap(v);
    return v;
}

template <bool BigEndian>
std::int32_t load_s24(const std::byte* p) {
    // Example: little-endian bytes ff ff ff give 0xffffff, shifted to 0xffffff00 = -256, then >> 8
    // = -1.
    const auto b0 = static_cast<std::uint32_t>(p[BigEndian ? 2 : 0]);
    const auto b1 = static_cast<std::uint32_t>(p[1]);
    const auto b2 = static_cast<std::uint32_t>(p[BigEndian ? 0 : 2]);
    // Place the 24 bits at the top, then shift back arithmetically to extend the sign.
    return static_cast<std::int32_t>((b0 | b1 << 8 | b2 << 16) << 8) >> 8;
}

template <SampleCoding C>
float sample(const std::byte* p) {
    using enum SampleCoding;
    // Unsigned 8-bit samples are offset by 128: byte 0 gives -1.0 and byte 255 gives 127/128.
    if constexpr (C == U8) return static_cast<float>(static_cast<int>(p[0]) - 128) * 0x1p-7f;
    if constexpr (C == S8) return static_cast<float>(static_cast<std::int8_t>(p[0])) * 0x1p-7f;
    if constexpr (C == S16LE) return static_cast<float>(load<std::int16_t, false>(p)) * 0x1p-15f;
    if constexpr (C == S16BE) return static_cast<float>(load<std::int16_t, true>(p)) * 0x1p-15f;
    if constexpr (C == S24LE) return static_cast<float>(load_s24<false>(p)) * 0x1p-23f;
    if constexpr (C == S24BE) return static_cast<float>(load_s24<true>(p)) * 0x1p-23f;
    // The int-to-float conversion keeps 24 significant bits, so INT32_MAX rounds to 2^31 and
    // becomes exactly 1.0.
    if constexpr (C == S32LE) return static_cast<float>(load<std::int32_t, false>(p)) * 0x1p-31f;
    if constexpr (C == S32BE) return static_cast<float>(load<std::int32_t, true>(p)) * 0x1p-31f;
    if constexpr (C == F32LE) return load<float, false>(p);
    if constexpr (C == F64LE) return static_cast<float>(load<double, false>(p));
}

// A frame size of 0 means one known only at run time.
template <SampleCoding C, std::size_t FixedFrameSize = 0>
void decode_frames(const std::byte* src, std::size_t frames, std::size_t frame_size, float* out) {
    const std::size_t step = FixedFrameSize ? FixedFrameSize : frame_size;
    // Only the first bytes_per_sample bytes of each frame are read; the other channels are stepped
    // over.
    for (std::size_t i = 0; i < frames; ++i) out[i] = sample<C>(src + i * step);
}

// Mono and stereo get a frame size known at compile time, which lets the loop vectorise.
template <SampleCoding C>
void decode_channel0_as(const std::byte* src, std::size_t frames, std::size_t frame_size, float* out) {
    constexpr std::size_t width = bytes_per_sample(C);
    if (frame_size == width) return decode_frames<C, width>(src, frames, frame_size, out);
    if (frame_size == 2 * width) return decode_frames<C, 2 * width>(src, frames, frame_size, out);
    // Other frame sizes, as with three or more channels, step by frame_size at run time.
    decode_frames<C>(src, frames, frame_size, out);
}

// Data moved per block: large enough to amortise each read, small enough to stay in cache.
constexpr std::size_t staging_bytes = 64 * 1024;

}  // namespace

void decode_channel0(SampleCoding coding, const std::byte* src, std::size_t frames, std::size_t frame_size,
                     float* out) {
    using enum SampleCoding;
    switch (coding) {
        case U8: return decode_channel0_as<U8>(src, frames, frame_size, out);
        case S8: return decode_channel0_as<S8>(src, frames, frame_size, out);
        case S16LE: return decode_channel0_as<S16LE>(src, frames, frame_size, out);
        case S16BE: return decode_channel0_as<S16BE>(src, frames, frame_size, out);
        case S24LE: return decode_channel0_as<S24LE>(src, frames, frame_size, out);
        case S24BE: return decode_channel0_as<S24BE>(src, frames, frame_size, out);
        case S32LE: return decode_channel0_as<S32LE>(src, frames, frame_size, out);
        case S32BE: return decode_channel0_as<S32BE>(src, frames, frame_size, out);
        case F32LE: return decode_channel0_as<F32LE>(src, frames, frame_size, out);
        case F64LE: return decode_channel0_as<F64LE>(src, frames, frame_size, out);
    }
}

Result<ResultVector<float>> read_channel0(InputFile& file, SampleCoding coding, std::uint64_t frames,
                                         std::size_t frame_size) {
    // Dividing rather than multiplying keeps frames * frame_size from overflowing. For an unknown
    // size remaining is UINT64_MAX, so the check passes and a short stream fails in read below.
    if (frames > file.remaining() / frame_size) return fail(ErrorKind::Io, short_read_text);
    // Example: 16-bit stereo (frame size 4) gives 16384 frames per block; a frame over 64 KiB
    // still gives one.
    const std::size_t block_frames = std::max<std::size_t>(1, staging_bytes / frame_size);
    // Zero frames leave staging empty and the loop unrun, so an empty result is returned.
    std::vector<std::byte> staging(std::min<std::uint64_t>(frames, block_frames) * frame_size);
    // A stream of unknown length may still end early, so only a file of known size
    // sizes the result in full up front.
    ResultVector<float> out;
    out.reserve(file.size_known() ? frames : std::min<std::uint64_t>(frames, block_frames));
    for (std::uint64_t done = 0; done < frames;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames - done, block_frames));
        if (auto r = file.read(staging.data(), n * frame_size); !r) return fail(r.error());
        // Growing out block by block lets decoding write into existing elements, and keeps a
        // stream's output only as large as what was read.
        out.resize(done + n);
        decode_channel0(coding, staging.data(), n, frame_size, out.data() + done);
        done += n;
    }
    return out;
}

}  // namespace dz
