#include "dsp/resample.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <string>

namespace dz {

namespace {

// libsoxr copies every offered sample into its own FIFO before filtering; offering the
// input in bounded blocks keeps that FIFO small and in cache. The output is the same
// sample for sample as offering everything at once.
constexpr std::size_t max_input_block = 65536;
// libsoxr 0.1.3 takes counts as size_t but computes with them as int inside: an output room
// of 2^31 samples or more turns negative there and it copies past its buffers. Each call is
// offered at most this much room; the rest of a larger output comes in the next calls. A
// bounded room also bounds libsoxr's own output FIFO, which fills up to the room offered.
constexpr std::size_t max_output_block = std::size_t{1} << 20;
constexpr std::size_t output_margin = 32;
constexpr std::size_t drain_scratch = 256;
// libsoxr 0.1.3 hangs or crashes when upsampling by about 2^19 or more, and its cost of
// downsampling grows with the factor (seconds per million input samples beyond 2^16). No
// pair of audio rates comes near this bound.
constexpr double max_rate_factor = 65536.0;

std::mutex creation_mutex;

unsigned long recipe(ResampleMode mode) {
    switch (mode) {
        case ResampleMode::SoxrVhq: return SOXR_VHQ;
        case ResampleMode::SoxrHq: return SOXR_HQ;
        case ResampleMode::SoxrMq: return SOXR_MQ;
        case ResampleMode::SoxrLq: return SOXR_LQ;
    }
    return SOXR_HQ;
}

std::unexpected<Error> resample_error(std::string msg) { return fail(ErrorKind::Resample, std::move(msg)); }

std::unexpected<Error> soxr_failure(ResamplerErrorKind kind, const char* text, const char* operation) {
    return resample_error("soxr error: " + ResamplerError{kind, text, operation}.display());
}

std::unexpected<Error> process_failure(const char* text) {
    return soxr_failure(ResamplerErrorKind::ProcessError, text, "Soxr::process");
}

Status check_rates(std::uint64_t orig_sr, std::uint64_t target_sr) {
    if (orig_sr == 0 || target_sr == 0) return resample_error("Sample rates must be greater than 0");
    return {};
}

Status check_slice(const Strided<float>& input) {
    if (!input.contiguous()) return resample_error("Failed to get input data as a slice");
    return {};
}

// Non-negative double to a count, saturating instead of overflowing.
std::size_t saturating_count(double x) {
    constexpr double limit = 18446744073709551616.0;  // 2^64
    if (!(x > 0.0)) return 0;
    if (x >= limit) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(x);
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::size_t delay_samples(soxr* handle) { return saturating_count(soxr_delay(handle)); }

// One soxr_process call with both counts within the blocks libsoxr's int arithmetic holds.
// Neither bound changes the samples: libsoxr's output does not depend on how input and
// output are split between calls.
soxr_error_t process_block(soxr* handle, const float* in, std::size_t ilen, std::size_t* idone, float* out,
                           std::size_t olen, std::size_t* odone) {
    return soxr_process(handle, in, std::min(ilen, max_input_block), idone, out, std::min(olen, max_output_block),
                        odone);
}

// Expected output of `length` input samples plus what libsoxr already holds, with a margin,
// so the process loop normally never grows its vector.
std::size_t initial_output_size(soxr* handle, std::size_t length, double ratio) {
    const std::size_t expected = saturating_count(std::ceil(static_cast<double>(length) * ratio));
    return saturating_add(saturating_add(expected, delay_samples(handle)), output_margin);
}

// Equal rates: the input as it is, from any stride.
ResultVector<float> copy_of(const Strided<float>& input) {
    ResultVector<float> out(input.size());
    input.copy_to(out.data());
    return out;
}

// Past the reserved capacity the output grows geometrically.
void grow(ResultVector<float>& out) {
    const std::size_t room = out.capacity() - out.size();
    out.resize(out.size() + (room > 0 ? room : std::max<std::size_t>(256, out.size() / 2)));
}

// Feeds all of `input` to libsoxr, writing from the front of `out` and growing it when
// full; returns the number of samples written. Output libsoxr keeps back stays inside it.
Result<std::size_t> feed(soxr* handle, std::span<const float> input, ResultVector<float>& out) {
    std::size_t consumed = 0, produced = 0;
    for (;;) {
        if (produced == out.size()) grow(out);
        std::size_t idone = 0, odone = 0;
        if (soxr_error_t e = process_block(handle, input.data() + consumed, input.size() - consumed, &idone,
                                           out.data() + produced, out.size() - produced, &odone))
            return process_failure(e);
        if (idone == 0 && odone == 0) grow(out);
        consumed += idone;
        produced += odone;
        if (consumed == input.size()) return produced;
    }
}

// Signals the end of input and appends everything libsoxr still holds to `out`.
template <class Vector>
Status drain(soxr* handle, Vector& out, std::span<float> scratch) {
    for (;;) {
        std::size_t odone = 0;
        if (soxr_error_t e = process_block(handle, nullptr, 0, nullptr, scratch.data(), scratch.size(), &odone))
            return process_failure(e);
        if (odone == 0) return {};
        out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(odone));
    }
}

// Output of one chunk, without flushing.
Result<ResultVector<float>> convert(soxr* handle, std::span<const float> input, double ratio) {
    ResultVector<float> out;
    out.reserve(initial_output_size(handle, input.size(), ratio));
    auto produced = feed(handle, input, out);
    if (!produced) return fail(produced.error());
    out.resize(*produced);
    return out;
}

double rate_ratio(std::uint64_t orig_sr, std::uint64_t target_sr) {
    return static_cast<double>(target_sr) / static_cast<double>(orig_sr);
}

}  // namespace

void SoxrDeleter::operator()(soxr* handle) const { soxr_delete(handle); }

Result<SoxrHandle> create_resampler(std::uint64_t orig_sr, std::uint64_t target_sr, ResampleMode mode) {
    const double ratio = rate_ratio(orig_sr, target_sr);
    if (!(ratio <= max_rate_factor && ratio >= 1.0 / max_rate_factor))
        return soxr_failure(ResamplerErrorKind::CreateError, "rates must be within a factor of 65536 of each other",
                            "Soxr::create");
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(recipe(mode), 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    SoxrHandle handle;
    {
        std::lock_guard lock(creation_mutex);
        handle.reset(soxr_create(static_cast<double>(orig_sr), static_cast<double>(target_sr), 1, &error, &io,
                                 &quality, &runtime));
    }
    if (error || !handle)
        return soxr_failure(ResamplerErrorKind::CreateError, error ? error : "no resampler returned", "Soxr::create");
    return handle;
}

Result<ResultVector<float>> resample(Strided<float> input, std::uint64_t orig_sr, std::uint64_t target_sr,
                                    ResampleMode mode) {
    if (auto ok = check_rates(orig_sr, target_sr); !ok) return fail(ok.error());
    if (input.empty()) return resample_error("Input array cannot be empty");
    if (orig_sr == target_sr) return copy_of(input);

    auto handle = create_resampler(orig_sr, target_sr, mode);
    if (!handle) return fail(handle.error());
    if (auto ok = check_slice(input); !ok) return fail(ok.error());

    auto out = convert(handle->get(), input.span(), rate_ratio(orig_sr, target_sr));
    if (!out) return out;
    float scratch[drain_scratch];
    if (auto ok = drain(handle->get(), *out, scratch); !ok) return fail(ok.error());
    return out;
}

Result<StreamingResampler> StreamingResampler::create(std::uint64_t orig_sr, std::uint64_t target_sr,
                                                      ResampleMode mode, std::optional<std::uint64_t> buffer_size) {
    if (auto ok = check_rates(orig_sr, target_sr); !ok) return fail(ok.error());
    const std::uint64_t size = buffer_size.value_or(default_flush_buffer);
    if (size == 0) return resample_error("Buffer size must be greater than 0");
    auto handle = create_resampler(orig_sr, target_sr, mode);
    if (!handle) return fail(handle.error());
    return StreamingResampler(std::move(*handle), orig_sr, target_sr, mode, size);
}

StreamingResampler::StreamingResampler(SoxrHandle handle, std::uint64_t orig_sr, std::uint64_t target_sr,
                                       ResampleMode mode, std::uint64_t buffer_size)
    : handle_(std::move(handle)),
      orig_sr_(orig_sr),
      target_sr_(target_sr),
      ratio_(rate_ratio(orig_sr, target_sr)),
      buffer_size_(buffer_size),
      mode_(mode),
      owner_(std::this_thread::get_id()) {}

void StreamingResampler::require_owner_thread() const {
    if (std::this_thread::get_id() != owner_)
        throw InternalFailure("StreamingResampler used from a thread other than the one that created it");
}

// libsoxr 0.1.3 crashes when given input after it was told the input ended, so input
// after a flush starts a new stream from a cleared resampler.
Status StreamingResampler::reopen_if_flushed() {
    if (!flushed_) return {};
    soxr_error_t error;
    {
        // Clearing redesigns the filters, as creation does.
        std::lock_guard lock(creation_mutex);
        error = soxr_clear(handle_.get());
    }
    if (error) return soxr_failure(ResamplerErrorKind::ChangeError, error, "Soxr::clear");
    flushed_ = false;
    return {};
}

Result<ResultVector<float>> StreamingResampler::process(Strided<float> input) {
    require_owner_thread();
    if (input.empty()) return ResultVector<float>{};
    if (orig_sr_ == target_sr_) return copy_of(input);
    if (auto ok = check_slice(input); !ok) return fail(ok.error());
    if (auto ok = reopen_if_flushed(); !ok) return fail(ok.error());
    return convert(handle_.get(), input.span(), ratio_);
}

Result<ResultVector<float>> StreamingResampler::process_into_buffer(Strided<float> input,
                                                                    std::uint64_t buffer_size) {
    require_owner_thread();
    if (input.empty()) return ResultVector<float>{};
    if (auto ok = check_slice(input); !ok) return fail(ok.error());
    if (auto ok = reopen_if_flushed(); !ok) return fail(ok.error());
    // Slots past the count returned are never read, so they need no clearing.
    ResultVector<float> out(buffer_size);
    // libsoxr dereferences the output pointer even when it has no room, so an empty
    // buffer still needs a valid address.
    float no_room;
    float* const dest = out.empty() ? &no_room : out.data();
    // One call in effect, made in blocks: the input that a single call into this room takes
    // (libsoxr takes no more than the room can carry at its rate ratio), then output until
    // the buffer is full or libsoxr has nothing more for it.
    const double io_ratio = static_cast<double>(orig_sr_) / static_cast<double>(target_sr_);
    const std::span<const float> taken = input.span().first(
        std::min(input.size(), saturating_count(std::ceil(static_cast<double>(out.size()) * io_ratio))));
    std::size_t consumed = 0, produced = 0;
    for (;;) {
        const std::size_t room = out.size() - produced;
        std::size_t idone = 0, odone = 0;
        if (soxr_error_t e = process_block(handle_.get(), taken.data() + consumed, taken.size() - consumed, &idone,
                                           dest + produced, room, &odone))
            return process_failure(e);
        consumed += idone;
        produced += odone;
        const bool all_out = produced == out.size() || odone < std::min(room, max_output_block);
        if ((idone == 0 && odone == 0) || (consumed == taken.size() && all_out)) break;
    }
    out.resize(produced);
    return out;
}

Result<std::vector<float>> StreamingResampler::flush() {
    require_owner_thread();
    // Only the slots libsoxr writes are read back.
    ResultVector<float> scratch(buffer_size_);
    std::vector<float> out;
    out.reserve(delay_samples(handle_.get()));
    flushed_ = true;
    if (auto ok = drain(handle_.get(), out, scratch); !ok) return fail(ok.error());
    return out;
}

std::uint64_t StreamingResampler::estimate_output_size(std::uint64_t input_size) const {
    require_owner_thread();
    return saturating_count(std::ceil(static_cast<double>(input_size) * ratio_));
}

std::uint64_t StreamingResampler::orig_sr() const {
    require_owner_thread();
    return orig_sr_;
}

std::uint64_t StreamingResampler::target_sr() const {
    require_owner_thread();
    return target_sr_;
}

double StreamingResampler::ratio() const {
    require_owner_thread();
    return ratio_;
}

ResampleMode StreamingResampler::mode() const {
    require_owner_thread();
    return mode_;
}

std::uint64_t StreamingResampler::delay() const {
    require_owner_thread();
    return delay_samples(handle_.get());
}

}  // namespace dz
