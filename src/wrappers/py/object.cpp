#include "py/object.hpp"

#include <deque>
#include <vector>

namespace py {

PyTypeObject* create_class(PyObject* module, const ClassDef& def) {
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.tp_dealloc)});
    if (def.tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.tp_new)});
    if (def.methods) slots.push_back({Py_tp_methods, def.methods});
    if (def.getset) slots.push_back({Py_tp_getset, def.getset});
    slots.insert(slots.end(), def.extra_slots.begin(), def.extra_slots.end());
    slots.push_back({0, nullptr});

    // PyType_FromSpec splits this dotted name into the type's __module__ and __name__.
    static std::deque<std::string> names;  // tp_name points into these; a deque never moves them
    names.push_back(std::string("dazeruzaz.rs.") + def.name);
    // Without a constructor, instances are made only by the module itself.
    const unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                           (def.tp_new ? 0u : static_cast<unsigned>(Py_TPFLAGS_DISALLOW_INSTANTIATION));
    PyType_Spec type_spec{names.back().c_str(), static_cast<int>(def.basicsize), 0, flags, slots.data()};
    Ref type = Ref::check(PyType_FromSpec(&type_spec));
    if (PyModule_AddObjectRef(module, def.name, type.get()) < 0) throw Raised{};
    return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace py

