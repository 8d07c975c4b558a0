#pragma once
// Result buffers for whole-signal outputs that are written in full right after allocation.
//
// std::vector<T>(n) zeroes every element first: for a 150 MB spectrogram that is one wasted
// pass over memory and, worse, every 4 KiB page faulted in and cleared by the kernel before
// the real data arrive. ResultVector leaves its elements uninitialised and asks the kernel
// for transparent huge pages on large buffers (as NumPy's own allocator does), so a page
// fault covers 2 MiB instead of 4 KiB.
//
// Large buffers are also reused: when one is freed (its vector destroyed, or the NumPy array
// that adopted it collected) it goes back to a bounded process-wide cache with its pages
// still mapped, and the next large result of a similar size takes it. A loop over long
// files then stops paying the kernel for clearing fresh pages on every call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace dz {

// Blocks of `large_block_threshold` bytes and more: a block of at least `bytes` bytes,
// 2 MiB-aligned, from the cache or fresh (throws std::bad_alloc), and its return. Safe from
// any thread; a block is only ever handed out again after it has been given back.
inline constexpr std::size_t large_block_threshold = std::size_t{4} << 20;
void* take_large_block(std::size_t bytes);
void give_back_large_block(void* p) noexcept;

template <class T>
struct UninitialisedAllocator {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "elements left uninitialised must need no construction");
    using value_type = T;

    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= large_block_threshold) return static_cast<T*>(take_large_block(bytes));
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) {
        if (n * sizeof(T) >= large_block_threshold)
            give_back_large_block(p);
        else
            std::free(p);
    }

    // Value-initialisation (resize, the size constructor) leaves the element as it is.
    template <class U>
    void construct(U*) {}
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }

    template <class U>
    bool operator==(const UninitialisedAllocator<U>&) const { return true; }
};

// A vector whose resize() does not clear: every element must be written before it is read.
template <class T>
using ResultVector = std::vector<T, UninitialisedAllocator<T>>;

// Maps the reserved pages of a result that is about to be written front to back, in one call:
// faulting them in one by one costs more than computing a second of features. A hint only
// (Linux 5.14 and later); whether the kernel follows it changes no value.
template <class T>
void populate_pages(const ResultVector<T>& v) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t page = 4096;
    const std::size_t bytes = v.capacity() * sizeof(T);
    if (bytes < (std::size_t{32} << 10)) return;  // a few pages are not worth a call
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1), last = (begin + bytes) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)v;
#endif
}

}  // namespace dz
