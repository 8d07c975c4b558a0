#pragma once
// Feature extraction: one vector of feature values per spectrum (optional frequency-domain
// Hann window, power, triangular bands, value compression, saturation), `decimation`
// frames merged into one, and `stride` decimated frames stacked into a feature that
// advances by `step`. Truth rows travel through the same decimation and stacking.
//
// The counters, rings and the forward transform's history persist from call to call until
// reset(), so audio may be fed in consecutive pieces. Not thread-safe: the generator holds
// it under its write lock.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "feature/inspector.hpp"
#include "feature/truth.hpp"
#include "dsp/forward_transform.hpp"
#include "base/result_buffer.hpp"
#include "base/strided.hpp"

namespace dz {

// Features (count, stride, feature_parameters) and, with truth, the truth stacks
// (count, stride, total_truth_parameters), row-major.
struct FeatureBatch {
    ResultVector<float> features;
    ResultVector<float> truth;
    std::size_t count = 0;
};

class Extractor {
public:
    // Builds the forward feature transform of the mode; state starts zeroed.
    static Result<Extractor> create(const FeatureInspector& inspector);

    // Spectra of shape (frames, bins). Without truth the frames are padded with zero
    // spectra to a whole number of steps.
    Result<FeatureBatch> extract_spectra(Strided2<std::complex<float>> spectra, const TruthInput* truth);

    // Samples, zero-padded to whole hops and run hop by hop through the forward feature
    // transform; each hop's spectrum goes straight into extraction.
    Result<FeatureBatch> extract_samples(Strided<float> samples, const TruthInput* truth);

    Status reset();

    class Frames;  // the spectra of one call, however they are produced

private:
    Extractor(const FeatureInspector& inspector, ForwardTransform transform);
    Result<FeatureBatch> extract(Frames& frames, const TruthInput* truth);
    // One spectrum (bins values) and optional truth row; appends a completed feature (and
    // its truth) to `out`, which holds at most `limit` features.
    Status extract_frame(std::span<const std::complex<float>> x, const float* truth_row, FeatureBatch& out,
                         std::size_t limit);
    // The saturated feature values of spectrum x into v (feature_parameters values).
    void compute_values(std::span<const std::complex<float>> x, float* v);
    void band_powers(std::span<const float> power);
    // Features the next `frames` frames will emit, given the counters carried in.
    std::size_t emissions(std::size_t frames) const;

    const FeatureInspector* inspector_;
    ForwardTransform transform_;
    TruthLayout truth_layout_;
    std::size_t feature_width_;  // feature_parameters
    std::size_t truth_width_;    // total_truth_parameters

    // Streaming state.
    std::size_t decimation_counter_ = 0;
    std::size_t ring_index_ = 0;
    std::size_t step_counter_ = 0;
    std::vector<float> feature_ring_;  // stride x feature_parameters, from the first output on
    std::vector<float> truth_scratch_; // decimation x truth width
    std::vector<float> truth_ring_;    // stride x truth width
    std::vector<std::complex<float>> spectrum_;

    // Per-frame scratch, sized once.
    std::vector<std::complex<float>> windowed_;
    std::vector<float> power_;
    std::vector<float> bands_;
    std::vector<float> band_weights_;  // see band_weights()
    std::vector<float> truth_row_;
};

}  // namespace dz
