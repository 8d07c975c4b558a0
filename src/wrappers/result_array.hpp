#pragma once
// NumPy arrays adopting the core's uninitialised result buffers (dz::ResultVector) without a copy.
#include "py/numpy.hpp"
#include "result_buffer.hpp"

namespace py {

template <class T>
Ref to_array(dz::ResultVector<T>&& data, std::initializer_list<std::size_t> shape) {
    auto* owned = new dz::ResultVector<T>(std::move(data));
    return adopt_vector_raw(
        owned, owned->data(), [](void* p) { delete static_cast<dz::ResultVector<T>*>(p); }, shape.begin(),
        static_cast<int>(shape.size()), DType<T>::num);
}
template <class T>
Ref to_array(dz::ResultVector<T>&& data) {
    const std::size_t n = data.size();
    return to_array(std::move(data), {n});
}

}  // namespace py
