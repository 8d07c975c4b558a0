/*
 * Converts complex arrays to and from the stacked float layout, and extracts either half of a
 * stacked array. Each result is a new row-major NdArray. Each public function checks the shape,
 * sizes its output from the input's element count, then walks the input one last-axis row at a
 * time with for_each_row. Within a row it follows the last-axis stride and writes the output
 * contiguously. Because rows are visited in C order, a strided input comes out packed.
 */
#include "dsp/stacked_complex.hpp"

#include <cstdint>
#include <cstring>

namespace dz {

namespace {

// Values are moved as bit patterns so that none passes through arithmetic.
void copy_float_bits(std::byte* dst, const std::byte* src) { std::memcpy(dst, src, sizeof(float)); }

// Calls fn(row) with the address of the first element of every last-axis row, in C order
// of the leading axes.
template <class T, class F>
void for_each_row(const StridedNd<T>& a, F&& fn) {
    // Needs ndim() of at least 1, which every caller checks before calling.
    const std::size_t lead = a.ndim() - 1;
    std::size_t rows = 1;
    // Any leading extent of 0 makes rows 0, so fn is never called.
    for (std::size_t d = 0; d < lead; ++d) rows *= a.shape[d];
    std::vector<std::size_t> idx(lead, 0);
    const std::byte* p = a.base;
    for (std::size_t r = 0; r < rows; ++r) {
        fn(p);
        // Odometer step over the leading axes, last axis fastest. Leading shape (2, 3) visits
        // (0,0), (0,1), (0,2), (1,0) and so on: each step adds an axis's stride, and when that
        // axis runs past its extent the step takes back the axis's full span and carries into the
        // axis before it.
        for (std::size_t d = lead; d-- > 0;) {
            p += a.strides[d];
            if (++idx[d] < a.shape[d]) break;
            p -= static_cast<std::ptrdiff_t>(a.shape[d]) * a.strides[d];
            idx[d] = 0;
        }
    }
}

// Both readers of the stacked layout check the shape the same way; gives the half length.
Result<std::size_t> stacked_half(const StridedNd<float>& stacked) {
    if (stacked.ndim() == 0) return fail(ErrorKind::InsufficientDimensions);
    const std::size_t m = stacked.shape.back();
    // An odd last extent cannot split into two halves: 7 fails while 8 gives 4. An extent of 0
    // passes and gives empty halves.
    if (m % 2 != 0) return fail(ErrorKind::InvalidLastDimension);
    return m / 2;
}

// Needs a non-empty shape; every caller passes one that has passed an ndim() check.
std::vector<std::size_t> with_last(std::vector<std::size_t> shape, std::size_t last) {
    shape.back() = last;
    return shape;
}

const std::byte* at(const std::byte* row, std::size_t j, std::ptrdiff_t stride) {
    return row + static_cast<std::ptrdiff_t>(j) * stride;
}

Result<NdArray<float>> copy_stacked_half(const StridedNd<float>& stacked, bool imaginary) {
    const auto half = stacked_half(stacked);
    if (!half) return fail(half.error());
    const std::size_t n = *half;
    // The imaginary parts start n elements into each stacked row.
    const std::size_t from = imaginary ? n : 0;
    const std::ptrdiff_t s = stacked.strides.back();
    // Each row of 2n values yields n, so the output holds half the element count.
    NdArray<float> out{ResultVector<float>(stacked.size() / 2), with_last(stacked.shape, n)};
    auto* dst = reinterpret_cast<std::byte*>(out.data.data());
    for_each_row(stacked, [&](const std::byte* row) {
        // dst is captured by reference, so it keeps advancing across rows.
        for (std::size_t j = 0; j < n; ++j, dst += sizeof(float)) copy_float_bits(dst, at(row, from + j, s));
    });
    return out;
}

}  // namespace

Result<NdArray<float>> stack_complex(const StridedNd<std::complex<float>>& unstacked) {
    if (unstacked.ndim() == 0) return fail(ErrorKind::InsufficientDimensions);
    const std::size_t n = unstacked.shape.back();
    const std::ptrdiff_t s = unstacked.strides.back();
    NdArray<float> out{ResultVector<float>(unstacked.size() * 2), with_last(unstacked.shape, 2 * n)};
    auto* re = reinterpret_cast<std::byte*>(out.data.data());
    for_each_row(unstacked, [&](const std::byte* row) {
        // The real parts fill the first n floats of each output row and the imaginary parts the
        // next n, e.g. n = 3 gives re0 re1 re2 im0 im1 im2.
        std::byte* im = re + n * sizeof(float);
        for (std::size_t j = 0; j < n; ++j) {
            copy_float_bits(re + j * sizeof(float), at(row, j, s));
            // std::complex<float> stores the real part first, so the imaginary part sits
            // sizeof(float) bytes after it.
            copy_float_bits(im + j * sizeof(float), at(row, j, s) + sizeof(float));
        }
        // Moves to the next output row, 2n floats on.
        re += 2 * n * sizeof(float);
    });
    return out;
}

Result<NdArray<std::complex<float>>> unstack_complex(const StridedNd<float>& stacked) {
    const auto half = stacked_half(stacked);
    if (!half) return fail(half.error());
    const std::size_t n = *half;
    const std::ptrdiff_t s = stacked.strides.back();
    NdArray<std::complex<float>> out{ResultVector<std::complex<float>>(stacked.size() / 2),
                                     with_last(stacked.shape, n)};
    auto* dst = reinterpret_cast<std::byte*>(out.data.data());
    for_each_row(stacked, [&](const std::byte* row) {
        for (std::size_t j = 0; j < n; ++j, dst += sizeof(std::complex<float>)) {
            copy_float_bits(dst, at(row, j, s));
            // The stacked row holds element j's real part at j and its imaginary part at n + j.
            copy_float_bits(dst + sizeof(float), at(row, n + j, s));
        }
    });
    return out;
}

Result<NdArray<float>> stacked_complex_real(const StridedNd<float>& stacked) {
    return copy_stacked_half(stacked, false);
}

Result<NdArray<float>> stacked_complex_imag(const StridedNd<float>& stacked) {
    return copy_stacked_half(stacked, true);
}

}  // namespace dz
