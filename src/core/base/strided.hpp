#pragma once
// Read-only strided views of caller memory. Strides are in bytes and may be negative or
// not a multiple of the element size, so elements are read with memcpy.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace dz {

template <class T>
class Strided {
public:
    Strided() = default;
    Strided(const void* base, std::size_t size, std::ptrdiff_t stride)
        : base_(static_cast<const std::byte*>(base)), size_(size), stride_(stride) {}
    Strided(std::span<const T> s) : Strided(s.data(), s.size(), sizeof(T)) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::ptrdiff_t stride() const { return stride_; }

    T operator[](std::size_t i) const {
        T v;
        std::memcpy(&v, base_ + static_cast<std::ptrdiff_t>(i) * stride_, sizeof(T));
        return v;
    }

    // Dense and aligned: the elements can be read as a span.
    bool contiguous() const {
        return size_ <= 1 || (stride_ == static_cast<std::ptrdiff_t>(sizeof(T)) &&
                              reinterpret_cast<std::uintptr_t>(base_) % alignof(T) == 0);
    }
    std::span<const T> span() const { return {reinterpret_cast<const T*>(base_), size_}; }

    // Pulls a dense view towards the cache ahead of its turn, where the work between two
    // views would leave the hardware prefetcher behind.
    void prefetch() const {
        if (!contiguous()) return;
        for (std::size_t i = 0; i < size_ * sizeof(T); i += 64) __builtin_prefetch(base_ + i);
    }

    Strided subview(std::size_t offset, std::size_t count) const {
        return Strided(base_ + static_cast<std::ptrdiff_t>(offset) * stride_, count, stride_);
    }

    void copy_to(T* out) const {
        if (contiguous()) {
            if (size_) std::memcpy(out, base_, size_ * sizeof(T));
            return;
        }
        for (std::size_t i = 0; i < size_; ++i) out[i] = (*this)[i];
    }
    std::vector<T> to_vector() const {
        std::vector<T> v(size_);
        copy_to(v.data());
        return v;
    }

private:
    const std::byte* base_ = nullptr;
    std::size_t size_ = 0;
    std::ptrdiff_t stride_ = sizeof(T);
};

// Row-major view of a two-dimensional array (rows x cols).
template <class T>
class Strided2 {
public:
    Strided2() = default;
    Strided2(const void* base, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
             std::ptrdiff_t col_stride)
        : base_(static_cast<const std::byte*>(base)), rows_(rows), cols_(cols), row_stride_(row_stride),
          col_stride_(col_stride) {}

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    Strided<T> row(std::size_t r) const {
        return Strided<T>(base_ + static_cast<std::ptrdiff_t>(r) * row_stride_, cols_, col_stride_);
    }
    T operator()(std::size_t r, std::size_t c) const { return row(r)[c]; }

private:
    const std::byte* base_ = nullptr;
    std::size_t rows_ = 0, cols_ = 0;
    std::ptrdiff_t row_stride_ = 0, col_stride_ = 0;
};

// View of an array of any number of dimensions.
template <class T>
struct StridedNd {
    const std::byte* base = nullptr;
    std::vector<std::size_t> shape;
    std::vector<std::ptrdiff_t> strides;  // bytes

    std::size_t size() const {
        std::size_t n = 1;
        for (auto s : shape) n *= s;
        return n;
    }
    std::size_t ndim() const { return shape.size(); }

    // Calls fn(element) for every element in C order.
    template <class F>
    void for_each(F&& fn) const {
        const std::size_t total = size();
        if (total == 0) return;
        if (shape.empty()) {
            fn(load(base));
            return;
        }
        std::vector<std::size_t> idx(shape.size(), 0);
        const std::size_t last = shape.size() - 1;
        const std::byte* p = base;
        for (std::size_t done = 0; done < total;) {
            for (std::size_t i = 0; i < shape[last]; ++i) fn(load(p + static_cast<std::ptrdiff_t>(i) * strides[last]));
            done += shape[last];
            // Advance the outer indices like an odometer.
            std::size_t d = last;
            while (d > 0) {
                --d;
                p += strides[d];
                if (++idx[d] < shape[d]) break;
                p -= static_cast<std::ptrdiff_t>(shape[d]) * strides[d];
                idx[d] = 0;
            }
        }
    }

    static T load(const std::byte* p) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        return v;
    }
};

}  // namespace dz
