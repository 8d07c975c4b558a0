/*
 * Turns C++ values and failures into Python ones. Each raise variant first sets the Python error
 * indicator and then throws Raised, which guard turns into a NULL or -1 return. The to_py
 * overloads wrap new references in Ref and throw Raised when the C API returns NULL.
 */
#include "py/core.hpp"

namespace py {

// Sets the error before throwing, so when guard catches Raised the exception is already pending.
void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw Raised{};
}

void raise_error(const dz::Error& error, PyObject* type) { raise(type, error.display()); }

PyObject* internal_failure_type() {
    // Created on first use; the interpreter lock serialises this on builds that have one.
    static PyObject* type =
        PyErr_NewExceptionWithDoc("dazeruzaz.rs.InternalFailure",
                                  "An internal invariant of the native module failed. Not part of the API.",
                                  PyExc_BaseException, nullptr);
    return type;
}

// noexcept because guard's catch handlers call it. When the exception type could not be created
// (NULL), SystemError carries the message instead.
void set_internal_failure(const char* message) noexcept {
    PyObject* type = internal_failure_type();
    PyErr_SetString(type ? type : PyExc_SystemError, message);
}

void raise_internal(const std::string& message) {
    set_internal_failure(message.c_str());
    throw Raised{};
}

Ref to_py(std::uint64_t v) { return Ref::check(PyLong_FromUnsignedLongLong(v)); }
Ref to_py(std::int64_t v) { return Ref::check(PyLong_FromLongLong(v)); }
Ref to_py(double v) { return Ref::check(PyFloat_FromDouble(v)); }
Ref to_py(float v) { return Ref::check(PyFloat_FromDouble(static_cast<double>(v))); }
// True and False are shared singletons, so they are borrowed; the caller still gets an owned
// reference.
Ref to_py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref to_py(std::string_view s) {
    return Ref::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// PyType_GetName returns a new str. If it or its UTF-8 form fails, the pending error is cleared
// and tp_name is returned instead. The returned text is copied into the std::string before name
// releases it.
std::string type_name(PyObject* o) {
    Ref name(PyType_GetName(Py_TYPE(o)));
    const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!text) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    return text;
}

Ref tuple(std::initializer_list<PyObject*> items) {
    Ref t = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        // PyTuple_SET_ITEM steals a reference, so each borrowed item gets its own first; items
        // must be non-null.
        Py_INCREF(item);
        PyTuple_SET_ITEM(t.get(), i++, item);
    }
    return t;
}

}  // namespace py
