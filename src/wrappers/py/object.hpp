#pragma once
// Python classes that own one C++ value, with the per-object atomic borrow counter.
//
//   struct Box { ... };                                        // the owned value
//   std::unique_ptr<Box> make_box(PyObject* args, PyObject* kwargs);
//   constexpr py::Signature<1> box_sig{"Box", {"size"}, "What a Box is."};
//   py::add_class<Box>(module, box_sig, py::construct<Box, make_box>, methods, getset);
//
// Methods and getters receive the value under a shared borrow (or exclusive, see
// py::method_mut) and return a new reference.
#include <atomic>
#include <initializer_list>
#include <cstdint>
#include <memory>
#include <string>

#include "py/args.hpp"
#include "py/core.hpp"

namespace py {

template <class T>
struct Object {
    PyObject_HEAD
    // > 0: shared borrows; -1: one exclusive borrow; 0: free.
    std::atomic<std::int64_t> borrows;
    T* value;
};

template <class T>
PyTypeObject*& type_slot() {
    static PyTypeObject* type = nullptr;
    return type;
}

template <class T>
Object<T>* as_object(PyObject* self) {
    return reinterpret_cast<Object<T>*>(self);
}

template <class T>
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* self) : o_(as_object<T>(self)) {
        std::int64_t n = o_->borrows.load(std::memory_order_relaxed);
        do {
            if (n < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        } while (!o_->borrows.compare_exchange_weak(n, n + 1, std::memory_order_acquire));
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() { o_->borrows.fetch_sub(1, std::memory_order_release); }
    const T& operator*() const { return *o_->value; }
    const T* operator->() const { return o_->value; }

private:
    Object<T>* o_;
};

template <class T>
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* self) : o_(as_object<T>(self)) {
        std::int64_t expected = 0;
        if (!o_->borrows.compare_exchange_strong(expected, -1, std::memory_order_acquire))
            raise(PyExc_RuntimeError, "Already borrowed");
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() { o_->borrows.store(0, std::memory_order_release); }
    T& operator*() const { return *o_->value; }
    T* operator->() const { return o_->value; }

private:
    Object<T>* o_;
};

// A new Python instance of T's class owning `value`.
template <class T>
Ref wrap(std::unique_ptr<T> value, PyTypeObject* type = nullptr) {
    if (!type) type = type_slot<T>();
    if (!type) raise_internal("class used before its module registered it");
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) throw Raised{};
    auto* o = as_object<T>(self);
    new (&o->borrows) std::atomic<std::int64_t>(0);
    o->value = value.release();
    return Ref(self);
}

template <class T>
void dealloc(PyObject* self) {
    auto* o = as_object<T>(self);
    delete o->value;
    o->value = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// --- entry-point adapters -----------------------------------------------------------

// Constructor: Make(CallArgs-like tuple/dict) returns std::unique_ptr<T>.
template <class T, std::unique_ptr<T> (*Make)(PyObject* args, PyObject* kwargs)>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* { return wrap<T>(Make(args, kwargs), type).release(); });
}

template <class T>
struct MethodTraits;
template <class T>
struct MethodTraits<Ref (*)(const T&, const CallArgs&)> {
    using Value = T;
};
template <class T>
struct MethodTraits<Ref (*)(T&, const CallArgs&)> {
    using Value = T;
};
template <class T>
struct MethodTraits<Ref (*)(const T&)> {
    using Value = T;
};

// Method under a shared borrow: Fn(const T&, const CallArgs&) -> Ref.
template <auto Fn>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using T = typename MethodTraits<decltype(Fn)>::Value;
    return guard([&]() -> PyObject* {
        SharedBorrow<T> b(self);
        return Fn(*b, CallArgs{args, nargs, kwnames}).release();
    });
}

// Method under an exclusive borrow: Fn(T&, const CallArgs&) -> Ref.
template <auto Fn>
PyObject* method_mut(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using T = typename MethodTraits<decltype(Fn)>::Value;
    return guard([&]() -> PyObject* {
        ExclusiveBorrow<T> b(self);
        return Fn(*b, CallArgs{args, nargs, kwnames}).release();
    });
}

// Read-only attribute under a shared borrow: Fn(const T&) -> Ref.
template <auto Fn>
PyObject* getter(PyObject* self, void*) {
    using T = typename MethodTraits<decltype(Fn)>::Value;
    return guard([&]() -> PyObject* {
        SharedBorrow<T> b(self);
        return Fn(*b).release();
    });
}

// repr() under a shared borrow: Fn(const T&) -> Ref (a str).
template <auto Fn>
PyObject* repr(PyObject* self) {
    using T = typename MethodTraits<decltype(Fn)>::Value;
    return guard([&]() -> PyObject* {
        SharedBorrow<T> b(self);
        return Fn(*b).release();
    });
}

// __reduce__ of a class whose objects hold running state (histories, counters, a libsoxr
// stream): a copy in another process would silently restart or fork that stream, so
// pickling is refused with the reason.
template <const char* Why>
PyObject* refuse_pickling(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* { raise(PyExc_TypeError, "cannot pickle '" + type_name(self) + "' object: " + Why); });
}
template <const char* Why>
PyMethodDef refuse_pickling_entry() {
    return {"__reduce__", refuse_pickling<Why>, METH_NOARGS,
            "__reduce__($self)\n--\n\nRefuses pickling: the object holds running state."};
}

// Module function: Fn(const CallArgs&) -> Ref.
template <Ref (*Fn)(const CallArgs&)>
PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* { return Fn(CallArgs{args, nargs, kwnames}).release(); });
}

// Creates the class from its slots and adds it to the module.
struct ClassDef {
    const char* name;      // e.g. "ForwardTransform"
    const char* doc;       // for a class with a constructor, made by text_signature_doc
    newfunc tp_new;        // nullptr: no constructor from Python
    PyMethodDef* methods;  // nullptr-terminated, or nullptr
    PyGetSetDef* getset;   // nullptr-terminated, or nullptr
    destructor tp_dealloc;
    std::size_t basicsize;
    std::initializer_list<PyType_Slot> extra_slots;  // repr, comparison, hash, ...
};

PyTypeObject* create_class(PyObject* module, const ClassDef& def);

// Adds T's class; a constructor's Signature gives the class docstring its text signature.
template <class T>
int add_class(PyObject* module, const char* name, const char* doc, newfunc tp_new, PyMethodDef* methods,
              PyGetSetDef* getset, std::initializer_list<PyType_Slot> extra_slots = {}) {
    return guard([&]() -> int {
        type_slot<T>() = create_class(module, ClassDef{name, doc, tp_new, methods, getset, &dealloc<T>,
                                                       sizeof(Object<T>), extra_slots});
        return 0;
    });
}
template <class T, std::size_t N>
int add_class(PyObject* module, const Signature<N>& constructor, newfunc tp_new, PyMethodDef* methods,
              PyGetSetDef* getset, std::initializer_list<PyType_Slot> extra_slots = {}) {
    return guard([&]() -> int {
        return add_class<T>(module, constructor.function, text_signature_doc(constructor, false), tp_new, methods,
                            getset, extra_slots);
    });
}

// A method table entry; Entry is method<Fn> or method_mut<Fn>, declared by `sig`.
template <auto Entry, std::size_t N>
PyMethodDef method_entry(const Signature<N>& sig) {
    return {sig.function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Entry)),
            METH_FASTCALL | METH_KEYWORDS, text_signature_doc(sig, true)};
}

// Adds the module function Fn, declared by `sig`.
template <Ref (*Fn)(const CallArgs&), std::size_t N>
int add_function(PyObject* module, const Signature<N>& sig) {
    return guard([&]() -> int {
        // The function object keeps a pointer to its entry.
        static PyMethodDef defs[] = {
            {sig.function, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function<Fn>)),
             METH_FASTCALL | METH_KEYWORDS, text_signature_doc(sig, false)},
            {nullptr, nullptr, 0, nullptr},
        };
        if (PyModule_AddFunctions(module, defs) < 0) throw Raised{};
        return 0;
    });
}

#define DZ_GETTER(name, fn, doc) \
    { name, fn, nullptr, doc, nullptr }

}  // namespace py
