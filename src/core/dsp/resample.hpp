#pragma once
// Sample-rate conversion of mono float32 signals through libsoxr: one-shot conversion of a
// whole signal, and a streaming resampler that keeps libsoxr's filter state between chunks.
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/result_buffer.hpp"
#include "base/strided.hpp"
#include "base/enums.hpp"

struct soxr;  // libsoxr's opaque resampler (soxr_t is a pointer to it)

namespace dz {

struct SoxrDeleter {
    void operator()(soxr* handle) const;
};
using SoxrHandle = std::unique_ptr<soxr, SoxrDeleter>;

// One-channel float32 resampler for the mode's quality recipe. Every creation in the
// process runs under one mutex; processing needs no lock.
Result<SoxrHandle> create_resampler(std::uint64_t orig_sr, std::uint64_t target_sr, ResampleMode mode);

// Converts the whole signal and its flush. Equal rates give a copy of the input (any
// stride); otherwise the input must be contiguous or a single sample.
Result<ResultVector<float>> resample(Strided<float> input, std::uint64_t orig_sr, std::uint64_t target_sr,
                                    ResampleMode mode);

// Chunk-by-chunk conversion with one libsoxr resampler for the whole stream. Bound to the
// thread that created it: a call from any other thread is an internal failure.
class StreamingResampler {
public:
    static constexpr std::uint64_t default_flush_buffer = 4096;

    static Result<StreamingResampler> create(std::uint64_t orig_sr, std::uint64_t target_sr, ResampleMode mode,
                                             std::optional<std::uint64_t> buffer_size);

    // Output available for this chunk; what libsoxr keeps back stays inside it.
    Result<ResultVector<float>> process(Strided<float> input);
    // One libsoxr call into `buffer_size` slots (made in blocks when the counts exceed what
    // libsoxr handles in one); the result holds the samples written.
    Result<ResultVector<float>> process_into_buffer(Strided<float> input, std::uint64_t buffer_size);
    // Drains what libsoxr still holds at the end of the stream. Input given afterwards
    // starts a new stream.
    Result<std::vector<float>> flush();

    // ceil(input_size x ratio), saturated; libsoxr's delay not included.
    std::uint64_t estimate_output_size(std::uint64_t input_size) const;

    std::uint64_t orig_sr() const;
    std::uint64_t target_sr() const;
    double ratio() const;
    ResampleMode mode() const;
    // libsoxr's current delay in output samples, truncated, never negative.
    std::uint64_t delay() const;

private:
    StreamingResampler(SoxrHandle handle, std::uint64_t orig_sr, std::uint64_t target_sr, ResampleMode mode,
                       std::uint64_t buffer_size);
    void require_owner_thread() const;
    Status reopen_if_flushed();

    SoxrHandle handle_;
    std::uint64_t orig_sr_;
    std::uint64_t target_sr_;
    double ratio_;
    std::uint64_t buffer_size_;
    ResampleMode mode_;
    std::thread::id owner_;
    bool flushed_ = false;
};

}  // namespace dz
