#include "feature/extractor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "dsp/compression.hpp"
#include "base/sizes.hpp"

namespace dz {

namespace {

constexpr float log_scale = 65536.0f;
constexpr float log_floor = 1.4210855e-14f;  // 2^-46, keeps the logarithm of silence finite
constexpr float saturation_low = -32768.0f;
constexpr float saturation_high = 32767.0f;

// Clamps to the 16-bit range; comparisons leave NaN untouched. Two selects rather than
// branches, so the loop vectorises (as max and min, which pass a NaN operand through).
void saturate(float* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        float x = v[i];
        x = x < saturation_low ? saturation_low : x;
        x = x > saturation_high ? saturation_high : x;
        v[i] = x;
    }
}

float power_of(std::complex<float> z) { return z.real() * z.real() + z.imag() * z.imag(); }

// Column-wise maximum over `rows` rows; a NaN never replaces a number.
void column_max(const float* rows_data, std::size_t rows, std::size_t width, float* out) {
    for (std::size_t c = 0; c < width; ++c) {
        float m = -std::numeric_limits<float>::infinity();
        for (std::size_t r = 0; r < rows; ++r) {
            const float v = rows_data[r * width + c];
            if (v > m) m = v;
        }
        out[c] = m;
    }
}

// The weights band_powers applies, in the order it applies them: within each triangle the
// share e / d of bin e that goes to the upper band, then the falling edge of the last
// band, then the rising edge of the first below its start. Computed once, as the same
// float quotients, so the band powers are unchanged.
std::vector<float> band_weights(const FeatureInspector& insp) {
    const auto& w = insp.band_widths;
    const std::size_t n = insp.num_bands;
    std::vector<float> g;
    if (n == 0) return g;
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t e = 0; e < w[i + 1]; ++e) g.push_back(static_cast<float>(e) / static_cast<float>(w[i + 1]));
    for (std::size_t e = 0; e < w[n]; ++e) g.push_back(1.0f - static_cast<float>(e) / static_cast<float>(w[n]));
    for (std::size_t j = w[0]; j >= 1; --j) g.push_back(static_cast<float>(j) / static_cast<float>(w[0] + 1));
    return g;
}

}  // namespace

// The spectra of one call: rows of a caller's array, or hop-by-hop output of the forward
// transform; frames past the end are zero spectra (the padding to whole steps).
class Extractor::Frames {
public:
    virtual ~Frames() = default;
    virtual std::size_t count() const = 0;
    // Spectrum t (t < count()): read in place where the input allows, else made in `scratch`.
    using Spectrum = std::span<const std::complex<float>>;
    virtual Result<Spectrum> load(std::size_t t, std::span<std::complex<float>> scratch) = 0;
    // Runs whatever must happen to the input even when extraction fails before its first frame.
    virtual Status consume() { return {}; }
};

namespace {

class SpectraRows final : public Extractor::Frames {
public:
    explicit SpectraRows(Strided2<std::complex<float>> spectra) : spectra_(spectra) {}
    std::size_t count() const override { return spectra_.rows(); }
    Result<Spectrum> load(std::size_t t, std::span<std::complex<float>> scratch) override {
        const auto row = spectra_.row(t);
        if (row.contiguous()) return row.span();
        row.copy_to(scratch.data());
        return scratch;
    }

private:
    Strided2<std::complex<float>> spectra_;
};

class TransformedHops final : public Extractor::Frames {
public:
    TransformedHops(Strided<float> samples, ForwardTransform& transform)
        : samples_(samples), transform_(transform), hop_(transform.hop()), block_(hop_, 0.0f) {}
    std::size_t count() const override { return (samples_.size() + hop_ - 1) / hop_; }
    Result<Spectrum> load(std::size_t t, std::span<std::complex<float>> scratch) override {
        const std::size_t begin = t * hop_;
        const std::size_t n = std::min(hop_, samples_.size() - begin);
        const Strided<float> block = n == hop_ ? samples_.subview(begin, hop_) : padded_block(begin, n);
        if (auto s = transform_.execute(block, scratch); !s) return fail(s.error());
        return scratch;
    }
    // The transform's history follows the samples even when no feature can be made.
    Status consume() override {
        std::vector<std::complex<float>> sink(transform_.bins());
        for (std::size_t t = 0; t < count(); ++t)
            if (auto s = load(t, sink); !s) return fail(s.error());
        return {};
    }

private:
    // The last block, zero-padded to a whole hop.
    Strided<float> padded_block(std::size_t begin, std::size_t n) {
        std::fill(block_.begin(), block_.end(), 0.0f);
        samples_.subview(begin, n).copy_to(block_.data());
        return Strided<float>(std::span<const float>(block_));
    }

    Strided<float> samples_;
    ForwardTransform& transform_;
    std::size_t hop_;
    std::vector<float> block_;
};

}  // namespace

Result<Extractor> Extractor::create(const FeatureInspector& inspector) {
    auto transform = ForwardTransform::create(inspector.forward_config());
    if (!transform) return fail(transform.error());
    return Extractor(inspector, std::move(*transform));
}

Extractor::Extractor(const FeatureInspector& inspector, ForwardTransform transform)
    : inspector_(&inspector),
      transform_(std::move(transform)),
      truth_layout_(inspector.truth_config),
      feature_width_(inspector.feature_parameters),
      truth_width_(inspector.total_truth_parameters),
      truth_scratch_(inspector.decimation * truth_width_, 0.0f),
      spectrum_(inspector.bins),
      windowed_(inspector.bins),
      power_(inspector.bins),
      bands_(inspector.num_bands),
      band_weights_(band_weights(inspector)),
      truth_row_(truth_width_) {}

Status Extractor::reset() {
    decimation_counter_ = ring_index_ = step_counter_ = 0;
    std::fill(feature_ring_.begin(), feature_ring_.end(), 0.0f);
    std::fill(truth_scratch_.begin(), truth_scratch_.end(), 0.0f);
    std::fill(truth_ring_.begin(), truth_ring_.end(), 0.0f);
    std::fill(spectrum_.begin(), spectrum_.end(), std::complex<float>{});
    return transform_.reset();
}

std::size_t Extractor::emissions(std::size_t frames) const {
    const std::size_t groups = (decimation_counter_ + frames) / inspector_->decimation;
    return (step_counter_ + groups) / inspector_->step;
}

Result<FeatureBatch> Extractor::extract_spectra(Strided2<std::complex<float>> spectra, const TruthInput* truth) {
    if (spectra.cols() != inspector_->bins) return fail(ErrorKind::InvalidLength);
    SpectraRows frames(spectra);
    return extract(frames, truth);
}

Result<FeatureBatch> Extractor::extract_samples(Strided<float> samples, const TruthInput* truth) {
    TransformedHops frames(samples, transform_);
    return extract(frames, truth);
}

Result<FeatureBatch> Extractor::extract(Frames& frames, const TruthInput* truth) {
    const FeatureInspector& insp = *inspector_;
    const std::size_t group = insp.decimation * insp.step;
    const std::size_t available = frames.count();

    std::size_t frame_count = available;
    if (truth) {
        auto counted = truth_layout_.validate(*truth, available);
        if (!counted) {
            if (auto s = frames.consume(); !s) return fail(s.error());
            return fail(counted.error());
        }
        frame_count = *counted;
    } else {
        frame_count = (available + insp.step - 1) / insp.step * insp.step;
    }

    const std::size_t n = frame_count / group;
    if (n == 0) {
        if (auto s = frames.consume(); !s) return fail(s.error());
        return fail(Error::invalid_parameter("too few frames to produce output: num_frames=" +
                                             std::to_string(frame_count) + ", d=" + std::to_string(insp.decimation) +
                                             ", st=" + std::to_string(insp.step)));
    }

    // The stacking rings are made on the first call that can produce output: a long stack
    // (hun00nb1000000 holds 1.6 GB) is not allocated for a call that fails for lack of frames.
    if (feature_ring_.empty()) {
        feature_ring_.assign(checked_count<float>(insp.stride, feature_width_), 0.0f);
        truth_ring_.assign(checked_count<float>(insp.stride, truth_width_), 0.0f);
    }

    // With truth only whole groups are processed; without, every (padded) frame is.
    const std::size_t to_process = truth ? n * group : frame_count;
    // Counters carried in from the previous call can complete one feature more than n.
    const std::size_t count = emissions(to_process);
    const std::size_t feature_size = insp.stride * feature_width_;
    const std::size_t truth_size = insp.stride * truth_width_;
    // Filled by appending whole stacks: no pass that zeroes the result first.
    FeatureBatch batch;
    // The product can pass 2^64 for a long enough (zero-stride) input; wrapped, it would
    // give a buffer smaller than the features written into it.
    batch.features.reserve(checked_count<float>(count, feature_size));
    populate_pages(batch.features);
    if (truth) batch.truth.reserve(checked_count<float>(count, truth_size));

    for (std::size_t t = 0; t < to_process; ++t) {
        Frames::Spectrum x = spectrum_;
        if (t < available) {
            auto loaded = frames.load(t, spectrum_);
            if (!loaded) return fail(loaded.error());
            x = *loaded;
        } else {
            std::fill(spectrum_.begin(), spectrum_.end(), std::complex<float>{});
        }
        const float* row = nullptr;
        if (truth) {
            truth_layout_.assemble_row(*truth, t, truth_row_.data());
            row = truth_row_.data();
        }
        if (auto s = extract_frame(x, row, batch, count); !s) return fail(s.error());
    }
    if (batch.count != count) throw InternalFailure("fewer features emitted than counted");
    return batch;
}

Status Extractor::extract_frame(std::span<const std::complex<float>> x, const float* truth_row, FeatureBatch& out,
                                std::size_t limit) {
    const FeatureInspector& insp = *inspector_;
    if (x.size() != insp.bins) return fail(ErrorKind::InvalidLength);
    if (insp.band_window == BandWindow::Unsupported) return fail(ErrorKind::InvalidFeatureMode);

    if (truth_row) std::copy_n(truth_row, truth_width_, truth_scratch_.data() + decimation_counter_ * truth_width_);

    const std::size_t c = decimation_counter_ + 1;
    decimation_counter_ = c % insp.decimation;
    // Only the frame that completes a decimation group gives the group's values.
    if (c % insp.decimation != 0) return {};

    const std::size_t r = ring_index_;
    const bool emit = (step_counter_ + 1) % insp.step == 0;
    if (emit && out.count == limit) throw InternalFailure("feature emitted beyond the counted outputs");
    if (insp.stride == 1) {
        // A stack of one frame is that frame: its values go straight to the output, and a
        // frame that completes no feature needs none.
        if (emit) {
            const std::size_t end = out.features.size();
            out.features.resize(end + feature_width_);  // within the reserved capacity, not cleared
            compute_values(x, out.features.data() + end);
        }
    } else {
        compute_values(x, feature_ring_.data() + r * feature_width_);
    }
    if (truth_row) column_max(truth_scratch_.data(), insp.decimation, truth_width_, truth_ring_.data() + r * truth_width_);
    if (emit) {
        // Oldest first: the ring slot after r holds the oldest frame.
        for (std::size_t k = 0; k < insp.stride; ++k) {
            const std::size_t slot = (r + 1 + k) % insp.stride;
            if (insp.stride > 1) {
                const float* f = feature_ring_.data() + slot * feature_width_;
                out.features.insert(out.features.end(), f, f + feature_width_);
            }
            if (truth_row) {
                const float* g = truth_ring_.data() + slot * truth_width_;
                out.truth.insert(out.truth.end(), g, g + truth_width_);
            }
        }
        ++out.count;
    }
    step_counter_ = (step_counter_ + 1) % insp.step;
    ring_index_ = (r + 1) % insp.stride;
    return {};
}

void Extractor::compute_values(std::span<const std::complex<float>> x, float* v) {
    const FeatureInspector& insp = *inspector_;
    const std::size_t bins = insp.bins;

    std::span<const std::complex<float>> y = x;
    if (!insp.transform_windowed) {
        // Hann window applied in the frequency domain; the neighbours beyond the edges are
        // the mirror images a real signal's spectrum has.
        for (std::size_t k = 0; k < bins; ++k) {
            const std::complex<float> below = k == 0 ? std::conj(x[1]) : x[k - 1];
            const std::complex<float> above = k + 1 == bins ? std::conj(x[bins - 2]) : x[k + 1];
            windowed_[k] = {0.5f * x[k].real() - 0.25f * below.real() - 0.25f * above.real(),
                            0.5f * x[k].imag() - 0.25f * below.imag() - 0.25f * above.imag()};
        }
        y = windowed_;
    }

    switch (insp.compression) {
        case CompressionType::Plcd3:
            compress_plcd3(y, std::span<float>(v, bins), std::span<float>(v + bins, bins));
            break;
        case CompressionType::Plcd3p:
            compress_plcd3p(y, std::span<float>(v, bins), std::span<float>(v + bins, bins));
            break;
        case CompressionType::None:
            for (std::size_t k = 0; k < bins; ++k) v[k] = y[k].real();
            if (insp.ftransform.ttype != TransformType::TdacCo)
                for (std::size_t k = 0; k < bins; ++k) v[bins + k] = y[k].imag();
            break;
        case CompressionType::Cbrte:
        case CompressionType::Loge: {
            for (std::size_t k = 0; k < bins; ++k) power_[k] = power_of(y[k]);
            std::span<float> p = power_;
            if (insp.band_window == BandWindow::Triangular) {
                band_powers(power_);
                p = bands_;
            }
            if (insp.compression == CompressionType::Cbrte) {
                cube_roots(p, std::span<float>(v, p.size()));
            } else {
                // The scaled, floored powers go through the scratch they came from.
                for (float& q : p) q = q * log_scale + log_floor;
                natural_logs(p, std::span<float>(v, p.size()));
            }
            break;
        }
    }
    saturate(v, feature_width_);
}

void Extractor::band_powers(std::span<const float> power) {
    const FeatureInspector& insp = *inspector_;
    const auto& s = insp.band_starts;
    const auto& w = insp.band_widths;
    const std::size_t n = insp.num_bands;
    float* b = bands_.data();
    const float* g = band_weights_.data();
    // Triangles between neighbouring band starts: each bin splits its power between them.
    // The two running sums stay in registers; every band adds its terms in the same order
    // as one sum over its bins would.
    float lower = 0.0f;  // band i, holding the rising edge from triangle i - 1
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const float* p = power.data() + (s[i] - insp.bin_start);
        float upper = 0.0f;
        for (std::size_t e = 0; e < w[i + 1]; ++e, ++g) {
            lower += (1.0f - *g) * p[e];
            upper += *g * p[e];
        }
        b[i] = lower;
        lower = upper;
    }
    b[n - 1] = lower;
    for (std::size_t e = 0; e < w[n]; ++e, ++g) b[n - 1] += *g * power[s[n - 1] + e - insp.bin_start];
    // Rising edge of the first triangle, below its start.
    for (std::size_t j = w[0]; j >= 1; --j, ++g) b[0] += *g * power[j - 1];
    // A band centred on an edge of the spectrum only has half its triangle inside it.
    if (insp.bin_start >= s[0]) b[0] *= 2.0f;
    if (s[n - 1] >= insp.bin_end) b[n - 1] *= 2.0f;
}

}  // namespace dz
