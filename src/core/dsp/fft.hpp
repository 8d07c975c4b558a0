#pragma once
// Unnormalised real FFTs of any length through FFTW single precision.
//
// Planning is not thread-safe in FFTW, so plans are made under one process-wide mutex,
// once per (length, direction), and cached for the life of the process. Executing a plan
// is thread-safe; every owner runs the shared plan on its own aligned buffers with the
// new-array execute functions, so no frame allocates. How plans are chosen, so that every
// process computes the same bits: see deterministic_plan in fft.cpp. Planning clears FFTW's
// process-wide wisdom, which another FFTW user in the same process would lose.
#include <complex>
#include <cstddef>
#include <memory>
#include <string>

#include <fftw3.h>

#include "base/error.hpp"

namespace dz {

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

// A zero-filled array with FFTW's SIMD alignment (throws std::bad_alloc when memory runs out).
template <class T>
using FftwArray = std::unique_ptr<T[], FftwFree>;

FftwArray<float> fftw_real_array(std::size_t n);
FftwArray<std::complex<float>> fftw_complex_array(std::size_t n);

// Whether a buffer has the alignment of the arrays above, which the shared plans need.
bool fftw_aligned(const void* p);

// Forward: X[k] = sum_n x[n] exp(-j 2 pi k n / N), k = 0 .. N/2.
class RealFft {
public:
    static Result<RealFft> create(std::size_t n);

    std::size_t length() const { return n_; }
    std::size_t spectrum_size() const { return n_ / 2 + 1; }

    // `in` holds length() samples, `out` spectrum_size() bins; both fftw_aligned().
    void execute(const float* in, std::complex<float>* out) const;

    // FFTW's account of the plan: its algorithm steps and codelets.
    std::string plan_description() const;

private:
    RealFft(std::size_t n, fftwf_plan plan) : n_(n), plan_(plan) {}
    std::size_t n_;
    fftwf_plan plan_;
};

// Inverse: y[n] = sum_k X[k] exp(+j 2 pi k n / N) over the Hermitian extension of the
// N/2 + 1 given bins. FFTW may overwrite `in`.
class InverseRealFft {
public:
    static Result<InverseRealFft> create(std::size_t n);

    std::size_t length() const { return n_; }
    std::size_t spectrum_size() const { return n_ / 2 + 1; }

    void execute(std::complex<float>* in, float* out) const;

    std::string plan_description() const;

private:
    InverseRealFft(std::size_t n, fftwf_plan plan) : n_(n), plan_(plan) {}
    std::size_t n_;
    fftwf_plan plan_;
};

}  // namespace dz
