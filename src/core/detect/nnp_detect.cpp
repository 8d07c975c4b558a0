/*
 * Runs event detection on a grid of (channel, class) cells. make_nnp_config validates the sizes
 * and broadcasts each per-class parameter to every class. NnpDetect keeps the config and a Guarded
 * State of six row-major matrices. execute and execute_all check shapes, then, for each frame
 * flagged for processing, step takes the write lock, advances every cell through step_cell and
 * copies out the decisions. Unflagged frames get zero decisions and leave the state untouched.
 */
#include "detect/nnp_detect.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "base/sizes.hpp"

namespace dz {

namespace {

enum : std::uint32_t { idle = 0, active = 1, holding = 2 };

// None gives the default; one value serves every class; otherwise one value per class.
template <class T>
Status check_per_class(const char* name, const std::optional<std::vector<T>>& given, std::uint64_t classes) {
    // An absent list counts as one value. Example with classes 4: four values pass, one value is
    // broadcast later, and two values fail with "(2 != 4)".
    const std::size_t n = given ? given->size() : 1;
    if (n == classes || n == 1) return {};
    return fail(Error::invalid_parameter(std::string(name) + " length does not match 'classes' (" +
                                         std::to_string(n) + " != " + std::to_string(classes) + ")"));
}

template <class T>
std::vector<T> per_class(std::optional<std::vector<T>> given, T fallback, std::uint64_t classes) {
    // check_per_class has already passed, so the size is 1 or classes. A list of the right length
    // is returned as it is; otherwise values[0] is repeated.
    std::vector<T> values = given ? std::move(*given) : std::vector<T>{fallback};
    if (values.size() == classes) return values;
    return std::vector<T>(checked_count<T>(1, classes), values[0]);
}

// Adds a separator before every item but the first, so {"2", "3", "*"} becomes "[2, 3, *]".
std::string shape_text(std::initializer_list<std::string> dims) {
    std::string out = "[";
    for (const auto& d : dims) out += (out.size() > 1 ? ", " : "") + d;
    return out + "]";
}

void count_up(std::int32_t& counter) {
    // An event may outlast the counter's range; it then stays at the top, still "on".
    if (counter < std::numeric_limits<std::int32_t>::max()) ++counter;
}

}  // namespace

Result<NnpConfig> make_nnp_config(std::uint64_t channels, std::uint64_t classes,
                                  std::optional<std::vector<float>> risethresh,
                                  std::optional<std::vector<float>> fallthresh,
                                  std::optional<std::vector<std::int32_t>> riseframes,
                                  std::optional<std::vector<std::int32_t>> fallframes,
                                  std::optional<std::vector<std::int32_t>> hold,
                                  std::optional<std::vector<float>> smoothf) {
    // Rejecting zero sizes first means every later matrix and per-class list has at least one
    // element.
    if (channels == 0) return fail(Error::invalid_parameter("channels must be >= 1"));
    if (classes == 0) return fail(Error::invalid_parameter("classes must be >= 1"));
    // All six checks are evaluated, and the first failing one, in this order, is returned.
    for (const Status& s : {check_per_class("risethresh", risethresh, classes),
                            check_per_class("fallthresh", fallthresh, classes),
                            check_per_class("riseframes", riseframes, classes),
                            check_per_class("fallframes", fallframes, classes), check_per_class("hold", hold, classes),
                            check_per_class("smoothf", smoothf, classes)})
        if (!s) return fail(s.error());
    // The state matrices must fit, which is known before any value is broadcast to
    // `classes` copies: an impossible pair of sizes then allocates nothing.
    checked_count<float>(channels, classes);
    // Defaults: thresholds 0.5, frame counts 0, and smoothing 0, which makes keep 1 so the raw
    // probability is used.
    return NnpConfig{channels,
                     classes,
                     per_class(std::move(risethresh), 0.5f, classes),
                     per_class(std::move(fallthresh), 0.5f, classes),
                     per_class(std::move(riseframes), std::int32_t{0}, classes),
                     per_class(std::move(fallframes), std::int32_t{0}, classes),
                     per_class(std::move(hold), std::int32_t{0}, classes),
                     per_class(std::move(smoothf), 0.0f, classes)};
}

// Every cell starts idle with zero counters and a smoothed value of 0, so smoothing ramps up from
// 0.
NnpDetect::State::State(std::size_t cells)
    : cell(cells, idle), rise(cells, 0), fall(cells, 0), length(cells, 0), output(cells, 0), smoothed(cells, 0.0f) {}

void NnpDetect::State::clear() {
    std::ranges::fill(cell, idle);
    std::ranges::fill(rise, 0);
    std::ranges::fill(fall, 0);
    std::ranges::fill(length, 0);
    std::ranges::fill(output, 0);
    std::ranges::fill(smoothed, 0.0f);
}

// state_ is declared after config_ and is therefore built after it, so cells() reads the moved-in
// config.
NnpDetect::NnpDetect(NnpConfig config) : config_(std::move(config)), state_(cells()) {}

// One cell c of class k on a processed frame; `keep` = 1 - smoothing factor.
void NnpDetect::step_cell(State& st, std::size_t c, float p, std::size_t k, float keep) const {
    const float a = config_.smoothf[k];
    // Exponential smoothing: s = (1 - a)·p + a·s_prev. For example, a 0.5, p 1 and s_prev 0 give
    // 0.5.
    const float s = p * keep + st.smoothed[c] * a;
    st.smoothed[c] = s;

    auto to_idle = [&] {
        st.cell[c] = idle;
        st.rise[c] = st.fall[c] = st.length[c] = 0;
    };
    switch (st.cell[c]) {
        case idle:
            // Strictly above the threshold. With riseframes 2, the first two such frames raise
            // rise to 1 and then 2, and the third consecutive one starts the event; with 0, the
            // first one does.
            if (s > config_.risethresh[k]) {
                if (st.rise[c] < config_.riseframes[k]) {
                    ++st.rise[c];
                } else {
                    st.cell[c] = active;
                    st.fall[c] = 0;
                    // length 1 makes this very frame's decision 1.
                    st.length[c] = 1;
                }
            } else {
                st.rise[c] = 0;  // also NaN
            }
            break;
        case active:
            // After fallframes consecutive frames below fallthresh, the next one ends the event if
            // it has lasted hold frames, or else switches to holding.
            if (s < config_.fallthresh[k]) {
                if (st.fall[c] < config_.fallframes[k]) {
                    ++st.fall[c];
                } else if (st.length[c] >= config_.hold[k]) {
                    // Leaves before count_up, so this frame's length is 0 and its decision 0.
                    to_idle();
                    break;
                } else {
                    st.cell[c] = holding;
                }
            } else {
                st.fall[c] = 0;  // also NaN
            }
            // Counts every active frame, including the one that switches to holding.
            count_up(st.length[c]);
            break;
        default:  // holding: the input no longer matters until the event is long enough
            // Each holding frame adds one to length until it reaches hold; the frame that finds it
            // there returns to idle with decision 0.
            if (st.length[c] >= config_.hold[k])
                to_idle();
            else
                count_up(st.length[c]);
            break;
    }
    // 1 for active and holding cells; to_idle zeroes length.
    st.output[c] = st.length[c] > 0 ? 1 : 0;
}

Status NnpDetect::step(const Strided2<float>& prob, std::int32_t* out, std::size_t out_stride) const {
    const std::size_t channels = config_.channels, classes = config_.classes;
    // The lock is held for the whole frame, so every cell advances by the same frame before the
    // decisions are copied.
    return state_.write([&](State& st) -> Status {
        for (std::size_t k = 0; k < classes; ++k) {
            const float keep = 1.0f - config_.smoothf[k];
            // Cell index j·classes + k is the row-major (channel, class) position; the class-outer
            // loop computes keep once per class.
            for (std::size_t j = 0; j < channels; ++j) step_cell(st, j * classes + k, prob(j, k), k, keep);
        }
        // out_stride is 1 for execute and frames for execute_all, so cell c of frame f lands at
        // c·frames + f.
        for (std::size_t c = 0; c < st.output.size(); ++c) out[c * out_stride] = st.output[c];
        return {};
    });
}

Result<std::vector<std::int32_t>> NnpDetect::execute(const Strided2<float>& prob, bool eof) const {
    // A shape mismatch fails before the state is touched.
    if (prob.rows() != config_.channels || prob.cols() != config_.classes)
        return fail(Error::invalid_parameter(
            "prob shape " + shape_text({std::to_string(prob.rows()), std::to_string(prob.cols())}) + " != " +
            shape_text({std::to_string(config_.channels), std::to_string(config_.classes)})));
    std::vector<std::int32_t> out(cells(), 0);
    // An unprocessed frame returns zeros without taking the lock or changing the state.
    if (!eof) return out;
    if (auto s = step(prob, out.data(), 1); !s) return fail(s.error());
    return out;
}

Result<std::vector<std::int32_t>> NnpDetect::execute_all(const StridedNd<float>& prob,
                                                         const Strided<std::uint8_t>& eof) const {
    // prob is read as three-dimensional: channels, classes, frames.
    const std::size_t rows = prob.shape[0], cols = prob.shape[1], frames = prob.shape[2];
    if (rows != config_.channels || cols != config_.classes)
        return fail(Error::invalid_parameter(
            "prob shape " + shape_text({std::to_string(rows), std::to_string(cols), "*"}) + " does not match " +
            shape_text({std::to_string(config_.channels), std::to_string(config_.classes), "*"})));
    if (eof.size() != frames)
        return fail(Error::invalid_parameter("eof length " + std::to_string(eof.size()) +
                                             " does not match prob frame count " + std::to_string(frames)));
    // Zero-filled, so frames with a zero eof flag keep decision 0.
    std::vector<std::int32_t> out(checked_count<std::int32_t>(cells(), frames), 0);
    for (std::size_t f = 0; f < frames; ++f) {
        if (!eof[f]) continue;
        // View of frame f: the base is moved by f·strides[2], while the row and column strides are
        // kept.
        const Strided2<float> frame(prob.base + static_cast<std::ptrdiff_t>(f) * prob.strides[2], rows, cols,
                                    prob.strides[0], prob.strides[1]);
        // An error here ends the call, but frames before f have already advanced the state.
        if (auto s = step(frame, out.data() + f, frames); !s) return fail(s.error());
    }
    return out;
}

Status NnpDetect::reset() const {
    // Returns every cell to idle with zeroed counters, under the same lock as step.
    return state_.write([](State& st) -> Status {
        st.clear();
        return {};
    });
}

}  // namespace dz
