#include "io/decoder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>

#include "io/input_file.hpp"
#include "base/result_buffer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace dz {

namespace {

// FFmpeg logs to stderr by default; the system writes no log.
void silence_ffmpeg() {
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
}

std::string av_text(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

constexpr int source_buffer_size = 64 * 1024;

// FFmpeg sizes some buffers by what a file merely claims, before reading a byte of them: a
// RIFF INFO entry or an AIFF NAME chunk claiming a gigabyte gets a gigabyte, allocated (and
// sometimes cleared) although the file has 30 bytes. Its only brake is av_max_alloc, the
// largest single allocation, one value for the whole process. While calls of this module
// run inside FFmpeg, that value is the largest any of them allows: 16 bytes per byte of its
// file (FFmpeg's honest buffers, packets, cover art and seek indexes, stay well below), at
// least 32 MiB, at most FFmpeg's default of INT_MAX, which is back once no call runs.
class AllocationBound {
public:
    explicit AllocationBound(int fd) : limit_(limit_for(fd)) {
        std::lock_guard lock(mutex_);
        active_.insert(limit_);
        apply();
    }
    AllocationBound(const AllocationBound&) = delete;
    AllocationBound& operator=(const AllocationBound&) = delete;
    ~AllocationBound() {
        std::lock_guard lock(mutex_);
        active_.erase(active_.find(limit_));
        apply();
    }

private:
    static constexpr std::size_t ffmpeg_default = INT_MAX;
    static constexpr std::size_t least = std::size_t{32} << 20;
    static constexpr std::size_t per_file_byte = 16;

    // A source of unknown size (a pipe) gets the least bound.
    static std::size_t limit_for(int fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return least;
        const auto size = static_cast<std::size_t>(st.st_size);
        return size > ffmpeg_default / per_file_byte ? ffmpeg_default : std::max(least, size * per_file_byte);
    }

    static void apply() { av_max_alloc(active_.empty() ? ffmpeg_default : *active_.rbegin()); }

    static inline std::mutex mutex_;
    static inline std::multiset<std::size_t> active_;
    std::size_t limit_;
};

// An open file wrapped as FFmpeg's media source, and the container opened over it.
class Demuxer {
public:
    Demuxer() = default;
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;
    ~Demuxer() {
        avformat_close_input(&format_);
        if (io_) av_freep(&io_->buffer);
        avio_context_free(&io_);
        if (fd_ >= 0) ::close(fd_);
    }

    Status open_file(const std::string& path) {
        fd_ = open_for_reading(path);
        if (fd_ < 0) return fail(Error::io(errno));
        bound_.emplace(fd_);
        auto* buffer = static_cast<unsigned char*>(av_malloc(source_buffer_size));
        io_ = buffer ? avio_alloc_context(buffer, source_buffer_size, 0, &fd_, read_file, nullptr, seek_file)
                     : nullptr;
        if (!io_) {
            av_free(buffer);
            throw std::bad_alloc();
        }
        return {};
    }

    // Probes the container; 0 or FFmpeg's error code. The hint is only a name carrying the
    // extension, so that no demuxer can open files beside this one by it.
    int probe(std::string_view extension) {
        format_ = avformat_alloc_context();
        if (!format_) throw std::bad_alloc();
        format_->pb = io_;
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        const std::string hint = extension.empty() ? std::string() : "hint." + std::string(extension);
        const int err = avformat_open_input(&format_, hint.c_str(), nullptr, nullptr);
        if (err < 0) return err;  // the context is freed on failure
        // Fills in codec parameters that only the first packets reveal (raw AAC, MP3).
        avformat_find_stream_info(format_, nullptr);
        return 0;
    }

    AVFormatContext* format() const { return format_; }

private:
    // The source stream buffers already: reads go straight to the descriptor.
    static int read_file(void* opaque, std::uint8_t* buf, int size) {
        const int fd = *static_cast<const int*>(opaque);
        for (;;) {
            const ssize_t got = ::read(fd, buf, static_cast<std::size_t>(size));
            if (got > 0) return static_cast<int>(got);
            if (got == 0) return AVERROR_EOF;
            if (errno != EINTR) return AVERROR(EIO);
        }
    }

    static std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
        const int fd = *static_cast<const int*>(opaque);
        if (whence & AVSEEK_SIZE) {
            const off_t here = ::lseek(fd, 0, SEEK_CUR);
            const off_t size = here < 0 ? here : ::lseek(fd, 0, SEEK_END);
            if (size < 0) return AVERROR(errno);
            ::lseek(fd, here, SEEK_SET);
            return size;
        }
        const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : at;
    }

    int fd_ = -1;
    // Lifted only after the destructor's body has closed everything FFmpeg holds.
    std::optional<AllocationBound> bound_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
};

struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;

// The track's length in sample frames, when the container states it.
std::optional<std::uint64_t> frame_count(const AVStream* st) {
    if (st->duration == AV_NOPTS_VALUE || st->duration < 0 || st->codecpar->sample_rate <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(av_rescale_q(st->duration, st->time_base, AVRational{1, st->codecpar->sample_rate}));
}

// Few codecs turn one byte into more than this many samples of one channel.
constexpr std::uint64_t max_samples_per_byte = 16;

// Room for the decoded samples before the first packet: the stated length, or a guess from
// the file size, with a tenth more, kept within [4096, 8,388,608] samples. A stated length
// is believed only as far as the file's bytes could carry it.
std::size_t expected_capacity(const AVStream* st, std::int64_t file_size) {
    std::uint64_t expected = 0;
    if (auto n = frame_count(st)) {
        expected = file_size > 0 ? std::min(*n, static_cast<std::uint64_t>(file_size) * max_samples_per_byte) : *n;
    } else if (file_size > 0) {
        const int bits = st->codecpar->bits_per_coded_sample;
        const std::uint64_t bytes = bits > 0 ? (static_cast<std::uint64_t>(bits) + 7) / 8 : 2;
        const std::uint64_t channels = std::max(st->codecpar->ch_layout.nb_channels, 1);
        expected = static_cast<std::uint64_t>(file_size) / (bytes * channels);
    }
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(expected + expected / 10, 4096, 8'388'608));
}

template <class T, class Convert>
void append_channel0(const AVFrame* frame, std::size_t channels, bool planar, ResultVector<float>& out,
                     Convert convert) {
    const auto* src = reinterpret_cast<const T*>(frame->extended_data[0]);
    const std::size_t stride = planar ? 1 : channels;
    const std::size_t n = static_cast<std::size_t>(frame->nb_samples);
    const std::size_t base = out.size();
    out.resize(base + n);
    for (std::size_t i = 0; i < n; ++i) out[base + i] = convert(src[i * stride]);
}

// Appends channel 0 of a decoded buffer, whatever its sample format.
Status append_frame(const AVFrame* frame, ResultVector<float>& out) {
    const int channels = frame->ch_layout.nb_channels;
    if (channels <= 0) return fail(ErrorKind::NoChannels);
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format);
    const auto ch = static_cast<std::size_t>(channels);
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            append_channel0<std::uint8_t>(frame, ch, planar, out,
                                          [](std::uint8_t v) { return static_cast<float>(v - 128) * 0x1p-7f; });
            break;
        case AV_SAMPLE_FMT_S16:
            append_channel0<std::int16_t>(frame, ch, planar, out,
                                          [](std::int16_t v) { return static_cast<float>(v) * 0x1p-15f; });
            break;
        case AV_SAMPLE_FMT_S32:
            append_channel0<std::int32_t>(frame, ch, planar, out,
                                          [](std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; });
            break;
        case AV_SAMPLE_FMT_S64:
            append_channel0<std::int64_t>(frame, ch, planar, out,
                                          [](std::int64_t v) { return static_cast<float>(v) * 0x1p-63f; });
            break;
        case AV_SAMPLE_FMT_FLT:
            append_channel0<float>(frame, ch, planar, out, [](float v) { return v; });
            break;
        case AV_SAMPLE_FMT_DBL:
            append_channel0<double>(frame, ch, planar, out, [](double v) { return static_cast<float>(v); });
            break;
        default:
            return fail(ErrorKind::Decoder, "decode: unknown sample format " + std::to_string(frame->format));
    }
    return {};
}

// Room for n more samples. Past the first reservation the result grows to the length that
// the samples so far project over the whole source, between two and four times its capacity:
// doubling at least keeps appending cheap and a long file from being copied over and over,
// quadrupling at most ties the reservation to samples actually decoded, never to a length
// the file merely states.
void make_room(ResultVector<float>& out, std::size_t n, AVIOContext* source) {
    if (out.size() + n <= out.capacity()) return;
    const std::int64_t read = avio_tell(source), size = avio_size(source);
    const double projected = read > 0 && size > 0 ? 1.1 * static_cast<double>(out.size()) * size / read : 0.0;
    const double capacity = static_cast<double>(out.capacity());
    const auto target = static_cast<std::size_t>(std::clamp(projected, 2 * capacity, 4 * capacity));
    out.reserve(std::max(out.size() + n, target));
}

// Moves every buffer the decoder has ready into `out`.
Status drain(AVCodecContext* codec, AVFrame* frame, AVIOContext* source, ResultVector<float>& out) {
    for (;;) {
        const int err = avcodec_receive_frame(codec, frame);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
        if (err < 0) return fail(ErrorKind::Decoder, "decode: " + av_text(err));
        make_room(out, static_cast<std::size_t>(std::max(frame->nb_samples, 0)), source);
        auto appended = append_frame(frame, out);
        av_frame_unref(frame);
        if (!appended) return appended;
    }
}

Result<CodecPtr> open_decoder(const AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return fail(ErrorKind::NoFormat, "codecs: " + av_text(AVERROR_DECODER_NOT_FOUND));
    CodecPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw std::bad_alloc();
    int err = avcodec_parameters_to_context(ctx.get(), st->codecpar);
    if (err >= 0) err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0) return fail(ErrorKind::NoFormat, "codecs: " + av_text(err));
    return ctx;
}

Result<ResultVector<float>> decode_track(AVFormatContext* format, const AVStream* st, AVCodecContext* codec) {
    ResultVector<float> out;
    out.reserve(expected_capacity(st, avio_size(format->pb)));
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame) throw std::bad_alloc();
    for (;;) {
        const int err = av_read_frame(format, packet.get());
        if (err == AVERROR_EOF) break;
        if (err < 0) return fail(ErrorKind::Decoder, "next_packet: " + av_text(err));
        // Other tracks' packets would be garbage to this track's decoder.
        const bool ours = packet->stream_index == st->index;
        const int sent = ours ? avcodec_send_packet(codec, packet.get()) : 0;
        av_packet_unref(packet.get());
        if (sent < 0) return fail(ErrorKind::Decoder, "decode: " + av_text(sent));
        if (auto r = drain(codec, frame.get(), format->pb, out); !r) return fail(r.error());
    }
    // Codecs with look-ahead still hold the stream's last samples.
    if (const int err = avcodec_send_packet(codec, nullptr); err < 0 && err != AVERROR_EOF)
        return fail(ErrorKind::Decoder, "decode: " + av_text(err));
    if (auto r = drain(codec, frame.get(), format->pb, out); !r) return fail(r.error());
    if (out.empty()) return fail(ErrorKind::NoPackets);
    return out;
}

std::uint32_t channel_count(const AVCodecParameters* par) {
    if (par->ch_layout.nb_channels > 0) return static_cast<std::uint32_t>(par->ch_layout.nb_channels);
    // A raw AAC stream names its layout only in the audio specific configuration.
    if (par->codec_id == AV_CODEC_ID_AAC && par->extradata_size >= 2) return (par->extradata[1] >> 3) & 0x0F;
    return 0;
}

}  // namespace

Result<RawAudio> decode_audio(const std::string& path, std::string_view extension) {
    silence_ffmpeg();
    Demuxer demuxer;
    if (auto r = demuxer.open_file(path); !r) return fail(r.error());
    if (const int err = demuxer.probe(extension); err < 0) return fail(ErrorKind::NoFormat, "probe: " + av_text(err));
    AVFormatContext* format = demuxer.format();
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return fail(ErrorKind::NoTrack);
    const AVStream* st = format->streams[index];
    auto codec = open_decoder(st);
    if (!codec) return fail(codec.error());
    if (st->codecpar->sample_rate <= 0) return fail(ErrorKind::NoSampleRate);
    auto samples = decode_track(format, st, codec->get());
    if (!samples) return fail(samples.error());
    return RawAudio{std::move(*samples), static_cast<std::uint32_t>(st->codecpar->sample_rate)};
}

Result<AudioInfo> decoder_info(const std::string& path, std::string_view extension) {
    silence_ffmpeg();
    auto demuxer = std::make_unique<Demuxer>();
    if (auto r = demuxer->open_file(path); !r) return fail(r.error());
    if (demuxer->probe(extension) < 0) {
        // The extension may lie about the content: try again and let the content decide.
        demuxer = std::make_unique<Demuxer>();
        if (auto r = demuxer->open_file(path); !r) return fail(r.error());
        if (const int err = demuxer->probe({}); err < 0) return fail(ErrorKind::Decoder, av_text(err));
    }
    const AVFormatContext* format = demuxer->format();
    const AVStream* st = nullptr;
    for (unsigned i = 0; i < format->nb_streams && !st; ++i) {
        const AVCodecParameters* par = format->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) st = format->streams[i];
    }
    if (!st) return fail(ErrorKind::NoTrack);
    const int rate = st->codecpar->sample_rate;
    if (rate <= 0) return fail(ErrorKind::NoSampleRate);
    const std::uint32_t channels = channel_count(st->codecpar);
    if (channels == 0) return fail(ErrorKind::NoChannels);
    const auto frames = frame_count(st);
    if (!frames) return fail(ErrorKind::NoPackets);
    return make_audio_info(*frames, static_cast<std::uint32_t>(rate), channels);
}

}  // namespace dz
