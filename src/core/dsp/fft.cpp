#include "dsp/fft.hpp"

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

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

// Plans live for the whole process; every transform of one length shares them. The cache
// is never destroyed, so the plans stay reachable to the end and a leak check at exit
// finds nothing to report.
Result<fftwf_plan> shared_plan(std::size_t n, Direction dir) {
    static std::mutex planner_mutex;
    static auto& plans = *new std::map<std::pair<std::size_t, Direction>, fftwf_plan>;

    if (n == 0 || n > static_cast<std::size_t>(INT_MAX))
        return fail(Error::computation("Failed to process real FFT: length " + std::to_string(n) +
                                       " is outside what the FFT library can plan"));

    std::lock_guard lock(planner_mutex);
    const auto key = std::pair{n, dir};
    if (auto it = plans.find(key); it != plans.end()) return it->second;

    // Plan on scratch arrays of the same (FFTW) alignment as every owner's buffers.
    // Estimated, not measured, plans: a plan picked by timing can differ from run to run,
    // and with it the last bits of every spectrum. Features must come out the same every
    // time; measuring gained at most 0.2 us per frame at the usual lengths (256 to 1024).
    auto real = fftw_real_array(n);
    auto spectrum = fftw_complex_array(n / 2 + 1);
    auto* bins = reinterpret_cast<fftwf_complex*>(spectrum.get());
    const int len = static_cast<int>(n);
    fftwf_plan plan = dir == Direction::Forward ? fftwf_plan_dft_r2c_1d(len, real.get(), bins, FFTW_ESTIMATE)
                                                : fftwf_plan_dft_c2r_1d(len, bins, real.get(), FFTW_ESTIMATE);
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

Result<InverseRealFft> InverseRealFft::create(std::size_t n) {
    auto plan = shared_plan(n, Direction::Inverse);
    if (!plan) return fail(plan.error());
    return InverseRealFft(n, *plan);
}

void InverseRealFft::execute(std::complex<float>* in, float* out) const {
    check_alignment(in, out);
    fftwf_execute_dft_c2r(plan_, reinterpret_cast<fftwf_complex*>(in), out);
}

}  // namespace dz
