#pragma once
// Stateful inverse short-time transform: one short spectrum in, H samples out.
//
// Overlap-add synthesis applies the gain-scaled synthesis window and adds the overlap
// memory; overlap-save synthesis keeps the last H samples of each inverse FFT; TDAC
// synthesis undoes the forward twiddles in the frequency domain and overlap-adds. The
// overlap memory persists across calls until reset(); like the forward transform's
// state it sits behind a per-frame write lock, so the stateful methods are const.
//
// Usage (a caller running frame by frame without allocating):
//   auto t = InverseTransform::create({512, 128, 0, 256, TransformType::StftOlsaHann, 1.0f, true});
//   std::vector<float> samples(t->hop());
//   t->execute(Strided<std::complex<float>>(bins_span), samples);   // bins_span: bins() values
#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "dsp/fft.hpp"
#include "base/guarded.hpp"
#include "base/result_buffer.hpp"
#include "base/strided.hpp"
#include "dsp/transform_config.hpp"

namespace dz {

struct SamplesWithEnergy {
    ResultVector<float> samples;
    ResultVector<float> energy;  // one per output frame of H samples
};

class InverseTransform {
public:
    // Validates and resolves the configuration, takes the shared FFT plan, zeroes the state.
    static Result<InverseTransform> create(const InverseConfig& config);

    const ResolvedInverseConfig& config() const { return config_; }
    std::size_t hop() const { return config_.input.overlap; }
    std::size_t bins() const { return config_.bins; }
    // The gain-scaled synthesis window, absent for the TDAC types.
    const std::optional<std::vector<float>>& window() const { return config_.window; }
    // Zero frames execute_all appends to flush the overlap memory: K - 1 for padded types.
    std::size_t flush_frames() const;

    // One spectrum of exactly bins() values (bins bin_start .. bin_end); writes hop()
    // samples to `out` (which must hold exactly hop()). A wrong spectrum length fails with
    // InvalidLength and changes nothing.
    Status execute(Strided<std::complex<float>> spectrum, std::span<float> out) const;
    // As execute; also returns the mean square of the H output samples.
    Result<float> execute_with_energy(Strided<std::complex<float>> spectrum, std::span<float> out) const;

    // Every row of `spectra` (frames x bins) as one frame, then flush_frames() zero
    // spectra. With the effective trim the first flush_frames() output frames are dropped,
    // so the result holds H samples per row; otherwise H per processed frame.
    Result<ResultVector<float>> execute_all(Strided2<std::complex<float>> spectra) const;
    Result<SamplesWithEnergy> execute_all_with_energy(Strided2<std::complex<float>> spectra) const;

    // Writes the spectra of frames [first, first + count) to `out`: count rows of bins() values.
    using SpectrumBlockFill = std::function<void(std::size_t first, std::size_t count, std::complex<float>* out)>;
    // As execute_all over `frames` spectra that `fill` makes a block of frames at a time, each
    // block synthesised while it is still in cache; the whole spectrogram is never held.
    Result<ResultVector<float>> execute_all_by_blocks(std::size_t frames, const SpectrumBlockFill& fill) const;

    // Back to the freshly created state.
    Status reset() const;

private:
    struct State {
        FftwArray<std::complex<float>> spectrum;  // N/2 + 1 bins
        FftwArray<float> time;                    // N samples
        std::vector<float> memory;                // overlap memory; only the first N - H ever non-zero
    };

    InverseTransform(ResolvedInverseConfig config, InverseRealFft fft);
    Status check_bins() const;
    Result<float> run_frame(Strided<std::complex<float>> spectrum, std::span<float> out, bool want_energy) const;
    Result<float> run_checked_frame(Strided<std::complex<float>> spectrum, std::span<float> out, bool want_energy) const;
    float step(State& s, Strided<std::complex<float>> spectrum, std::span<float> out, bool want_energy) const;
    void load_spectrum(State& s, Strided<std::complex<float>> spectrum) const;
    void synthesise(State& s, std::span<float> out) const;
    void tdac_untwiddle(std::complex<float>* x) const;
    Result<SamplesWithEnergy> run_all(Strided2<std::complex<float>> spectra, bool want_energy) const;
    // `rows` frames, spectrum f being row(f) (asked for in order), then the flush frames.
    template <class Rows>
    Result<SamplesWithEnergy> run_frames(std::size_t rows, Rows&& row, bool want_energy) const;

    ResolvedInverseConfig config_;
    InverseRealFft fft_;
    std::unique_ptr<Guarded<State>> state_;
};

}  // namespace dz
