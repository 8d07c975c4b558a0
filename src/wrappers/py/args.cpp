/*
 * Matches Python call arguments to a Signature's parameter list and converts single arguments to
 * C++ values, raising TypeError or OverflowError with messages in CPython's style. Both
 * bind_arguments forms follow the same steps: reject surplus positionals, copy the positionals
 * into the first slots, place each keyword by name, then check that every parameter before the
 * first default is filled. A parameter text such as "path" or "frame_size=64" gives the name
 * before '=', and a '=' marks it optional. text_signature_doc builds the docstring from the same
 * list and keeps each text for the life of the process.
 */
#include "py/args.hpp"

#include <deque>
#include <string_view>

namespace py {

namespace {

std::string prefix(const char* function) { return std::string(function) + "() "; }

// The parameter's name without the default its text-signature form may carry.
std::string_view param_name(const char* param) {
    const std::string_view p(param);
    return p.substr(0, p.find('='));
}

// Optional exactly when a '=' shortened the name.
bool is_optional(const char* param) { return param_name(param).size() != std::string_view(param).size(); }

// Counts only the leading required parameters: {"compressed_features", "compression_type=None"}
// gives 1. text_signature_doc rejects a required parameter after an optional one, so this prefix
// holds every required parameter.
std::size_t required_count(const char* const* params, std::size_t count) {
    std::size_t i = 0;
    while (i < count && !is_optional(params[i])) ++i;
    return i;
}

// Position of the keyword `key` among `params`, or -1.
Py_ssize_t find_name(PyObject* key, const char* const* params, std::size_t count) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &len);
    // A key that cannot be encoded as UTF-8 leaves its exception set; Raised only unwinds.
    if (!text) throw Raised{};
    const std::string_view wanted(text, static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < count; ++i)
        if (param_name(params[i]) == wanted) return static_cast<Py_ssize_t>(i);
    return -1;
}

// Mirrors CPython's wording: count 1 and nargs 2 give "f() takes 1 positional argument but 2 were
// given".
void check_positional(const char* function, std::size_t count, Py_ssize_t nargs) {
    if (static_cast<std::size_t>(nargs) > count) {
        raise(PyExc_TypeError, prefix(function) + "takes " + std::to_string(count) + " positional argument" +
                                   (count == 1 ? "" : "s") + " but " + std::to_string(nargs) +
                                   (nargs == 1 ? " was" : " were") + " given");
    }
}

// out must start all NULL, as Signature::bind makes it, so a filled slot means the parameter was
// already given by position or by an earlier keyword.
void place_keyword(const char* function, const char* const* params, std::size_t count, PyObject* key,
                   PyObject* value, PyObject** out) {
    const Py_ssize_t i = find_name(key, params, count);
    if (i < 0)
        raise(PyExc_TypeError,
              prefix(function) + "got an unexpected keyword argument '" + PyUnicode_AsUTF8(key) + "'");
    if (out[i])
        raise(PyExc_TypeError,
              prefix(function) + "got multiple values for argument '" + std::string(param_name(params[i])) + "'");
    out[i] = value;
}

// Only the leading required parameters are checked; their texts carry no '=', so params[i] is the
// bare name, and the position in the message is counted from 1.
void check_required(const char* function, const char* const* params, std::size_t count, PyObject** out) {
    const std::size_t required = required_count(params, count);
    for (std::size_t i = 0; i < required; ++i)
        if (!out[i])
            raise(PyExc_TypeError, prefix(function) + "missing required argument '" + std::string(params[i]) +
                                       "' (pos " + std::to_string(i + 1) + ")");
}

}  // namespace

void bind_arguments(const char* function, const char* const* params, std::size_t count, const CallArgs& call,
                    PyObject** out) {
    // PyVectorcall_NARGS removes the offset flag bit that vectorcall may set in nargs.
    const Py_ssize_t nargs = PyVectorcall_NARGS(call.nargs);
    check_positional(function, count, nargs);
    // Positionals fill their slots before keywords are placed, so a keyword repeating a positional
    // is caught as a duplicate.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = call.args[i];
    if (call.kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(call.kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            place_keyword(function, params, count, PyTuple_GET_ITEM(call.kwnames, k), call.args[nargs + k], out);
    }
    check_required(function, params, count, out);
}

void bind_arguments(const char* function, const char* const* params, std::size_t count, PyObject* args_tuple,
                    PyObject* kwargs, PyObject** out) {
    // A NULL tuple counts as no positional arguments.
    const Py_ssize_t nargs = args_tuple ? PyTuple_GET_SIZE(args_tuple) : 0;
    check_positional(function, count, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args_tuple, i);
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(function, params, count, key, value, out);
    }
    check_required(function, params, count, out);
}

const char* text_signature_doc(const char* name, const char* const* params, std::size_t count, bool method,
                               const char* doc) {
    // The texts are kept for the life of the process: type slots and method tables point
    // into them. A deque never moves its elements.
    static std::deque<std::string> texts;
    std::string text = std::string(name) + "(";
    // "$self" marks the method receiver in the text signature; a comma follows only when
    // parameters come after it.
    if (method) text += count ? "$self, " : "$self";
    for (std::size_t i = 0; i < count; ++i) {
        // Binding counts the parameters before the first default as required.
        if (i > 0 && is_optional(params[i - 1]) && !is_optional(params[i]))
            raise_internal(std::string("required parameter after an optional one in ") + name);
        text += (i ? ", " : "") + std::string(params[i]);
    }
    // The "\n--\n\n" line ends the text signature that CPython reads from the docstring; the
    // description follows.
    text += ")\n--\n\n";
    text += doc;
    // The returned pointer stays valid because the deque keeps its elements in place and the
    // stored string is never changed.
    return texts.emplace_back(std::move(text)).c_str();
}

// PyLong_Check rejects floats; bool is an int subclass, so True passes as 1 here, unlike in
// to_bool.
std::uint64_t to_u64(PyObject* o, const char* name) {
    if (!PyLong_Check(o))
        raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(o) +
                                   "' object cannot be interpreted as an unsigned integer");
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // All ones is also a valid result, so only a set error marks a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            // Replaces CPython's overflow text with one naming the argument, choosing the wording
            // by the sign: -1 gives "can't convert negative int to unsigned".
            raise(PyExc_OverflowError, std::string("argument '") + name + "': " +
                                           (_PyLong_Sign(o) < 0 ? "can't convert negative int to unsigned"
                                                                : "int too big to convert"));
        }
        // Any other conversion error passes through with its own exception.
        throw Raised{};
    }
    return v;
}

// PyFloat_AsDouble also accepts ints and objects with __float__; only its TypeError is reworded,
// and a real -1.0 is told apart from failure by PyErr_Occurred.
double to_f64(PyObject* o, const char* name) {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError,
                  std::string("argument '") + name + "': must be real number, not " + type_name(o));
        }
        throw Raised{};
    }
    return v;
}

// The value is converted as a double first, then narrowed to float32.
float to_f32(PyObject* o, const char* name) { return static_cast<float>(to_f64(o, name)); }

// Strict: only True and False pass, so 1 or None raise TypeError.
bool to_bool(PyObject* o, const char* name) {
    if (!PyBool_Check(o))
        raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(o) +
                                   "' object cannot be converted to 'bool'");
    return o == Py_True;
}

// The length is taken from the call, so the string keeps any embedded null characters.
std::string to_string(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o))
        raise(PyExc_TypeError,
              std::string("argument '") + name + "': '" + type_name(o) + "' object cannot be converted to 'str'");
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &len);
    if (!text) throw Raised{};
    return std::string(text, static_cast<std::size_t>(len));
}

// __fspath__ is looked up on the type, as os.fspath does; PyOS_FSPath may still return bytes,
// which the next check rejects.
std::string to_path(PyObject* o, const char* name) {
    // Anything without __fspath__ (bytes among them) gets to_string's TypeError.
    if (PyUnicode_Check(o) || !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__"))
        return to_string(o, name);
    Ref path = Ref::check(PyOS_FSPath(o));
    if (!PyUnicode_Check(path.get()))
        raise(PyExc_TypeError, std::string("argument '") + name + "': the path of a '" + type_name(o) +
                                   "' object is '" + type_name(path.get()) + "', not 'str'");
    return to_string(path.get(), name);
}

}  // namespace py
