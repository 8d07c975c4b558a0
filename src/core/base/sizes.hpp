#pragma once
// Element counts for result buffers sized by caller-given numbers.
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

}  // namespace dz
