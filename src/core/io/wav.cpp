#include "io/wav.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "io/chunks.hpp"
#include "io/pcm.hpp"

namespace dz {

namespace {

constexpr auto riff_order = std::endian::little;

std::unexpected<Error> wav_error(std::string msg) { return fail(ErrorKind::Wav, std::move(msg)); }

// Codes that code one sample per container but are left to FFmpeg; the info scan counts
// their frames from the data size all the same.
constexpr std::uint16_t wav_format_alaw = 0x0006;
constexpr std::uint16_t wav_format_mulaw = 0x0007;

std::string hex4(std::uint16_t code) {
    char text[5];
    std::snprintf(text, sizeof text, "%04X", code);
    return text;
}

std::string format_code_text(std::uint16_t code) {
    return "Invalid format: 0x" + hex4(code) +
           ". Supported formats: PCM (0x0001), IEEE Float (0x0003), Extensible (0xFFFE)";
}

std::string pcm_width_text(std::uint16_t bits) {
    return "Invalid format: " + std::to_string(bits) + "-bit samples are not supported";
}

std::string float_width_text(std::uint16_t bits) {
    return "Invalid format: Unsupported bits per sample for IEEE float: " + std::to_string(bits) +
           ". Supported: 32, 64";
}

bool is_pcm_width(std::uint16_t bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }
bool is_float_width(std::uint16_t bits) { return bits == 32 || bits == 64; }

// The float decoder takes IEEE float data, and extensible data whose sub-format says float
// or whose 64-bit samples the integer decoder cannot take.
bool reads_as_float(const WavHeader& h) {
    return h.format_code == wav_format_float ||
           (h.format_code == wav_format_extensible && (h.sub_format == wav_format_float || h.bits_per_sample == 64));
}

// The reader's error for a sample width its decoder does not take. An extensible file of a
// width neither decoder takes gets the float decoder's error, as it always has.
std::optional<std::string> width_refusal(const WavHeader& h) {
    if (reads_as_float(h)) {
        if (is_float_width(h.bits_per_sample)) return std::nullopt;
        return float_width_text(h.bits_per_sample);
    }
    if (is_pcm_width(h.bits_per_sample)) return std::nullopt;
    if (h.format_code == wav_format_extensible) return float_width_text(h.bits_per_sample);
    return pcm_width_text(h.bits_per_sample);
}

// The reader needs both chunks, so a chunk list that ends before one is a short file.
Result<ChunkHeader> require_chunk(InputFile& file, std::string_view id) {
    auto chunk = find_chunk<riff_order>(file, {id});
    if (!chunk) return fail(chunk.error());
    if (!*chunk) return fail(ErrorKind::Io, short_read_text);
    return **chunk;
}

Status read_fmt_body(InputFile& file, const ChunkHeader& chunk, WavHeader& h) {
    const std::uint64_t size = chunk.padded();
    if (size != 16 && size != 18 && size != 40) {
        if (auto r = file.skip(size); !r) return r;
        // Below 16 bytes the fields themselves are missing. A longer chunk of another size
        // carries a codec's own extension (a 20-byte one for mu-law, say): FFmpeg's part.
        if (size < 16) return wav_error("Invalid fmt chunk size");
        h.refusal = Error(ErrorKind::Wav, "Invalid fmt chunk size");
        return {};
    }
    std::uint8_t body[40];
    if (auto r = file.read(body, size); !r) return r;
    h.format_code = load_u16<riff_order>(body);
    h.channels = load_u16<riff_order>(body + 2);
    h.sample_rate = load_u32<riff_order>(body + 4);
    h.bits_per_sample = load_u16<riff_order>(body + 14);
    // The sub-format GUID starts at byte 24; its first two bytes are the plain format code.
    if (size == 40) h.sub_format = load_u16<riff_order>(body + 24);
    return {};
}

// The frame count of a file the own decoders read, or the refusal of one they leave to
// FFmpeg. The code is judged before the frame size: a codec's samples (4-bit ADPCM, say)
// need not fill whole bytes.
Status count_frames_or_refuse(WavHeader& h, std::uint32_t data_size) {
    if (h.refusal) return {};
    if (h.format_code != wav_format_pcm && h.format_code != wav_format_float &&
        h.format_code != wav_format_extensible) {
        h.refusal = Error(ErrorKind::Wav, format_code_text(h.format_code));
        return {};
    }
    const std::uint64_t frame_size = std::uint64_t{h.bits_per_sample} / 8 * h.channels;
    if (frame_size == 0)
        return wav_error("Invalid format: frames of " + std::to_string(h.channels) + " channels of " +
                         std::to_string(h.bits_per_sample) + "-bit samples hold no bytes");
    h.frames = data_size / frame_size;
    if (auto why = width_refusal(h)) h.refusal = Error(ErrorKind::Wav, std::move(*why));
    return {};
}

// RF64 and BW64 carry data beyond 4 GiB: their first chunk, ds64, holds the 64-bit sizes
// that the 32-bit size fields leave to it, the data size among them. Only FFmpeg reads them.
Result<WavHeader> read_rf64_header(InputFile& file, const std::uint8_t (&riff)[12]) {
    WavHeader h;
    h.refusal = Error(ErrorKind::Wav, "Invalid RIFF signature");
    if (!is_fourcc(riff + 8, "WAVE")) return fail(*h.refusal);
    std::uint8_t ds64[32];  // identifier, size, then the RIFF, data and sample counts
    if (auto r = file.read(ds64, sizeof ds64); !r) return fail(r.error());
    const std::uint64_t size = load_u32<riff_order>(ds64 + 4);
    if (!is_fourcc(ds64, "ds64") || size < 24) return fail(*h.refusal);
    if (auto r = file.skip(size + (size & 1) - 24); !r) return fail(r.error());
    auto data = require_chunk(file, "data");
    if (!data) return fail(data.error());
    if (auto r = file.require(load_u64<riff_order>(ds64 + 16)); !r) return fail(r.error());
    return h;
}

}  // namespace

Result<WavHeader> read_wav_header(InputFile& file) {
    std::uint8_t riff[12];
    if (auto r = file.read(riff, 12); !r) return fail(r.error());
    if (is_fourcc(riff, "RF64") || is_fourcc(riff, "BW64")) return read_rf64_header(file, riff);
    if (!is_fourcc(riff, "RIFF")) return wav_error("Invalid RIFF signature");
    if (!is_fourcc(riff + 8, "WAVE")) return wav_error("Invalid WAVE signature");

    WavHeader h;
    auto fmt = require_chunk(file, "fmt ");
    if (!fmt) return fail(fmt.error());
    if (auto r = read_fmt_body(file, *fmt, h); !r) return fail(r.error());
    // A data chunk before fmt was passed over above, so this walk then ends with the file.
    auto data = require_chunk(file, "data");
    if (!data) return fail(data.error());
    if (auto r = count_frames_or_refuse(h, data->size); !r) return fail(r.error());
    // FFmpeg would read whatever part of a short data chunk there is, and takes an empty one
    // for a stream of unknown length, decoding the chunks after it as samples. The own
    // decoders refuse the one and read nothing of the other; for a file left to FFmpeg the
    // first is a short file and the second leaves nothing to decode, so the refusal stands.
    if (h.refusal) {
        if (data->size == 0) return fail(*h.refusal);
        if (auto r = file.require(data->size); !r) return fail(r.error());
    }
    return h;
}

Result<ResultVector<float>> read_wav_pcm(InputFile& file, const WavHeader& h) {
    SampleCoding coding;
    switch (h.bits_per_sample) {
        case 8: coding = SampleCoding::U8; break;
        case 16: coding = SampleCoding::S16LE; break;
        case 24: coding = SampleCoding::S24LE; break;
        case 32: coding = SampleCoding::S32LE; break;
        default: return wav_error(pcm_width_text(h.bits_per_sample));
    }
    return read_channel0(file, coding, h.frames, std::size_t{h.channels} * (h.bits_per_sample / 8));
}

Result<ResultVector<float>> read_wav_float(InputFile& file, const WavHeader& h) {
    const std::size_t frame_size = std::size_t{h.channels} * (h.bits_per_sample / 8);
    // The data must be present before the sample width is judged.
    if (h.frames > file.remaining() / frame_size) return fail(ErrorKind::Io, short_read_text);
    if (!is_float_width(h.bits_per_sample)) return wav_error(float_width_text(h.bits_per_sample));
    const auto coding = h.bits_per_sample == 32 ? SampleCoding::F32LE : SampleCoding::F64LE;
    return read_channel0(file, coding, h.frames, frame_size);
}

Result<OwnRead> read_wav(const std::string& path) {
    auto file = InputFile::open(path, 64 * 1024);
    if (!file) return fail(file.error());
    auto header = read_wav_header(*file);
    if (!header) return fail(header.error());
    const WavHeader& h = *header;
    if (h.refusal) return Deferred{*h.refusal};
    auto samples = reads_as_float(h) ? read_wav_float(*file, h) : read_wav_pcm(*file, h);
    if (!samples) return fail(samples.error());
    return RawAudio{std::move(*samples), h.sample_rate};
}

// Deliberately more lenient than the reader: a fmt chunk of any size gives its first 16
// bytes (even one declared shorter, which then reads into what follows it), bytes per sample
// round up, and every code of one container per sample passes, so that files the reader
// leaves to FFmpeg report what they hold. Compressed codecs (ADPCM, GSM, MP3) pack samples
// whose count the data size does not give: those are FFmpeg's to count. The walk passes over
// chunk bodies without reading them.
Result<AudioInfo> wav_info(const std::string& path) {
    auto file = InputFile::open(path, 8 * 1024);
    if (!file) return fail(file.error());
    std::uint8_t riff[12];
    if (auto r = file->read(riff, 12); !r) return fail(r.error());
    if (!is_fourcc(riff, "RIFF") || !is_fourcc(riff + 8, "WAVE")) return wav_error("Invalid WAV signature");

    std::uint16_t code = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    for (;;) {
        auto chunk = find_chunk<riff_order>(*file, {"fmt ", "data"});
        if (!chunk) return fail(chunk.error());
        if (!*chunk) return wav_error("Incomplete WAV header");
        const ChunkHeader& c = **chunk;
        if (c.is("data")) {
            const std::uint32_t frame_size = std::uint32_t{channels} * ((bits + 7u) / 8u);
            if (channels == 0 || bits == 0 || rate == 0 || c.size < frame_size)
                return wav_error("Incomplete WAV header");
            if (code != wav_format_pcm && code != wav_format_float && code != wav_format_alaw &&
                code != wav_format_mulaw && code != wav_format_extensible)
                return wav_error("Compressed format 0x" + hex4(code) + ": frames do not follow from the data size");
            return make_audio_info(c.size / frame_size, rate, channels);
        }
        std::uint8_t f[16];
        if (auto r = file->read(f, 16); !r) return fail(r.error());
        code = load_u16<riff_order>(f);
        channels = load_u16<riff_order>(f + 2);
        rate = load_u32<riff_order>(f + 4);
        bits = load_u16<riff_order>(f + 14);
        if (auto r = file->skip(c.size > 16 ? c.padded() - 16 : 0); !r) return fail(r.error());
    }
}

namespace {

constexpr const char* conversion_error = "out of range integral type conversion attempted";

std::unexpected<Error> out_of_range(const char* field, const std::string& why = conversion_error) {
    return fail(Error::invalid_parameter(field + (": " + why)));
}

// The header's 32-bit and 16-bit fields must hold their values unwrapped.
Status check_wav_ranges(std::uint64_t channels, std::uint64_t frames, std::uint64_t sample_rate) {
    const std::uint64_t total = channels * frames;  // an array's element count fits 63 bits
    if (total > UINT32_MAX) return out_of_range("samples.len()");
    if (36 + 2 * total > UINT32_MAX)
        return out_of_range("samples.len()", std::to_string(total) + " samples overflow the 32-bit RIFF size field");
    if (channels > UINT16_MAX) return out_of_range("num_channels");
    if (2 * channels > UINT16_MAX)
        return out_of_range("num_channels",
                            std::to_string(channels) + " channels overflow the 16-bit block align field");
    if (sample_rate > UINT32_MAX) return out_of_range("sample_rate");
    if (2 * channels * sample_rate > UINT32_MAX)
        return out_of_range("sample_rate", std::to_string(sample_rate) + " Hz with " + std::to_string(channels) +
                                               " channels overflows the 32-bit byte rate field");
    return {};
}

std::int16_t to_pcm16(float x) {
    if (std::isnan(x)) return 0;
    return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

void put_u16(std::uint8_t* p, std::uint32_t v) { store_uint<riff_order>(p, static_cast<std::uint16_t>(v)); }
void put_u32(std::uint8_t* p, std::uint32_t v) { store_uint<riff_order>(p, v); }

std::array<std::uint8_t, 44> wav_header_bytes(std::uint32_t channels, std::uint32_t total, std::uint32_t rate) {
    std::array<std::uint8_t, 44> h{};
    std::memcpy(h.data(), "RIFF", 4);
    put_u32(h.data() + 4, 36 + 2 * total);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put_u32(h.data() + 16, 16);
    put_u16(h.data() + 20, 1);
    put_u16(h.data() + 22, channels);
    put_u32(h.data() + 24, rate);
    put_u32(h.data() + 28, 2 * channels * rate);
    put_u16(h.data() + 32, 2 * channels);
    put_u16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put_u32(h.data() + 40, 2 * total);
    return h;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Status write_wav_file(const std::string& path, const Strided2<float>& audio, std::uint64_t sample_rate) {
    const std::size_t channels = audio.rows(), frames = audio.cols();
    if (auto r = check_wav_ranges(channels, frames, sample_rate); !r) return r;

    char buffer[8 * 1024];  // outlives the stream that uses it
    std::unique_ptr<std::FILE, FileCloser> out(open_file(path, "wb"));
    if (!out) return fail(Error::io(errno));
    std::setvbuf(out.get(), buffer, _IOFBF, sizeof buffer);
    auto write = [&](const void* p, std::size_t n) -> Status {
        if (std::fwrite(p, 1, n, out.get()) != n) return fail(Error::io(errno));
        return {};
    };

    const auto total = static_cast<std::uint32_t>(channels * frames);
    const auto header = wav_header_bytes(static_cast<std::uint32_t>(channels), total,
                                         static_cast<std::uint32_t>(sample_rate));
    if (auto r = write(header.data(), header.size()); !r) return r;

    // Interleave frame by frame through a small block of little-endian samples.
    std::int16_t block[2048];
    std::size_t used = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            block[used++] = to_pcm16(audio(c, f));
            if (used == std::size(block)) {
                if (auto r = write(block, sizeof block); !r) return r;
                used = 0;
            }
        }
    }
    if (auto r = write(block, used * sizeof(std::int16_t)); !r) return r;
    if (std::fflush(out.get()) != 0) return fail(Error::io(errno));
    // Closing reports a failure to store what was written; the handle is gone either way.
    if (std::fclose(out.release()) != 0) return fail(Error::io(errno));
    return {};
}

}  // namespace dz
