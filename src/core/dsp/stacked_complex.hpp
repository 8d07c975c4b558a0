#pragma once
// The stacked layout of complex spectra for real-valued models: along the last axis, all
// real parts first, then all imaginary parts. Values are moved bit for bit (NaN payloads
// and negative zeros survive); inputs are read through their strides.
#include <complex>
#include <cstddef>
#include <vector>

#include "base/error.hpp"
#include "base/result_buffer.hpp"
#include "base/strided.hpp"

namespace dz {

// A new row-major array and its shape; every element is written before it is handed out,
// so its buffer starts uninitialised (and large ones reuse freed memory).
template <class T>
struct NdArray {
    ResultVector<T> data;
    std::vector<std::size_t> shape;
};

// (..., n) complex -> (..., 2n) float.
Result<NdArray<float>> stack_complex(const StridedNd<std::complex<float>>& unstacked);
// (..., 2n) float -> (..., n) complex.
Result<NdArray<std::complex<float>>> unstack_complex(const StridedNd<float>& stacked);
// (..., 2n) float -> (..., n) float: the real or the imaginary half.
Result<NdArray<float>> stacked_complex_real(const StridedNd<float>& stacked);
Result<NdArray<float>> stacked_complex_imag(const StridedNd<float>& stacked);

}  // namespace dz
