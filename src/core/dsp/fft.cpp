#include "dsp/fft.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "dsp/fft_wisdom.hpp"

namespace dz {
namespace {

template <class T>
FftwArray<T> fftw_array(std::size_t n) {
    const std::size_t count = n == 0 ? 1 : n;
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = fftwf_malloc(count * sizeof(T));
    if (!p) throw std::bad_alloc();
    std::memset(p, 0, count * sizeof(T));
    return FftwArray<T>(static_cast<T*>(p));
}

enum class Direction : bool { Forward, Inverse };

bool has_stored_plan(std::size_t n, Direction dir) {
    for (const auto& p : fft_wisdom::stored_problems)
        if (p.length == n && p.forward == (dir == Direction::Forward)) return true;
    return false;
}

fftwf_plan make_plan(int n, Direction dir, float* real, fftwf_complex* bins, unsigned flags) {
    return dir == Direction::Forward ? fftwf_plan_dft_r2c_1d(n, real, bins, flags)
                                     : fftwf_plan_dft_c2r_1d(n, bins, real, flags);
}

// Plans are never chosen by timing here: a timed choice can differ from run to run, and with
// it the last bits of every spectrum. The lengths the feature modes use have plans chosen
// once, by a patient planner, and stored as wisdom (fft_wisdom.hpp); they are read back from
// that wisdom alone. Other lengths, and processors that lack the stored plan's SIMD
// codelets, get an estimate plan. The planner's wisdom is cleared before every plan, so a
// plan depends only on its length, direction, processor and the stored text, never on what
// this process planned before.
fftwf_plan deterministic_plan(int n, Direction dir, float* real, fftwf_complex* bins) {
    if (has_stored_plan(static_cast<std::size_t>(n), dir)) {
        fftwf_forget_wisdom();
        if (fftwf_import_wisdom_from_string(fft_wisdom::text))
            if (fftwf_plan p = make_plan(n, dir, real, bins, FFTW_PATIENT | FFTW_WISDOM_ONLY)) return p;
    }
    fftwf_forget_wisdom();
    return make_plan(n, dir, real, bins, FFTW_ESTIMATE);
}

// Plans live for the whole process, every transform of one length sharing them; the cache
// is never destroyed, so no transform can outlive its plan during shutdown.
Result<fftwf_plan> shared_plan(std::size_t n, Direction dir) {
    static std::mutex& planner_mutex = *new std::mutex;
    static auto& plans = *new std::map<std::pair<std::size_t, Direction>, fftwf_plan>;

    if (n == 0 || n > static_cast<std::size_t>(INT_MAX))
        return fail(Error::computation("Failed to process real FFT: length " + std::to_string(n) +
                                       " is outside what the FFT library can plan"));

    std::lock_guard lock(planner_mutex);
    const auto key = std::pair{n, dir};
    if (auto it = plans.find(key); it != plans.end()) return it->second;

    // Plan on scratch arrays of the same (FFTW) alignment as every owner's buffers.
    auto real = fftw_real_array(n);
    auto spectrum = fftw_complex_array(n / 2 + 1);
    fftwf_plan plan = deterministic_plan(static_cast<int>(n), dir, real.get(),
                                         reinterpret_cast<fftwf_complex*>(spectrum.get()));
    if (!plan)
        return fail(Error::computation("Failed to process real FFT: no plan for length " + std::to_string(n)));
    plans.emplace(key, plan);
    return plan;
}

}  // namespace

bool fftw_aligned(const void* p) { return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0; }

namespace {

// The new-array execute functions need the alignment the plan was made with.
void check_alignment(const void* a, const void* b) {
    if (!fftw_aligned(a) || !fftw_aligned(b)) throw InternalFailure("FFT buffer without FFTW alignment");
}

std::string describe(const fftwf_plan plan) {
    char* text = fftwf_sprint_plan(plan);
    if (!text) throw std::bad_alloc();
    std::string s(text);
    std::free(text);
    return s;
}

}  // namespace

FftwArray<float> fftw_real_array(std::size_t n) { return fftw_array<float>(n); }
FftwArray<std::complex<float>> fftw_complex_array(std::size_t n) { return fftw_array<std::complex<float>>(n); }

Result<RealFft> RealFft::create(std::size_t n) {
    auto plan = shared_plan(n, Direction::Forward);
    if (!plan) return fail(plan.error());
    return RealFft(n, *plan);
}

void RealFft::execute(const float* in, std::complex<float>* out) const {
    check_alignment(in, out);
    // An out-of-place r2c transform leaves its input unchanged.
    fftwf_execute_dft_r2c(plan_, const_cast<float*>(in), reinterpret_cast<fftwf_complex*>(out));
}

std::string RealFft::plan_description() const { return describe(plan_); }

Result<InverseRealFft> InverseRealFft::create(std::size_t n) {
    auto plan = shared_plan(n, Direction::Inverse);
    if (!plan) return fail(plan.error());
    return InverseRealFft(n, *plan);
}

void InverseRealFft::execute(std::complex<float>* in, float* out) const {
    check_alignment(in, out);
    fftwf_execute_dft_c2r(plan_, reinterpret_cast<fftwf_complex*>(in), out);
}

std::string InverseRealFft::plan_description() const { return describe(plan_); }

}  // namespace dz
