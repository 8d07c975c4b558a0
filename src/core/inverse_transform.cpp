/*
 * Turns spectra back into time samples frame by frame, each frame giving hop() samples by
 * overlap-add, or by overlap-save, which keeps no memory. The spectrum, time and overlap-memory
 * buffers live in one State behind a write lock, so a const InverseTransform can carry overlap
 * from call to call. run_frame places the configured bin range into the spectrum, synthesise
 * transforms, scales and windows it and carries the tail on, and run_all feeds every row followed
 * by silent flush frames. reset() clears the buffers between unrelated signals.
 */
#include "inverse_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "sizes.hpp"

namespace dz {
namespace {

constexpr const char* state_lock_text = "Failed to acquire state write lock";
constexpr float inv_two_sqrt2 = 0.35355338f;

float mean_square(std::span<const float> x) {
    float sum = 0.0f;
    for (float v : x) sum += v * v;
    return sum / static_cast<float>(x.size());
}

}  // namespace

InverseTransform::InverseTransform(ResolvedInverseConfig config, InverseRealFft fft)
    : config_(std::move(config)), fft_(fft) {
    // The spectrum holds N/2 + 1 bins, all that a real inverse FFT reads; time and memory hold N
    // samples, and memory starts silent.
    const std::size_t n = config_.input.length;
    state_ = std::make_unique<Guarded<State>>(
        State{fftw_complex_array(n / 2 + 1), fftw_real_array(n), std::vector<float>(n, 0.0f)});
}

Result<InverseTransform> InverseTransform::create(const InverseConfig& config) {
    auto resolved = resolve_inverse(config);
    if (!resolved) return fail(resolved.error());
    auto fft = InverseRealFft::create(config.length);
    if (!fft) return fail(fft.error());
    return InverseTransform(std::move(*resolved), *fft);
}

std::size_t InverseTransform::flush_frames() const {
    // The silent frames needed to push out the overlap still held after the last row: with N =
    // 1024 and hop 256, (1024 - 256) / 256 = 3.
    return config_.padding_needed ? (config_.input.length - hop()) / hop() : 0;
}

// Undoes the forward TDAC twiddles (l = 2 for the cosine-only form, whose imaginary parts
// were dropped). Descending order keeps X[m - 1] the input value when it is read.
void InverseTransform::tdac_untwiddle(std::complex<float>* x) const {
    const std::size_t half = config_.input.length / 2;
    const auto& wi = *config_.tdac_window;
    const bool cosine_only = config_.overlap_type == OverlapType::TdacCo;
    const float l = cosine_only ? 2.0f : 1.0f;

    const auto& top = x[half - 1];
    const float h = cosine_only ? top.real() : top.real() + top.imag();
    x[half] = {-inv_two_sqrt2 * l * h, 0.0f};
    for (std::size_t m = half - 1; m >= 1; --m) {
        const float t = x[m - 1].real() + x[m].imag();
        const float v = x[m - 1].imag() - x[m].real();
        const float ur = l * wi[m - 1].real(), ui = l * wi[m - 1].imag();
        x[m] = {t * ur - v * ui, t * ui + v * ur};
    }
    // x[0] is read as the loop's last x[m - 1] but never written by it, so it still holds the
    // input value here.
    const float g = cosine_only ? x[0].real() : x[0].real() + x[0].imag();
    x[0] = {l * inv_two_sqrt2 * g, 0.0f};
}

// From the filled spectrum buffer to H output samples, moving the overlap memory on.
void InverseTransform::synthesise(State& s, std::span<float> out) const {
    const std::size_t n = config_.input.length, h = hop();
    std::complex<float>* x = s.spectrum.get();
    float* t = s.time.get();

    if (config_.tdac_window) {
        tdac_untwiddle(x);
        fft_.execute(x, t);
        // sqrt(N) / N is 1 / sqrt(N): for N = 1024 that is 32 / 1024 = 1/32.
        const float v = std::sqrt(static_cast<float>(n)) / static_cast<float>(n);
        for (std::size_t i = 0; i < n; ++i) t[i] = t[i] * v + s.memory[i];
    } else {
        // The DC bin of a real signal has no imaginary part.
        x[0].imag(0.0f);
        fft_.execute(x, t);
        const float inv_n = 1.0f / static_cast<float>(n);
        const float* w = config_.window->data();
        if (config_.overlap_type == OverlapType::Ols) {
            // Overlap-save keeps only the last H samples of the windowed frame: with N = 1024 and
            // H = 256, samples 768 to 1023 become out[0] to out[255].
            for (std::size_t i = n - h; i < n; ++i) out[i - (n - h)] = w[i] * t[i] * inv_n;
            return;
        }
        for (std::size_t i = 0; i < n; ++i) t[i] = w[i] * t[i] * inv_n + s.memory[i];
    }
    // The first H summed samples are complete; the other N - H carry into memory for the next
    // frame.
    std::copy(t, t + h, out.begin());
    std::memcpy(s.memory.data(), t + h, (n - h) * sizeof(float));
}

Result<float> InverseTransform::run_frame(Strided<std::complex<float>> spectrum, std::span<float> out,
                                          bool want_energy) const {
    // A wrong bin count is bad input and fails; an output span of the wrong size can only come
    // from this class, so it throws.
    if (spectrum.size() != bins()) return fail(ErrorKind::InvalidLength);
    if (out.size() != hop()) throw InternalFailure("inverse transform output span does not hold hop samples");
    const std::size_t n = config_.input.length;
    const std::size_t b0 = config_.input.bin_start, b1 = config_.input.bin_end;
    // Validation admits bins up to N - 1, but a real inverse FFT takes only N/2 + 1.
    if (b1 > n / 2)
        return fail(Error::computation("bin_end " + std::to_string(b1) + " is beyond the last spectrum bin " +
                                       std::to_string(n / 2) + " of a length-" + std::to_string(n) + " transform"));

    return state_->write(
        [&](State& s) -> Result<float> {
            std::complex<float>* x = s.spectrum.get();
            // The whole half spectrum is cleared first, so bins outside the configured range stay
            // zero.
            std::fill(x, x + n / 2 + 1, std::complex<float>{});
            spectrum.copy_to(x + b0);
            // For even N the Nyquist bin, like DC, is real.
            if (n % 2 == 0) x[n / 2].imag(0.0f);
            synthesise(s, out);
            return want_energy ? mean_square(out) : 0.0f;
        },
        state_lock_text);
}

Status InverseTransform::execute(Strided<std::complex<float>> spectrum, std::span<float> out) const {
    auto r = run_frame(spectrum, out, false);
    if (!r) return fail(r.error());
    return {};
}

Result<float> InverseTransform::execute_with_energy(Strided<std::complex<float>> spectrum, std::span<float> out) const {
    return run_frame(spectrum, out, true);
}

Result<SamplesWithEnergy> InverseTransform::run_all(Strided2<std::complex<float>> spectra, bool want_energy) const {
    const std::size_t h = hop(), rows = spectra.rows(), extra = flush_frames();
    // With trim, as many leading frames as flush frames are dropped: for 10 rows and 3 flush
    // frames, 13 frames run and 10 are kept.
    const std::size_t dropped = config_.trim ? extra : 0;
    const std::size_t total = rows + extra, kept = total - dropped;

    SamplesWithEnergy result;
    // Zero-stride spectra can hold enough rows for kept x h to pass 2^64.
    result.samples.resize(checked_count<float>(kept, h));
    if (want_energy) result.energy.resize(kept);
    const std::vector<std::complex<float>> silence(bins());
    // Dropped frames still run, to advance the overlap memory; their output lands in this scratch
    // span.
    std::vector<float> discard(dropped ? h : 0);

    for (std::size_t f = 0; f < total; ++f) {
        // Rows past the input are silence, which drains the overlap memory.
        const auto spectrum = f < rows ? spectra.row(f) : Strided<std::complex<float>>(std::span(silence));
        const bool keep = f >= dropped;
        const auto out = keep ? std::span(result.samples).subspan((f - dropped) * h, h) : std::span(discard);
        auto e = run_frame(spectrum, out, want_energy && keep);
        if (!e) return fail(e.error());
        if (want_energy && keep) result.energy[f - dropped] = *e;
    }
    return result;
}

Result<std::vector<float>> InverseTransform::execute_all(Strided2<std::complex<float>> spectra) const {
    auto r = run_all(spectra, false);
    if (!r) return fail(r.error());
    return std::move(r->samples);
}

Result<SamplesWithEnergy> InverseTransform::execute_all_with_energy(Strided2<std::complex<float>> spectra) const {
    return run_all(spectra, true);
}

Status InverseTransform::reset() const {
    const std::size_t n = config_.input.length;
    return state_->write(
        [&](State& s) -> Status {
            std::fill(s.memory.begin(), s.memory.end(), 0.0f);
            std::fill(s.spectrum.get(), s.spectrum.get() + n / 2 + 1, std::complex<float>{});
            // All three buffers are cleared, so the next frame starts as if none had come before.
            std::fill(s.time.get(), s.time.get() + n, 0.0f);
            return {};
        },
        state_lock_text);
}

}  // namespace dz
