#pragma once
// Running state behind a reader-writer lock. An internal failure that escapes while the
// write lock is held poisons the state: later writers get a LockError, as with a lock
// whose holder died.
#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/error.hpp"

namespace dz {

inline constexpr const char* poisoned_lock_text = "poisoned lock: another task failed inside";

// Reader-writer lock for state steps that last a few nanoseconds, taken once per frame: an
// uncontended write lock is one compare-exchange and its release one plain store, where a
// pthread rwlock costs two library calls and two atomic operations. A waiter yields its core,
// since the holder may be descheduled while the cores are shared.
class SpinRwLock {
public:
    void lock() {
        while (!try_lock()) std::this_thread::yield();
    }
    bool try_lock() {
        int idle = 0;
        return state_.compare_exchange_strong(idle, writer, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() { state_.store(0, std::memory_order_release); }

    void lock_shared() {
        for (;;) {
            int readers = state_.load(std::memory_order_relaxed);
            if (readers != writer && state_.compare_exchange_weak(readers, readers + 1, std::memory_order_acquire,
                                                                  std::memory_order_relaxed))
                return;
            std::this_thread::yield();
        }
    }
    void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

private:
    static constexpr int writer = -1;
    std::atomic<int> state_{0};  // -1: a writer holds it, n >= 0: n readers
};

template <class T, class Lock = std::shared_mutex>
class Guarded {
public:
    template <class... A>
    explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

    // Runs fn(T&), which returns a Result or Status, under the write lock. `lock_text` is
    // the LockError message reported when the state is poisoned.
    template <class F>
    auto write(F&& fn, const char* lock_text = poisoned_lock_text) -> decltype(fn(std::declval<T&>())) {
        std::unique_lock lock(mutex_);
        if (poisoned_) return fail(Error::lock(lock_text));
        Poisoner poisoner{poisoned_};
        try {
            auto r = fn(value_);
            poisoner.armed = false;
            return r;
        } catch (const std::bad_alloc&) {
            // Running out of memory is not a broken invariant: steps allocate their results
            // before they change any state, so the state is still whole.
            poisoner.armed = false;
            throw;
        } catch (const std::length_error&) {
            poisoner.armed = false;
            throw;
        }
    }

    // Runs fn(const T&) under the read lock; reading poisoned state is allowed.
    template <class F>
    auto read(F&& fn) const {
        std::shared_lock lock(mutex_);
        return fn(static_cast<const T&>(value_));
    }

    bool poisoned() const {
        std::shared_lock lock(mutex_);
        return poisoned_;
    }

private:
    struct Poisoner {
        bool& flag;
        bool armed = true;
        ~Poisoner() {
            if (armed) flag = true;
        }
    };

    mutable Lock mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace dz
