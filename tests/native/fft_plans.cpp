// The FFT plans the transforms run: for every stored (length, direction) the plan read back
// from the stored wisdom (or, where this processor cannot run it, the estimate plan), for
// other lengths the estimate plan; the same bits as that plan wherever the buffers lie.
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "dsp/fft.hpp"
#include "dsp/fft_wisdom.hpp"

namespace {

int failures = 0;

void expect(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
}

std::string describe(fftwf_plan p) {
    char* s = fftwf_sprint_plan(p);
    std::string out(s);
    std::free(s);
    return out;
}

// The plan FFTW makes for (n, forward) on a clean planner: from the stored wisdom alone when
// `from_wisdom`, else by estimate; null when the wisdom cannot plan it on this processor.
fftwf_plan reference_plan(std::size_t n, bool forward, bool from_wisdom) {
    fftwf_forget_wisdom();
    if (from_wisdom && !fftwf_import_wisdom_from_string(dz::fft_wisdom::text)) return nullptr;
    auto real = dz::fftw_real_array(n);
    auto bins = dz::fftw_complex_array(n / 2 + 1);
    auto* c = reinterpret_cast<fftwf_complex*>(bins.get());
    const unsigned flags = from_wisdom ? FFTW_PATIENT | FFTW_WISDOM_ONLY : FFTW_ESTIMATE;
    const int len = static_cast<int>(n);
    return forward ? fftwf_plan_dft_r2c_1d(len, real.get(), c, flags) : fftwf_plan_dft_c2r_1d(len, c, real.get(), flags);
}

bool stored(std::size_t n, bool forward) {
    for (const auto& p : dz::fft_wisdom::stored_problems)
        if (p.length == n && p.forward == forward) return true;
    return false;
}

// Our forward transform of random input equals the reference plan's, bit for bit, with the
// reference run on buffers at every FFTW-aligned offset within a larger allocation.
void same_bits_anywhere(const dz::RealFft& ours, fftwf_plan ref, std::size_t n, const std::string& what) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto in = dz::fftw_real_array(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = u(rng);
    auto out = dz::fftw_complex_array(n / 2 + 1);
    ours.execute(in.get(), out.get());
    auto big_in = dz::fftw_real_array(n + 64);
    auto big_out = dz::fftw_complex_array(n / 2 + 1 + 32);
    int offsets = 0;
    for (std::size_t k = 0; k < 64; ++k) {
        float* i2 = big_in.get() + k;
        auto* o2 = big_out.get() + (64 - k) % 32;
        if (!dz::fftw_aligned(i2) || !dz::fftw_aligned(o2)) continue;
        ++offsets;
        std::memcpy(i2, in.get(), n * sizeof(float));
        fftwf_execute_dft_r2c(ref, i2, reinterpret_cast<fftwf_complex*>(o2));
        expect(std::memcmp(o2, out.get(), (n / 2 + 1) * sizeof(std::complex<float>)) == 0,
               what + ": bits differ at offset " + std::to_string(k));
    }
    expect(offsets >= 2, what + ": fewer than two aligned offsets tried");
}

void inverse_same_bits(const dz::InverseRealFft& ours, fftwf_plan ref, std::size_t n, const std::string& what) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const std::size_t m = n / 2 + 1;
    std::vector<std::complex<float>> spectrum(m);
    for (auto& z : spectrum) z = {u(rng), u(rng)};
    spectrum[0].imag(0.0f);
    spectrum[m - 1].imag(0.0f);
    auto a_in = dz::fftw_complex_array(m), b_in = dz::fftw_complex_array(m);
    std::copy(spectrum.begin(), spectrum.end(), a_in.get());
    std::copy(spectrum.begin(), spectrum.end(), b_in.get());
    auto a = dz::fftw_real_array(n), b = dz::fftw_real_array(n);
    ours.execute(a_in.get(), a.get());
    fftwf_execute_dft_c2r(ref, reinterpret_cast<fftwf_complex*>(b_in.get()), b.get());
    expect(std::memcmp(a.get(), b.get(), n * sizeof(float)) == 0, what + ": bits differ");
}

template <class Fft>
void check(std::size_t n) {
    constexpr bool forward = std::is_same_v<Fft, dz::RealFft>;
    const std::string what = (forward ? "forward " : "inverse ") + std::to_string(n);
    // Ours first: the reference planning below clears the wisdom it was read from.
    auto fft = Fft::create(n);
    if (!fft) return expect(false, what + ": no transform");
    const std::string ours = fft->plan_description();
    fftwf_plan wisdom = stored(n, forward) ? reference_plan(n, forward, true) : nullptr;
    fftwf_plan ref = wisdom ? wisdom : reference_plan(n, forward, false);
    expect(ours == describe(ref), what + ": plan is not the " + (wisdom ? "stored" : "estimate") + " one:\n" + ours +
                                      "\nexpected\n" + describe(ref));
    if constexpr (forward)
        same_bits_anywhere(*fft, ref, n, what);
    else
        inverse_same_bits(*fft, ref, n, what);
    if (wisdom) std::printf("%s stored\n", what.c_str());
}

}  // namespace

int main() {
    expect(std::size(dz::fft_wisdom::stored_problems) > 0, "no stored plans");
    // Stored lengths between lengths without stored plans, in both orders: no plan may
    // depend on what was planned before it.
    for (std::size_t n : {1024, 500, 256, 320, 400, 12, 512}) {
        check<dz::RealFft>(n);
        check<dz::InverseRealFft>(n);
    }
    std::printf(failures ? "failed\n" : "ok\n");
    return failures ? 1 : 0;
}
