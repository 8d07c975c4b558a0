#include "py/args.hpp"

#include <cstring>

namespace py {

namespace {

std::string prefix(const char* function) { return std::string(function) + "() "; }

// Position of the keyword `key` among `names`, or -1.
Py_ssize_t find_name(PyObject* key, const char* const* names, std::size_t count) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &len);
    if (!text) throw Raised{};
    for (std::size_t i = 0; i < count; ++i)
        if (std::strlen(names[i]) == static_cast<std::size_t>(len) && std::memcmp(names[i], text, len) == 0)
            return static_cast<Py_ssize_t>(i);
    return -1;
}

void check_positional(const char* function, std::size_t count, Py_ssize_t nargs) {
    if (static_cast<std::size_t>(nargs) > count) {
        raise(PyExc_TypeError, prefix(function) + "takes " + std::to_string(count) + " positional argument" +
                                   (count == 1 ? "" : "s") + " but " + std::to_string(nargs) +
                                   (nargs == 1 ? " was" : " were") + " given");
    }
}

void place_keyword(const char* function, const char* const* names, std::size_t count, PyObject* key,
                   PyObject* value, PyObject** out) {
    const Py_ssize_t i = find_name(key, names, count);
    if (i < 0)
        raise(PyExc_TypeError,
              prefix(function) + "got an unexpected keyword argument '" + PyUnicode_AsUTF8(key) + "'");
    if (out[i])
        raise(PyExc_TypeError, prefix(function) + "got multiple values for argument '" + names[i] + "'");
    out[i] = value;
}

void check_required(const char* function, const char* const* names, std::size_t required, PyObject** out) {
    for (std::size_t i = 0; i < required; ++i)
        if (!out[i])
            raise(PyExc_TypeError, prefix(function) + "missing required argument '" + names[i] + "' (pos " +
                                       std::to_string(i + 1) + ")");
}

}  // namespace

void bind_arguments(const char* function, const char* const* names, std::size_t count, std::size_t required,
                    const CallArgs& call, PyObject** out) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(call.nargs);
    check_positional(function, count, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = call.args[i];
    if (call.kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(call.kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            place_keyword(function, names, count, PyTuple_GET_ITEM(call.kwnames, k), call.args[nargs + k], out);
    }
    check_required(function, names, required, out);
}

void bind_arguments(const char* function, const char* const* names, std::size_t count, std::size_t required,
                    PyObject* args_tuple, PyObject* kwargs, PyObject** out) {
    const Py_ssize_t nargs = args_tuple ? PyTuple_GET_SIZE(args_tuple) : 0;
    check_positional(function, count, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args_tuple, i);
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(function, names, count, key, value, out);
    }
    check_required(function, names, required, out);
}

std::uint64_t to_u64(PyObject* o, const char* name) {
    if (!PyLong_Check(o))
        raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(o) +
                                   "' object cannot be interpreted as an unsigned integer");
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            raise(PyExc_OverflowError, std::string("argument '") + name + "': " +
                                           (_PyLong_Sign(o) < 0 ? "can't convert negative int to unsigned"
                                                                : "int too big to convert"));
        }
        throw Raised{};
    }
    return v;
}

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

float to_f32(PyObject* o, const char* name) { return static_cast<float>(to_f64(o, name)); }

bool to_bool(PyObject* o, const char* name) {
    if (!PyBool_Check(o))
        raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(o) +
                                   "' object cannot be converted to 'bool'");
    return o == Py_True;
}

std::string to_string(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o))
        raise(PyExc_TypeError,
              std::string("argument '") + name + "': '" + type_name(o) + "' object cannot be converted to 'str'");
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &len);
    if (!text) throw Raised{};
    return std::string(text, static_cast<std::size_t>(len));
}

}  // namespace py
