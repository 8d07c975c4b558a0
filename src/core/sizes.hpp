#pragma once
// Element counts for result buffers sized by caller-given numbers, and room for large results.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace dz {

// a * b elements of T; a count no vector could hold is reported as exhausted memory rather
// than wrapping around to a small buffer.
template <class T>
std::size_t checked_count(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::vector<T>().max_size() / a) throw std::bad_alloc();
    return static_cast<std::size_t>(a * b);
}

// Asks the kernel to back a large buffer with huge pages, as NumPy does for its own large
// arrays: first touching 100 MiB of fresh memory otherwise takes some 25,000 page faults,
// which cost more than the work that fills it. Only whole huge pages inside the buffer are
// advised; memory next to it is left alone.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page - 1);
    // Only advice: a kernel without huge pages refuses, and the buffer works as before.
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Reserves room for n elements of a result that is about to be filled.
template <class T>
void reserve_result(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

// Moves the elements into new storage for `capacity` of them (at least their count), advised
// before the copy touches it.
template <class T>
void regrow(std::vector<T>& v, std::size_t capacity) {
    std::vector<T> bigger;
    reserve_result(bigger, std::max(capacity, v.size()));
    bigger.assign(v.begin(), v.end());
    v.swap(bigger);
}

}  // namespace dz
