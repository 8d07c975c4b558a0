#pragma once
// Foundations of the binding layer: owned references, raising Python exceptions from C++,
// and the guard every entry point runs its body in.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace py {

// Thrown when a Python exception is already set; the guard turns it into a NULL return.
struct Raised {};

// An owned (strong) reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}  // steals
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    // Takes a new reference returned by the C API; NULL means an exception is set.
    static Ref check(PyObject* p) {
        if (!p) throw Raised{};
        return Ref(p);
    }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

[[noreturn]] void raise(PyObject* type, const std::string& message);
// A core error as ValueError (or `type`) with its display text.
[[noreturn]] void raise_error(const dz::Error& error, PyObject* type = PyExc_ValueError);
// The internal-failure exception; derived from BaseException so ordinary handlers let it pass.
[[noreturn]] void raise_internal(const std::string& message);
PyObject* internal_failure_type();

// Unwraps a core result or raises its error.
template <class T>
T unwrap(dz::Result<T>&& r, PyObject* type = PyExc_ValueError) {
    if (!r) raise_error(r.error(), type);
    return std::move(*r);
}
inline void unwrap(dz::Status&& r, PyObject* type = PyExc_ValueError) {
    if (!r) raise_error(r.error(), type);
}

void set_internal_failure(const char* message) noexcept;

// Runs the body of an entry point; every C++ failure becomes a Python exception.
template <class F>
auto guard(F&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const Raised&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A container asked for more elements than memory can address: a caller-given
        // size too large to serve, not a broken invariant.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_failure(e.what());
    } catch (...) {
        set_internal_failure("unknown internal failure");
    }
    if constexpr (std::is_same_v<decltype(body()), int>)
        return -1;
    else
        return nullptr;
}

// Releases the interpreter lock for its scope, so other Python threads run while the core
// works, and takes it back when the scope ends (also on unwinding). Nothing inside may touch
// a Python object: arguments are converted before, results built after. With `release` false
// the lock stays held.
class LockReleased {
public:
    explicit LockReleased(bool release = true) : state_(release ? PyEval_SaveThread() : nullptr) {}
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;
    ~LockReleased() {
        if (state_) PyEval_RestoreThread(state_);
    }

private:
    PyThreadState* state_;
};

// Elements of work below which the lock is kept. Handing the lock over and taking it back
// costs up to about a microsecond when no other thread wants it, as much as copying a few
// thousand floats; from 16 Ki elements on, even the cheapest call (a stacking copy) works
// several times longer than that, and feature and resampling calls hundreds of times.
inline constexpr std::size_t release_threshold = 16384;
// Feature extraction and reconstruction cost about 20 ns a value (a transform step and the
// value maps), some sixteen times a copy: their calls count each sample or feature value as
// this many elements, so a one-second file at 16 kHz (0.3 ms of work) lets other threads run.
inline constexpr std::size_t feature_work_per_value = 16;

// Runs core work on `elements` samples or values and returns its result, with the
// interpreter lock released when the work is large enough to pay for it.
template <class F>
auto run_unlocked(std::size_t elements, F&& work) -> decltype(work()) {
    LockReleased released(elements >= release_threshold);
    return work();
}
// Runs core work whose cost is unknown beforehand (a file), always without the lock.
template <class F>
auto run_unlocked(F&& work) -> decltype(work()) {
    LockReleased released;
    return work();
}

// Python values from C++ values (new references).
Ref to_py(std::uint64_t v);
Ref to_py(std::int64_t v);
Ref to_py(double v);
Ref to_py(float v);  // widened to double
Ref to_py_bool(bool v);
Ref to_py(std::string_view s);
inline Ref none() { return Ref::borrow(Py_None); }

Ref tuple(std::initializer_list<PyObject*> items);

// The Python name of o's type, as type(o).__name__ gives it ("int", "TransformType").
std::string type_name(PyObject* o);  // steals nothing; items must be non-null

}  // namespace py
