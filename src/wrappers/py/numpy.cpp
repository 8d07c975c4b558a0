// Bridges NumPy arrays and core buffers. import_numpy must run before anything else here, because
// every other function calls the NumPy C API through the table it loads; PY_ARRAY_UNIQUE_SYMBOL
// gives that table its shared name. accept_array checks an argument's rank and dtype, then records
// its data pointer, shape and byte strides while holding a reference to it. adopt_vector_raw goes
// the other way: it wraps a heap vector in a capsule that becomes the new array's base, so the
// vector is freed when the array is.
#define PY_ARRAY_UNIQUE_SYMBOL dazeruzaz_ARRAY_API
#include "py/numpy.hpp"

#include <numpy/arrayobject.h>

#include <string>

namespace py {

namespace {

const char* dimensions_word(int n) { return n == 1 ? "dimension" : "dimensions"; }

}  // namespace

void import_numpy() {
    // NumPy 2 headers know both homes of the API capsule (numpy._core for 2.x,
    // numpy.core for 1.x) and check the runtime version against the one built for.
    if (PyArray_ImportNumPyAPI() < 0) {
        // Only an ImportError is replaced by the message below; errors of any other type stay as
        // set and propagate through Raised.
        if (PyErr_ExceptionMatches(PyExc_ImportError)) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            Py_XDECREF(type);
            Py_XDECREF(tb);
            // Ref owns the fetched exception value, which is released on return once the new
            // ImportError has replaced it.
            Ref cause(value);
            PyErr_SetString(PyExc_ImportError, "dazeruzaz.rs needs NumPy (1.23 or newer): it could not be imported");
        }
        throw Raised{};
    }
}

bool is_array(PyObject* o, int ndim, int dtype_num) {
    if (!PyArray_Check(o)) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    if (ndim >= 0 && PyArray_NDIM(arr) != ndim) return false;
    // PyArray_DescrFromType returns a new descriptor reference, held here. EquivTypes compares
    // what the descriptors describe, not their identity.
    Ref expected = Ref::check(reinterpret_cast<PyObject*>(PyArray_DescrFromType(dtype_num)));
    return PyArray_EquivTypes(PyArray_DESCR(arr), reinterpret_cast<PyArray_Descr*>(expected.get()));
}

ArrayArg accept_array(PyObject* o, const char* name, int ndim, int dtype_num, const char* dtype_name) {
    // With ndim 1 and dtype_name "float32" this reads "a 1-dimensional float32 numpy.ndarray", and
    // with ndim < 0 it reads "a float32 numpy.ndarray". A 2-D float64 argument named audio then
    // gets "argument 'audio' must be a 1-dimensional float32 numpy.ndarray, got float64 with 2
    // dimensions".
    const std::string want = (ndim < 0 ? std::string("a ") : "a " + std::to_string(ndim) + "-dimensional ") +
                             dtype_name + " numpy.ndarray";
    if (!PyArray_Check(o))
        raise(PyExc_TypeError,
              std::string("argument '") + name + "' must be " + want + ", got " + type_name(o));
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    Ref expected = Ref::check(reinterpret_cast<PyObject*>(PyArray_DescrFromType(dtype_num)));
    const int got_ndim = PyArray_NDIM(arr);
    const bool dtype_ok = PyArray_EquivTypes(PyArray_DESCR(arr), reinterpret_cast<PyArray_Descr*>(expected.get()));
    if (!dtype_ok || (ndim >= 0 && got_ndim != ndim)) {
        Ref dtype_str = Ref::check(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
        raise(PyExc_TypeError, std::string("argument '") + name + "' must be " + want + ", got " +
                                   PyUnicode_AsUTF8(dtype_str.get()) + " with " + std::to_string(got_ndim) + " " +
                                   dimensions_word(got_ndim));
    }
    ArrayArg a;
    // The borrowed reference keeps the array, and so data, alive for as long as the caller holds
    // this ArrayArg.
    a.array = Ref::borrow(o);
    a.data = PyArray_DATA(arr);
    a.shape.resize(static_cast<std::size_t>(got_ndim));
    a.strides.resize(static_cast<std::size_t>(got_ndim));
    for (int d = 0; d < got_ndim; ++d) {
        a.shape[d] = static_cast<std::size_t>(PyArray_DIM(arr, d));
        a.strides[d] = PyArray_STRIDE(arr, d);
    }
    return a;
}

Ref adopt_vector_raw(void* vec, void* data, void (*destroy)(void*), const std::size_t* shape, int ndim,
                     int dtype_num) {
    // The capsule owns the vector; if anything below fails, dropping it frees the buffer.
    Ref capsule(PyCapsule_New(vec, nullptr, [](PyObject* cap) {
        auto destroy = reinterpret_cast<void (*)(void*)>(PyCapsule_GetContext(cap));
        destroy(PyCapsule_GetPointer(cap, nullptr));
    }));
    if (!capsule) {
        destroy(vec);
        throw Raised{};
    }
    if (PyCapsule_SetContext(capsule.get(), reinterpret_cast<void*>(destroy)) < 0) throw Raised{};

    std::vector<npy_intp> dims(shape, shape + ndim);
    // Product of all dimensions; a zero in any dimension makes the count 0.
    npy_intp count = 1;
    for (auto d : dims) count *= d;
    // An empty vector may have no buffer; NumPy then allocates its own (empty) one.
    Ref array = Ref::check(PyArray_New(&PyArray_Type, ndim, dims.data(), dtype_num, nullptr,
                                       count == 0 ? nullptr : data, 0, NPY_ARRAY_CARRAY, nullptr));
    // When count is 0 the array got a buffer of its own, so the capsule stays in `capsule` and
    // frees the vector on return. Otherwise capsule.release() hands its reference to the array as
    // its base.
    if (count != 0) {
        if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0)
            throw Raised{};
    }
    return array;
}

}  // namespace py
