#pragma once
// Argument binding by position or keyword, and conversion of single arguments.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/core.hpp"

namespace py {

// The arguments of a vectorcall-style entry point.
struct CallArgs {
    PyObject* const* args = nullptr;
    Py_ssize_t nargs = 0;
    PyObject* kwnames = nullptr;
};

// Matches arguments to `params` (see Signature). Raises TypeError for missing, unknown,
// duplicated or surplus arguments. Slots of absent optional arguments are NULL. All
// references are borrowed from the call.
void bind_arguments(const char* function, const char* const* params, std::size_t count, const CallArgs& call,
                    PyObject** out);
void bind_arguments(const char* function, const char* const* params, std::size_t count, PyObject* args_tuple,
                    PyObject* kwargs, PyObject** out);

// The one declaration of a callable's Python face: its name, its parameters as the text
// signature shows them ("path", or "frame_size=64" for an optional one, whose absence
// leaves its slot NULL and selects the default in the body), and its description. Argument
// binding and the docstring's text signature are both made from it.
template <std::size_t N>
struct Signature {
    const char* function;
    std::array<const char*, N> params;
    const char* doc = "";

    std::array<PyObject*, N> bind(const CallArgs& call) const {
        std::array<PyObject*, N> out{};
        bind_arguments(function, params.data(), N, call, out.data());
        return out;
    }
    std::array<PyObject*, N> bind(PyObject* args, PyObject* kwargs) const {
        std::array<PyObject*, N> out{};
        bind_arguments(function, params.data(), N, args, kwargs, out.data());
        return out;
    }
};

// CPython's docstring convention: "name($self, a, b=None)\n--\n\n" and the description.
// `name` is the class name for a constructor; `method` adds $self. The text lives as long
// as the process.
const char* text_signature_doc(const char* name, const char* const* params, std::size_t count, bool method,
                               const char* doc);
template <std::size_t N>
const char* text_signature_doc(const Signature<N>& sig, bool method) {
    return text_signature_doc(sig.function, sig.params.data(), N, method, sig.doc);
}

// Conversions; `name` is the argument's name for messages. None counts as absent in
// `optional(...)` only.
std::uint64_t to_u64(PyObject* o, const char* name);
float to_f32(PyObject* o, const char* name);
double to_f64(PyObject* o, const char* name);
bool to_bool(PyObject* o, const char* name);
std::string to_string(PyObject* o, const char* name);
// A file path: a str, or an os.PathLike whose __fspath__ gives a str.
std::string to_path(PyObject* o, const char* name);

// Unsigned values narrower than 64 bits: OverflowError when out of range.
template <class U>
U to_unsigned(PyObject* o, const char* name) {
    const std::uint64_t v = to_u64(o, name);
    if (v > std::numeric_limits<U>::max())
        raise(PyExc_OverflowError, std::string("argument '") + name + "': value too large to convert");
    return static_cast<U>(v);
}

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
