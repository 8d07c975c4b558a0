#pragma once
// Argument binding by position or keyword, and conversion of single arguments.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "py/core.hpp"

namespace py {

// The arguments of a vectorcall-style entry point.
struct CallArgs {
    PyObject* const* args = nullptr;
    Py_ssize_t nargs = 0;
    PyObject* kwnames = nullptr;
};

// Matches arguments to `names` (the first `required` must be given). Raises TypeError for
// missing, unknown, duplicated or surplus arguments. Slots of absent optional arguments
// are NULL. All references are borrowed from the call.
void bind_arguments(const char* function, const char* const* names, std::size_t count, std::size_t required,
                    const CallArgs& call, PyObject** out);
void bind_arguments(const char* function, const char* const* names, std::size_t count, std::size_t required,
                    PyObject* args_tuple, PyObject* kwargs, PyObject** out);

template <std::size_t N>
struct Signature {
    const char* function;
    std::array<const char*, N> names;
    std::size_t required = N;

    std::array<PyObject*, N> bind(const CallArgs& call) const {
        std::array<PyObject*, N> out{};
        bind_arguments(function, names.data(), N, required, call, out.data());
        return out;
    }
    std::array<PyObject*, N> bind(PyObject* args, PyObject* kwargs) const {
        std::array<PyObject*, N> out{};
        bind_arguments(function, names.data(), N, required, args, kwargs, out.data());
        return out;
    }
};

// Conversions; `name` is the argument's name for messages. None counts as absent in
// `optional(...)` only.
std::uint64_t to_u64(PyObject* o, const char* name);
float to_f32(PyObject* o, const char* name);
double to_f64(PyObject* o, const char* name);
bool to_bool(PyObject* o, const char* name);
std::string to_string(PyObject* o, const char* name);

// Any sequence except str, each item converted by `item(PyObject*, const char* name)`.
template <class F>
auto to_vector(PyObject* o, const char* name, F&& item) {
    using T = decltype(item(o, name));
    if (PyUnicode_Check(o))
        raise(PyExc_TypeError, std::string("argument '") + name + "': 'str' object cannot be converted to a sequence");
    if (!PySequence_Check(o))
        raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(o) +
                                   "' object is not a sequence");
    Ref fast = Ref::check(PySequence_Fast(o, name));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(item(items[i], name));
    return out;
}

template <class F>
auto optional(PyObject* o, F&& convert) -> std::optional<decltype(convert(o))> {
    if (o == nullptr || o == Py_None) return std::nullopt;
    return convert(o);
}

}  // namespace py
