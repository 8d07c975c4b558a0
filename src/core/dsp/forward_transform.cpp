#include "dsp/forward_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/sizes.hpp"

namespace dz {
namespace {

constexpr const char* state_lock_text = "Failed to acquire state write lock";

// Adds the squares of x[0 .. n) to `sum` in ascending order.
float add_squares(float sum, const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sum += x[i] * x[i];
    return sum;
}

// out[i] = w[i] x[i]: the analysis window applied while the frame is assembled. Built for
// AVX2 too where the CPU has it: products element by element, the same bits at any width.
__attribute__((target_clones("avx2", "default")))
void copy_windowed(float* out, const float* x, const float* w, std::size_t n) {
    if (!w) {
        std::memcpy(out, x, n * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = w[i] * x[i];
}

}  // namespace

ForwardTransform::ForwardTransform(ResolvedForwardConfig config, RealFft fft)
    : config_(std::move(config)), fft_(fft) {
    const std::size_t n = config_.input.length;
    state_ = std::make_unique<Guarded<State>>(
        State{fftw_real_array(n), fftw_complex_array(n / 2 + 1), std::vector<float>(n, 0.0f), 0});
}

Result<ForwardTransform> ForwardTransform::create(const ForwardConfig& config) {
    auto resolved = resolve_forward(config);
    if (!resolved) return fail(resolved.error());
    auto fft = RealFft::create(config.length);
    if (!fft) return fail(fft.error());
    return ForwardTransform(std::move(*resolved), *fft);
}

std::size_t ForwardTransform::frames(std::size_t samples) const {
    const std::size_t h = hop();
    return samples / h + (samples % h != 0);
}

// Fills the FFT input with the frame for counter a (oldest sample first) and applies the
// analysis window; returns the frame's mean square when asked, before windowing.
float ForwardTransform::load_frame(State& s, Strided<float> frame, bool want_energy) const {
    const std::size_t n = config_.input.length, h = hop();
    const float* w = config_.window ? config_.window->data() : nullptr;
    float* in = s.fft_in.get();
    if (config_.overlap_type == OverlapType::Ola) {
        frame.copy_to(in);
        std::fill(in + h, in + n, 0.0f);
        const float energy = want_energy ? add_squares(0.0f, in, h) / static_cast<float>(h) : 0.0f;
        if (w) copy_windowed(in, in, w, h);
        return energy;
    }
    // The newest H samples go to positions aH .. aH + H - 1; the frame starts right after
    // and wraps round: history[start .. N) then history[0 .. start).
    float* history = s.history.data();
    frame.copy_to(history + s.counter * h);
    const std::size_t start = config_.overlap_index(s.counter, 0), older = n - start;
    float energy = 0.0f;
    if (want_energy) energy = add_squares(add_squares(0.0f, history + start, older), history, start) / static_cast<float>(n);
    copy_windowed(in, history + start, w, older);
    copy_windowed(in + older, history, w ? w + older : nullptr, start);
    return energy;
}

// Y[i] = (j m Wf[i]) X[i] + (m Wf[i+1]) X[i+1] for i < H, in place in ascending order so
// X[i+1] is read before it is replaced; cosine-only output drops the imaginary part.
void ForwardTransform::tdac_twiddle(std::complex<float>* x) const {
    const std::size_t n = config_.input.length, h = hop();
    const auto& wf = *config_.tdac_window;
    const float m = std::sqrt(1.0f / static_cast<float>(n));
    const bool cosine_only = config_.overlap_type == OverlapType::TdacCo;
    for (std::size_t i = 0; i < h; ++i) {
        const float ar = -m * wf[i].imag(), ai = m * wf[i].real();
        const float br = m * wf[i + 1].real(), bi = m * wf[i + 1].imag();
        const float x0r = x[i].real(), x0i = x[i].imag();
        const float x1r = x[i + 1].real(), x1i = x[i + 1].imag();
        const float re = (br * x1r - bi * x1i) + (ar * x0r - ai * x0i);
        const float im = (bi * x1r + br * x1i) + (ai * x0r + ar * x0i);
        x[i] = {re, cosine_only ? 0.0f : im};
    }
}

// Validation admits bins up to N - 1, but a real FFT has only N/2 + 1 of them.
Status ForwardTransform::check_bins() const {
    const std::size_t n = config_.input.length, b1 = config_.input.bin_end;
    if (b1 > n / 2)
        return fail(Error::computation("bin_end " + std::to_string(b1) + " is beyond the last spectrum bin " +
                                       std::to_string(n / 2) + " of a length-" + std::to_string(n) + " transform"));
    return {};
}

Result<float> ForwardTransform::run_frame(Strided<float> frame, std::span<std::complex<float>> out,
                                          bool want_energy) const {
    if (frame.size() != hop()) return fail(ErrorKind::InvalidLength);
    if (out.size() != bins()) throw InternalFailure("forward transform output span does not hold bins values");
    if (auto ok = check_bins(); !ok) return fail(ok.error());
    return run_checked_frame(frame, out.data(), want_energy);
}

// One frame of hop() samples into bins() values at `out`, the bin range already checked.
Result<float> ForwardTransform::run_checked_frame(Strided<float> frame, std::complex<float>* out,
                                                  bool want_energy) const {
    return state_->write([&](State& s) -> Result<float> { return step(s, frame, out, want_energy); },
                         state_lock_text);
}

// The frame itself, under the state lock the caller holds.
float ForwardTransform::step(State& s, Strided<float> frame, std::complex<float>* out, bool want_energy) const {
    const std::size_t b0 = config_.input.bin_start, b1 = config_.input.bin_end;
    // The whole spectrum can go straight to an output row with the plan's alignment. No TDAC
    // transform takes this path: their validated bin range ends at N/2 - 1, one short of the
    // whole spectrum, so the twiddle below is never skipped.
    const bool direct = b0 == 0 && b1 == config_.input.length / 2 && fftw_aligned(out);
    const float energy = load_frame(s, frame, want_energy);
    if (direct) {
        fft_.execute(s.fft_in.get(), out);
    } else {
        fft_.execute(s.fft_in.get(), s.fft_out.get());
        if (config_.tdac_window) tdac_twiddle(s.fft_out.get());
        std::copy(s.fft_out.get() + b0, s.fft_out.get() + b1 + 1, out);
    }
    s.counter = (s.counter + 1) % config_.num_overlap;
    return energy;
}

Status ForwardTransform::execute(Strided<float> frame, std::span<std::complex<float>> out) const {
    auto r = run_frame(frame, out, false);
    if (!r) return fail(r.error());
    return {};
}

Result<float> ForwardTransform::execute_with_energy(Strided<float> frame, std::span<std::complex<float>> out) const {
    return run_frame(frame, out, true);
}

// Frames come straight from the caller's signal; only a last partial frame is copied, to
// be zero-padded to H samples.
Result<SpectraWithEnergy> ForwardTransform::run_all(Strided<float> signal, bool want_energy) const {
    const std::size_t h = hop(), nb = bins(), count = frames(signal.size()), whole = signal.size() / h;
    SpectraWithEnergy result;
    result.spectra.resize(checked_count<std::complex<float>>(count, nb));
    if (want_energy) result.energy.resize(count);
    if (count == 0) return result;
    if (auto ok = check_bins(); !ok) return fail(ok.error());

    std::vector<float> last(whole < count ? h : 0, 0.0f);
    if (whole < count) signal.subview(whole * h, signal.size() - whole * h).copy_to(last.data());

    // One lock for the whole signal, not one per frame.
    auto ran = state_->write(
        [&](State& s) -> Status {
            for (std::size_t f = 0; f < count; ++f) {
                const Strided<float> frame =
                    f < whole ? signal.subview(f * h, h) : Strided<float>(std::span<const float>(last));
                const float e = step(s, frame, result.spectra.data() + f * nb, want_energy);
                if (want_energy) result.energy[f] = e;
            }
            return {};
        },
        state_lock_text);
    if (!ran) return fail(ran.error());
    return result;
}

Result<ResultVector<std::complex<float>>> ForwardTransform::execute_all(Strided<float> signal) const {
    auto r = run_all(signal, false);
    if (!r) return fail(r.error());
    return std::move(r->spectra);
}

Result<SpectraWithEnergy> ForwardTransform::execute_all_with_energy(Strided<float> signal) const {
    return run_all(signal, true);
}

Status ForwardTransform::reset() const {
    const std::size_t n = config_.input.length;
    return state_->write(
        [&](State& s) -> Status {
            std::fill(s.history.begin(), s.history.end(), 0.0f);
            std::fill(s.fft_in.get(), s.fft_in.get() + n, 0.0f);
            std::fill(s.fft_out.get(), s.fft_out.get() + n / 2 + 1, std::complex<float>{});
            s.counter = 0;
            return {};
        },
        state_lock_text);
}

}  // namespace dz
