#include "io/aiff.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "io/chunks.hpp"
#include "io/input_file.hpp"
#include "io/pcm.hpp"

namespace dz {

namespace {

constexpr auto iff_order = std::endian::big;

std::unexpected<Error> aiff_error(std::string msg) { return fail(ErrorKind::Aiff, std::move(msg)); }

struct Comm {
    std::uint16_t channels = 0;
    std::uint32_t frames = 0;
    std::uint16_t sample_size = 0;
    std::uint8_t rate[10] = {};
};

Comm parse_comm(const std::uint8_t (&body)[18]) {
    Comm c;
    c.channels = load_u16<iff_order>(body);
    c.frames = load_u32<iff_order>(body + 2);
    c.sample_size = load_u16<iff_order>(body + 6);
    std::memcpy(c.rate, body + 8, 10);
    return c;
}

Result<SampleCoding> aiff_coding(std::uint16_t sample_size) {
    switch (sample_size) {
        case 8: return SampleCoding::S8;
        case 16: return SampleCoding::S16BE;
        case 24: return SampleCoding::S24BE;
        case 32: return SampleCoding::S32BE;
        default: return aiff_error("Unsupported sample size: " + std::to_string(sample_size) + " bits");
    }
}

// The SSND body from its offset field on; the file is left at the chunk's sample data.
Result<OwnRead> read_ssnd(InputFile& file, std::uint32_t chunk_size, const Comm& comm, std::uint32_t rate) {
    if (chunk_size < 8) return aiff_error("SSND chunk of " + std::to_string(chunk_size) + " bytes is too small");
    std::uint8_t fields[8];
    if (auto r = file.read(fields, 8); !r) return fail(r.error());
    const std::size_t frame_size = std::size_t{comm.channels} * ((comm.sample_size + 7u) / 8u);
    if (frame_size == 0)
        return aiff_error("COMM chunk with " + std::to_string(comm.channels) + " channels of " +
                          std::to_string(comm.sample_size) + "-bit samples describes empty frames");
    // The offset counts bytes between the block size field and the first sample frame.
    const std::uint32_t offset = load_u32<iff_order>(fields);
    const std::uint64_t body = chunk_size - 8u;
    if (offset > body)
        return aiff_error("SSND offset " + std::to_string(offset) + " lies beyond the chunk's " +
                          std::to_string(body) + " data bytes");
    if (auto r = file.skip(offset); !r) return fail(r.error());
    const std::uint64_t length = body - offset;
    if (auto r = file.require(length); !r) return fail(r.error());
    // Other sample sizes (12 or 20 bits, left-justified in 2 or 3 bytes) are FFmpeg's to read.
    auto coding = aiff_coding(comm.sample_size);
    if (!coding) return Deferred{coding.error()};
    auto samples = read_channel0(file, *coding, length / frame_size, frame_size);
    if (!samples) return fail(samples.error());
    return RawAudio{std::move(*samples), rate};
}

// AIFC, compressed or not, is FFmpeg's to read, given all of its SSND chunk; without one
// there is nothing to read, and the reader's refusal stands at once.
Result<OwnRead> defer_aifc(InputFile& file) {
    const Error refusal(ErrorKind::Aiff, "Invalid AIFF type");
    auto ssnd = find_chunk<iff_order>(file, {"SSND"}, ListEnd::AtUnreadableId);
    if (!ssnd) return fail(ssnd.error());
    if (!*ssnd) return fail(refusal);
    if (auto r = file.require((*ssnd)->size); !r) return fail(r.error());
    return Deferred{refusal};
}

// AIFC compression types of one container per sample, whose COMM frame count is the count of
// sample frames. For packet codecs (ima4, MACE, GSM, QDesign) it counts packets, and FFmpeg,
// which knows their lengths, counts instead.
constexpr std::array<std::string_view, 14> aifc_sample_types = {
    "NONE", "twos", "sowt", "raw ", "in24", "in32", "fl32", "FL32", "fl64", "FL64", "ulaw", "ULAW", "alaw", "ALAW"};

bool counts_sample_frames(const std::uint8_t (&type)[4]) {
    return std::ranges::any_of(aifc_sample_types, [&](std::string_view t) { return is_fourcc(type, t); });
}

}  // namespace

Result<std::uint32_t> decode_extended_rate(const std::uint8_t (&b)[10]) {
    const bool negative = b[0] & 0x80;
    const int exponent = load_u16<iff_order>(b) & 0x7FFF;
    const std::uint64_t mantissa = load_u64<iff_order>(b + 2);
    if (exponent == 0) return 0u;
    const int shift = exponent - 16383;
    if (shift < 0 || shift >= 32) return aiff_error("Invalid sample rate");
    double value = std::ldexp(static_cast<double>(mantissa), shift - 63);
    if (negative) value = -value;
    value = std::clamp(std::round(value), 0.0, 4294967295.0);
    const auto rate = static_cast<std::uint32_t>(value);
    if (rate < 1 || rate > 192000) return aiff_error("Invalid sample rate");
    return rate;
}

Result<OwnRead> read_aiff(const std::string& path) {
    auto audio = read_aiff_if_form(path);
    if (!audio) return fail(audio.error());
    if (!*audio) return aiff_error("Invalid AIFF FORM header");
    return std::move(**audio);
}

Result<std::optional<OwnRead>> read_aiff_if_form(const std::string& path) {
    auto file = InputFile::open(path, 64 * 1024);
    if (!file) return fail(file.error());
    std::uint8_t form[12];
    if (auto r = file->read(form, 4); !r) return fail(r.error());
    if (!is_fourcc(form, "FORM")) return std::nullopt;
    if (auto r = file->read(form + 4, 8); !r) return fail(r.error());
    if (is_fourcc(form + 8, "AIFC")) return defer_aifc(*file);
    if (!is_fourcc(form + 8, "AIFF")) return aiff_error("Invalid AIFF type");

    std::optional<Comm> comm;
    std::uint32_t rate = 0;
    for (;;) {
        // Any identifier that cannot be read ends the list: the missing chunk is the answer.
        auto chunk = find_chunk<iff_order>(*file, {"COMM", "SSND"}, ListEnd::AtUnreadableId);
        if (!chunk) return fail(chunk.error());
        if (!*chunk) break;
        if ((*chunk)->is("COMM")) {
            // Exactly the 18 bytes of the fields are consumed, whatever size the chunk declares.
            std::uint8_t body[18];
            if (auto r = file->read(body, 18); !r) return fail(r.error());
            comm = parse_comm(body);
            auto decoded = decode_extended_rate(comm->rate);
            if (!decoded) return fail(decoded.error());
            rate = *decoded;
            continue;
        }
        if (!comm) return aiff_error("Missing a required chunk: COMM must come before SSND");
        return read_ssnd(*file, (*chunk)->size, *comm, rate);
    }
    return aiff_error(comm ? "Missing a required chunk: SSND" : "Missing a required chunk: COMM");
}

// Deliberately more lenient than the reader: AIFC files of the sample types above pass, no
// SSND is needed, and the rate is taken as it stands (sign ignored, truncated, any exponent)
// where the reader rounds it and insists on 1 to 192,000 Hz, so that files the reader refuses
// or leaves to FFmpeg still report what they hold.
Result<AudioInfo> aiff_info(const std::string& path) {
    auto file = InputFile::open(path, 8 * 1024);
    if (!file) return fail(file.error());
    std::uint8_t form[12];
    if (auto r = file->read(form, 12); !r) return fail(r.error());
    if (!is_fourcc(form, "FORM") || (!is_fourcc(form + 8, "AIFF") && !is_fourcc(form + 8, "AIFC")))
        return aiff_error("Invalid AIFF signature");
    auto chunk = find_chunk<iff_order>(*file, {"COMM"});
    if (!chunk) return fail(chunk.error());
    if (!*chunk) return aiff_error("Incomplete AIFF header");
    std::uint8_t body[18];
    if (auto r = file->read(body, 18); !r) return fail(r.error());
    // The compression type follows the AIFF fields; a COMM too short to hold it is FFmpeg's.
    if (is_fourcc(form + 8, "AIFC")) {
        std::uint8_t type[4];
        if ((*chunk)->size < 22) return aiff_error("Incomplete AIFF header");
        if (auto r = file->read(type, 4); !r) return fail(r.error());
        if (!counts_sample_frames(type)) return aiff_error("Compressed AIFC type: frames are packets");
    }
    const Comm c = parse_comm(body);
    const int exponent = load_u16<iff_order>(c.rate) & 0x7FFF;
    const double value = std::ldexp(static_cast<double>(load_u64<iff_order>(c.rate + 2)), exponent - 16446);
    const auto rate = static_cast<std::uint32_t>(std::clamp(value, 0.0, 4294967295.0));
    if (c.channels == 0 || rate == 0) return aiff_error("Incomplete AIFF header");
    return make_audio_info(c.frames, rate, c.channels);
}

}  // namespace dz
