#pragma once
// Self-registration of module names: each wrapper source registers what it adds, and the
// module adds them in its fixed order.
#include "py/object.hpp"

namespace py {

using AddToModule = int (*)(PyObject* module);  // 0, or -1 with an exception set

struct Registrar {
    Registrar(const char* name, AddToModule add);
};

struct Registration {
    const char* name;
    AddToModule add;
};
// Every registration made by the wrapper sources.
const std::vector<Registration>& registrations();

}  // namespace py

#define DZ_CONCAT_(a, b) a##b
#define DZ_CONCAT(a, b) DZ_CONCAT_(a, b)

// Registers a name with the function that adds it to the module.
#define DZ_REGISTER(NAME, ADD) static const ::py::Registrar DZ_CONCAT(dz_registrar_, __LINE__){NAME, ADD}

// Registers a module function. FN: py::Ref FN(const py::CallArgs&); DOC starts with the text signature.
#define DZ_FUNCTION(NAME, FN, DOC)                                                                    \
    static int DZ_CONCAT(dz_add_function_, __LINE__)(PyObject * module) {                             \
        static PyMethodDef defs[] = {DZ_METHOD(NAME, ::py::function<FN>, DOC), {nullptr, nullptr, 0, nullptr}}; \
        return PyModule_AddFunctions(module, defs);                                                   \
    }                                                                                                 \
    DZ_REGISTER(NAME, DZ_CONCAT(dz_add_function_, __LINE__))
