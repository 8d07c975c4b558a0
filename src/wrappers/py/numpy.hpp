#pragma once
// NumPy arrays in and out: exact-dtype, exact-rank argument views over the caller's memory,
// and new arrays that adopt a core buffer without copying it.
#include <complex>
#include <cstdint>
#include <vector>

#include "py/core.hpp"
#include "base/strided.hpp"

namespace py {

// Locates NumPy's C API table (NumPy 1.x and 2.x); raises ImportError when NumPy is missing.
void import_numpy();

// Element types the module exchanges with NumPy.
template <class T>
struct DType;
template <>
struct DType<float> {
    static constexpr int num = 11;  // NPY_FLOAT32
    static constexpr const char* name = "float32";
};
template <>
struct DType<std::complex<float>> {
    static constexpr int num = 14;  // NPY_COMPLEX64
    static constexpr const char* name = "complex64";
};
template <>
struct DType<std::int32_t> {
    static constexpr int num = 5;  // NPY_INT32
    static constexpr const char* name = "int32";
};
template <>
struct DType<std::int64_t> {
    static constexpr int num = 7;  // NPY_INT64
    static constexpr const char* name = "int64";
};

// Raw facts about an accepted array argument; the array is held for the call.
struct ArrayArg {
    Ref array;
    const void* data = nullptr;
    std::vector<std::size_t> shape;
    std::vector<std::ptrdiff_t> strides;  // bytes
};

// Accepts `o` if it is an ndarray with `ndim` dimensions (any when ndim < 0) and a dtype
// equivalent to `dtype_num`; otherwise TypeError naming the argument and the mismatch.
ArrayArg accept_array(PyObject* o, const char* name, int ndim, int dtype_num, const char* dtype_name);

// Whether `o` would be accepted by accept_array; raises nothing.
bool is_array(PyObject* o, int ndim, int dtype_num);

template <class T>
dz::Strided<T> array1(PyObject* o, const char* name, ArrayArg& hold) {
    hold = accept_array(o, name, 1, DType<T>::num, DType<T>::name);
    return dz::Strided<T>(hold.data, hold.shape[0], hold.strides[0]);
}
template <class T>
dz::Strided2<T> array2(PyObject* o, const char* name, ArrayArg& hold) {
    hold = accept_array(o, name, 2, DType<T>::num, DType<T>::name);
    return dz::Strided2<T>(hold.data, hold.shape[0], hold.shape[1], hold.strides[0], hold.strides[1]);
}
// ndim < 0: any number of dimensions.
template <class T>
dz::StridedNd<T> array_nd(PyObject* o, const char* name, ArrayArg& hold, int ndim = -1) {
    hold = accept_array(o, name, ndim, DType<T>::num, DType<T>::name);
    return dz::StridedNd<T>{static_cast<const std::byte*>(hold.data), hold.shape, hold.strides};
}

// A new C-contiguous array of `shape` that takes ownership of `data` (no copy).
// The element count of `shape` must equal data.size().
Ref adopt_vector_raw(void* vec, void* data, void (*destroy)(void*), const std::size_t* shape, int ndim,
                     int dtype_num);

// Any core vector (whatever its allocator) becomes the array's buffer.
template <class T, class A>
Ref to_array(std::vector<T, A>&& data, const std::size_t* shape, int ndim) {
    using Vec = std::vector<T, A>;
    auto* owned = new Vec(std::move(data));
    return adopt_vector_raw(
        owned, owned->data(), [](void* p) { delete static_cast<Vec*>(p); }, shape, ndim, DType<T>::num);
}
template <class T, class A>
Ref to_array(std::vector<T, A>&& data, std::initializer_list<std::size_t> shape) {
    return to_array(std::move(data), shape.begin(), static_cast<int>(shape.size()));
}
template <class T, class A>
Ref to_array(std::vector<T, A>&& data, const std::vector<std::size_t>& shape) {
    return to_array(std::move(data), shape.data(), static_cast<int>(shape.size()));
}
template <class T, class A>
Ref to_array(std::vector<T, A>&& data) {
    const std::size_t n = data.size();
    return to_array(std::move(data), {n});
}

}  // namespace py
