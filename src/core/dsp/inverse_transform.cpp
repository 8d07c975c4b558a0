#include "dsp/inverse_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/sizes.hpp"

namespace dz {
namespace {

constexpr const char* state_lock_text = "Failed to acquire state write lock";
constexpr float inv_two_sqrt2 = 0.35355338f;
constexpr std::size_t prefetch_distance = 1;  // rows
// Spectra made a block at a time: a block stays in the core's cache between its making
// and its synthesis.
constexpr std::size_t block_bytes = std::size_t{128} << 10;

float mean_square(std::span<const float> x) {
    float sum = 0.0f;
    for (float v : x) sum += v * v;
    return sum / static_cast<float>(x.size());
}

}  // namespace

InverseTransform::InverseTransform(ResolvedInverseConfig config, InverseRealFft fft)
    : config_(std::move(config)), fft_(fft) {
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
    const float g = cosine_only ? x[0].real() : x[0].real() + x[0].imag();
    x[0] = {l * inv_two_sqrt2 * g, 0.0f};
}

namespace {

// out[i] = c(t[i], i) + memory[i] for i < H, and the overlap memory moves on by H samples
// with the rest of the frame: memory[i - H] = c(t[i], i) + memory[i]. Ascending order reads
// memory[i] before it is overwritten; memory[N - H .. N) stays zero. Built for AVX2 too
// where the CPU has it: sums and products element by element, the same bits at any width.
template <class Scale>
__attribute__((target_clones("avx2", "default")))
void overlap_add(const float* t, Scale c, float* memory, std::size_t n, std::size_t h, float* out) {
    for (std::size_t i = 0; i < h; ++i) out[i] = c(t[i], i) + memory[i];
    for (std::size_t i = h; i < n; ++i) memory[i - h] = c(t[i], i) + memory[i];
}

}  // namespace

// From the filled spectrum buffer to H output samples, moving the overlap memory on.
void InverseTransform::synthesise(State& s, std::span<float> out) const {
    const std::size_t n = config_.input.length, h = hop();
    std::complex<float>* x = s.spectrum.get();
    float* t = s.time.get();

    if (config_.tdac_window) {
        tdac_untwiddle(x);
        fft_.execute(x, t);
        const float v = std::sqrt(static_cast<float>(n)) / static_cast<float>(n);
        overlap_add(t, [v](float y, std::size_t) { return y * v; }, s.memory.data(), n, h, out.data());
        return;
    }
    x[0].imag(0.0f);
    fft_.execute(x, t);
    const float inv_n = 1.0f / static_cast<float>(n);
    const float* w = config_.window->data();
    if (config_.overlap_type == OverlapType::Ols) {
        for (std::size_t i = n - h; i < n; ++i) out[i - (n - h)] = w[i] * t[i] * inv_n;
        return;
    }
    overlap_add(t, [w, inv_n](float y, std::size_t i) { return w[i] * y * inv_n; }, s.memory.data(), n, h,
                out.data());
}

// Validation admits bins up to N - 1, but a real inverse FFT takes only N/2 + 1.
Status InverseTransform::check_bins() const {
    const std::size_t n = config_.input.length, b1 = config_.input.bin_end;
    if (b1 > n / 2)
        return fail(Error::computation("bin_end " + std::to_string(b1) + " is beyond the last spectrum bin " +
                                       std::to_string(n / 2) + " of a length-" + std::to_string(n) + " transform"));
    return {};
}

// The given bins b0 .. b1 with zeros around them; a real signal's Nyquist bin is real.
void InverseTransform::load_spectrum(State& s, Strided<std::complex<float>> spectrum) const {
    const std::size_t n = config_.input.length, b0 = config_.input.bin_start, b1 = config_.input.bin_end;
    std::complex<float>* x = s.spectrum.get();
    std::fill(x, x + b0, std::complex<float>{});
    spectrum.copy_to(x + b0);
    std::fill(x + b1 + 1, x + n / 2 + 1, std::complex<float>{});
    if (n % 2 == 0) x[n / 2].imag(0.0f);
}

Result<float> InverseTransform::run_frame(Strided<std::complex<float>> spectrum, std::span<float> out,
                                          bool want_energy) const {
    if (spectrum.size() != bins()) return fail(ErrorKind::InvalidLength);
    if (out.size() != hop()) throw InternalFailure("inverse transform output span does not hold hop samples");
    if (auto ok = check_bins(); !ok) return fail(ok.error());
    return run_checked_frame(spectrum, out, want_energy);
}

// One spectrum of bins() values into hop() samples, its length and bin range already checked.
Result<float> InverseTransform::run_checked_frame(Strided<std::complex<float>> spectrum, std::span<float> out,
                                                  bool want_energy) const {
    return state_->write([&](State& s) -> Result<float> { return step(s, spectrum, out, want_energy); },
                         state_lock_text);
}

// The frame itself, under the state lock the caller holds.
float InverseTransform::step(State& s, Strided<std::complex<float>> spectrum, std::span<float> out,
                             bool want_energy) const {
    load_spectrum(s, spectrum);
    synthesise(s, out);
    return want_energy ? mean_square(out) : 0.0f;
}

Status InverseTransform::execute(Strided<std::complex<float>> spectrum, std::span<float> out) const {
    auto r = run_frame(spectrum, out, false);
    if (!r) return fail(r.error());
    return {};
}

Result<float> InverseTransform::execute_with_energy(Strided<std::complex<float>> spectrum, std::span<float> out) const {
    return run_frame(spectrum, out, true);
}

template <class Rows>
Result<SamplesWithEnergy> InverseTransform::run_frames(std::size_t rows, Rows&& row, bool want_energy) const {
    const std::size_t h = hop(), extra = flush_frames();
    const std::size_t dropped = config_.trim ? extra : 0;
    const std::size_t total = rows + extra, kept = total - dropped;

    SamplesWithEnergy result;
    // Zero-stride spectra can hold enough rows for kept x h to pass 2^64.
    result.samples.resize(checked_count<float>(kept, h));
    if (want_energy) result.energy.resize(kept);
    if (total == 0) return result;
    if (auto ok = check_bins(); !ok) return fail(ok.error());
    const std::vector<std::complex<float>> silence(bins());
    std::vector<float> discard(dropped ? h : 0);

    // One lock for all the spectra, not one per frame.
    auto ran = state_->write(
        [&](State& s) -> Status {
            for (std::size_t f = 0; f < total; ++f) {
                const auto spectrum = f < rows ? row(f) : Strided<std::complex<float>>(std::span(silence));
                const bool keep = f >= dropped;
                const auto out = keep ? std::span(result.samples).subspan((f - dropped) * h, h) : std::span(discard);
                const float e = step(s, spectrum, out, want_energy && keep);
                if (want_energy && keep) result.energy[f - dropped] = e;
            }
            return {};
        },
        state_lock_text);
    if (!ran) return fail(ran.error());
    return result;
}

Result<SamplesWithEnergy> InverseTransform::run_all(Strided2<std::complex<float>> spectra, bool want_energy) const {
    const std::size_t rows = spectra.rows();
    if (rows != 0 && spectra.cols() != bins()) return fail(ErrorKind::InvalidLength);
    return run_frames(
        rows,
        [&](std::size_t f) {
            // The rows stream from memory, and the FFT between two rows leaves the hardware
            // prefetcher behind.
            if (f + prefetch_distance < rows) spectra.row(f + prefetch_distance).prefetch();
            return spectra.row(f);
        },
        want_energy);
}

Result<ResultVector<float>> InverseTransform::execute_all(Strided2<std::complex<float>> spectra) const {
    auto r = run_all(spectra, false);
    if (!r) return fail(r.error());
    return std::move(r->samples);
}

Result<SamplesWithEnergy> InverseTransform::execute_all_with_energy(Strided2<std::complex<float>> spectra) const {
    return run_all(spectra, true);
}

Result<ResultVector<float>> InverseTransform::execute_all_by_blocks(std::size_t frames,
                                                                   const SpectrumBlockFill& fill) const {
    const std::size_t n = bins(), block = std::max<std::size_t>(1, block_bytes / (n * sizeof(std::complex<float>)));
    std::vector<std::complex<float>> spectra(std::min(block, frames) * n);
    auto r = run_frames(
        frames,
        [&](std::size_t f) {
            const std::size_t in_block = f % block;
            if (in_block == 0) fill(f, std::min(block, frames - f), spectra.data());
            return Strided<std::complex<float>>(std::span(spectra).subspan(in_block * n, n));
        },
        false);
    if (!r) return fail(r.error());
    return std::move(r->samples);
}

Status InverseTransform::reset() const {
    const std::size_t n = config_.input.length;
    return state_->write(
        [&](State& s) -> Status {
            std::fill(s.memory.begin(), s.memory.end(), 0.0f);
            std::fill(s.spectrum.get(), s.spectrum.get() + n / 2 + 1, std::complex<float>{});
            std::fill(s.time.get(), s.time.get() + n, 0.0f);
            return {};
        },
        state_lock_text);
}

}  // namespace dz
