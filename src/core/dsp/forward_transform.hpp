#pragma once
// Stateful forward short-time transform: H new samples in, one short spectrum out.
//
// Overlap-add analysis windows H new samples zero-padded to N; overlap-save analysis
// windows the last N samples kept in a circular history; TDAC analysis frames like
// overlap-save and then turns the real FFT into a time-domain-aliasing-cancellation
// spectrum (complex, or cosine-only for TdacCo). History and frame counter persist
// across calls until reset(). Running state sits behind a write lock taken per frame,
// so the stateful methods are const and concurrent callers interleave whole frames.
//
// Usage (a feature extractor running frame by frame without allocating):
//   auto t = ForwardTransform::create({512, 128, 0, 256, TransformType::StftOlsaHann});
//   std::vector<std::complex<float>> bins(t->bins());
//   t->execute(Strided<float>(frame_span), bins);          // frame_span: hop() samples
#include <complex>
#include <cstddef>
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

struct SpectraWithEnergy {
    ResultVector<std::complex<float>> spectra;  // frames x bins, row-major
    ResultVector<float> energy;                 // one per frame
};

class ForwardTransform {
public:
    // Validates and resolves the configuration, takes the shared FFT plan, zeroes the state.
    static Result<ForwardTransform> create(const ForwardConfig& config);

    const ResolvedForwardConfig& config() const { return config_; }
    std::size_t hop() const { return config_.input.overlap; }
    std::size_t bins() const { return config_.bins; }
    // The analysis window, absent for the TDAC types.
    const std::optional<std::vector<float>>& window() const { return config_.window; }

    // Frames execute_all makes from `samples` samples: ceil(samples / H).
    std::size_t frames(std::size_t samples) const;

    // One frame of exactly hop() samples; writes bins() values to `out` (which must hold
    // exactly bins()). A wrong frame length fails with InvalidLength and changes nothing.
    Status execute(Strided<float> frame, std::span<std::complex<float>> out) const;
    // As execute; also returns the mean square of the frame's samples (unwindowed):
    // the H new samples for overlap-add, the whole N-sample frame otherwise.
    Result<float> execute_with_energy(Strided<float> frame, std::span<std::complex<float>> out) const;

    // The whole signal, its last frame zero-padded to H samples: frames(L) x bins(),
    // row-major. State carries over from and on to other calls; the first failing frame
    // ends the call, leaving the state advanced by the frames before it.
    Result<ResultVector<std::complex<float>>> execute_all(Strided<float> signal) const;
    Result<SpectraWithEnergy> execute_all_with_energy(Strided<float> signal) const;

    // Back to the freshly created state.
    Status reset() const;

private:
    struct State {
        FftwArray<float> fft_in;
        FftwArray<std::complex<float>> fft_out;
        std::vector<float> history;  // circular, N samples
        std::size_t counter = 0;     // frame counter a, 0 <= a < K
    };

    ForwardTransform(ResolvedForwardConfig config, RealFft fft);
    Status check_bins() const;
    Result<float> run_frame(Strided<float> frame, std::span<std::complex<float>> out, bool want_energy) const;
    Result<float> run_checked_frame(Strided<float> frame, std::complex<float>* out, bool want_energy) const;
    float step(State& s, Strided<float> frame, std::complex<float>* out, bool want_energy) const;
    float load_frame(State& s, Strided<float> frame, bool want_energy) const;
    void tdac_twiddle(std::complex<float>* x) const;
    Result<SpectraWithEnergy> run_all(Strided<float> signal, bool want_energy) const;

    ResolvedForwardConfig config_;
    RealFft fft_;
    std::unique_ptr<Guarded<State>> state_;
};

}  // namespace dz
