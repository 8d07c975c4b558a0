// Enumeration classes. Every member is created with its class and stored as a class
// attribute, so `TransformType.Tdac is TransformType.Tdac` and results hand out the same
// objects.
#include <string>

#include "enums.hpp"
#include "module_parts.hpp"

namespace py {

namespace {

// Layout of every member instance: the Python object header plus one byte that indexes the
// EnumTable arrays. The member created i-th in add holds i, so texts[value] and members[value]
// describe the same entry.
struct EnumObject {
    PyObject_HEAD
    std::uint8_t value;
};

// What every enumeration class does, after its own first paragraph.
constexpr const char* behaviour_doc =
    "\n\nMembers are class attributes and singletons; there is no constructor. str(member) is its text\n"
    "form, int(member) its value, and a member equals another member of the same class holding the\n"
    "same value, or exactly its text form (case-sensitive). Members neither order nor hash; they\n"
    "pickle as references to the class attribute.";

template <class E>
struct EnumClass {
    // Stays null until add has created every member. Until then is_instance answers false for
    // every object.
    static inline PyTypeObject* type = nullptr;
    // One slot per table entry, filled in table order by add. member() reads these slots, so add
    // for this E must run before any member is handed out.
    static inline PyObject* members[std::size(dz::EnumTable<E>::members)] = {};

    // Casts without a check, so callers pass only instances of this class (self, or an object
    // is_instance accepted).
    static std::uint8_t value_of(PyObject* self) { return reinterpret_cast<EnumObject*>(self)->value; }
    static bool is_instance(PyObject* o) { return type && PyObject_TypeCheck(o, type); }

    // The text form is looked up by the stored index, e.g. value 7 of TransformType gives
    // texts[7].
    static PyObject* str(PyObject* self) {
        return guard([&]() -> PyObject* { return to_py(dz::EnumTable<E>::texts[value_of(self)]).release(); });
    }
    // Builds "ClassName.Member", e.g. "TransformType.Tdac", which names the class attribute rather
    // than the text form.
    static PyObject* repr(PyObject* self) {
        return guard([&]() -> PyObject* {
            std::string text(dz::EnumTable<E>::class_name);
            text += '.';
            text += dz::EnumTable<E>::members[value_of(self)];
            return to_py(text).release();
        });
    }
    // Pickled as a reference to the class attribute, so unpickling gives the member itself.
    static PyObject* reduce(PyObject* self, PyObject*) {
        // A str returned from __reduce__ makes pickle store the object by that qualified name and
        // look it up again on load, so no value is written.
        return guard([&]() -> PyObject* {
            std::string text(dz::EnumTable<E>::class_name);
            text += '.';
            text += dz::EnumTable<E>::members[value_of(self)];
            return to_py(text).release();
        });
    }
    // The byte is widened to uint64 only to pick the integer overload of to_py.
    static PyObject* to_int(PyObject* self) {
        return guard([&]() -> PyObject* { return to_py(static_cast<std::uint64_t>(value_of(self))).release(); });
    }

    // Equal to an instance holding the same value or to the exact text form; unequal to
    // everything else. Ordering is not defined.
    static PyObject* compare(PyObject* self, PyObject* other, int op) {
        // Ordering operators get NotImplemented, so Python raises TypeError for <, >, <= and >=
        // between members.
        if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
        bool equal = false;
        // Members of another enumeration class are not instances here and fall through to unequal.
        if (is_instance(other)) {
            equal = value_of(self) == value_of(other);
        } else if (PyUnicode_Check(other)) {
            Py_ssize_t len = 0;
            const char* text = PyUnicode_AsUTF8AndSize(other, &len);
            // Text that cannot be encoded as UTF-8 leaves the Python error set, and the comparison
            // raises it.
            if (!text) return nullptr;
            // The match is bytewise against the table text, so TransformType.Tdac == 'tdac' holds
            // and == 'Tdac' does not.
            equal = std::string_view(text, static_cast<std::size_t>(len)) == dz::EnumTable<E>::texts[value_of(self)];
        }
        // Turns the match into the operator's answer. With != and equal false, (false == false)
        // gives True; with == and equal false it gives False.
        return PyBool_FromLong((op == Py_EQ) == equal);
    }

    // Every string and table below is a function-local static, so the spec, the slots and the doc
    // text outlive the call for as long as the class exists.
    static int add(PyObject* module, const char* doc) {
        return guard([&]() -> int {
            static const std::string name = std::string("dazeruzaz.rs.") + std::string(dz::EnumTable<E>::class_name);
            static const std::string short_name(dz::EnumTable<E>::class_name);
            // The class doc is the per-class paragraph passed in, followed by the shared behaviour
            // paragraph.
            static const std::string full_doc = std::string(doc) + behaviour_doc;
            static PyMethodDef methods[] = {
                {"__reduce__", reduce, METH_NOARGS,
                 "__reduce__($self)\n--\n\nPickles the member as a reference to its class attribute."},
                {nullptr, nullptr, 0, nullptr},
            };
            // PyObject_HashNotImplemented makes hash(member) raise TypeError, so members cannot be
            // dict keys or set elements even though they define equality.
            static PyType_Slot slots[] = {
                {Py_tp_doc, const_cast<char*>(full_doc.c_str())},
                {Py_tp_methods, methods},
                {Py_tp_str, reinterpret_cast<void*>(str)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
                {Py_nb_int, reinterpret_cast<void*>(to_int)},
                {Py_tp_richcompare, reinterpret_cast<void*>(compare)},
                {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
                {0, nullptr},
            };
            // DISALLOW_INSTANTIATION makes calling the class raise TypeError. Members are still
            // made below through tp_alloc, which bypasses that check.
            static PyType_Spec type_spec{name.c_str(), sizeof(EnumObject), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
            Ref cls = Ref::check(PyType_FromSpec(&type_spec));
            auto* tp = reinterpret_cast<PyTypeObject*>(cls.get());
            // One instance per table entry, with index i stored as its value and set under the
            // table's member name, e.g. getattr(CompressionType, 'None').
            for (std::size_t i = 0; i < std::size(members); ++i) {
                PyObject* m = tp->tp_alloc(tp, 0);
                if (!m) throw Raised{};
                reinterpret_cast<EnumObject*>(m)->value = static_cast<std::uint8_t>(i);
                members[i] = m;
                const std::string attr(dz::EnumTable<E>::members[i]);
                if (PyObject_SetAttrString(cls.get(), attr.c_str(), m) < 0) throw Raised{};
            }
            // Members are set; from here on the class is read-only.
            tp->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
            // The type's flags changed after creation, so its attribute lookup caches are
            // invalidated.
            PyType_Modified(tp);
            // Published only after every member exists, so a failure part-way leaves is_instance
            // false.
            type = tp;
            // The module takes its own reference. Releasing cls keeps the creation reference too,
            // which keeps the members borrowed through members[] alive.
            if (PyModule_AddObjectRef(module, short_name.c_str(), cls.get()) < 0) throw Raised{};
            cls.release();  // the class lives as long as the process
            return 0;
        });
    }

    // Indexes by the enumerator's underlying value. The slot is null if add has not run for this
    // type.
    static Ref member(E v) { return Ref::borrow(members[static_cast<std::size_t>(v)]); }

    // None gets its own wording. Another object is named by its type, e.g. "'int' object is not an
    // instance of 'TransformType'".
    [[noreturn]] static void wrong_type(PyObject* o) {
        const std::string cls(dz::EnumTable<E>::class_name);
        if (o == Py_None) raise(PyExc_TypeError, "'None' is not an instance of '" + cls + "'");
        raise(PyExc_TypeError, "'" + type_name(o) + "' object is not an instance of '" + cls + "'");
    }

    // Text forms are matched exactly; instances give their value.
    static E convert(PyObject* o, dz::Result<E> (*parse)(std::string_view)) {
        // Text is tried first, and a failing parse raises through unwrap.
        if (PyUnicode_Check(o)) return unwrap(parse(to_string(o, "value")));
        if (is_instance(o)) return static_cast<E>(value_of(o));
        // wrong_type never returns, so no value is needed after it.
        wrong_type(o);
    }
};

}  // namespace

int add_compression_type(PyObject* module) {
    return EnumClass<dz::CompressionType>::add(
        module,
        "Compression of complex feature values, as power_uncompress undoes it.\n\n"
        "Cbrte ('cbrte'), Loge ('loge'), Plcd3 ('plcd3': magnitude^0.3, phase kept), Plcd3p ('plcd3p':\n"
        "magnitude and phase in the real and imaginary parts) and None ('none'), reached as\n"
        "getattr(CompressionType, 'None'). Arguments taking a CompressionType also take its text form.");
}

int add_overlap_type(PyObject* module) {
    return EnumClass<dz::OverlapType>::add(
        module,
        "How a transform type overlaps its frames; only returned (ResolvedForwardConfig.overlap_type).\n\n"
        "Ola ('ola'), Ols ('ols'), Tdac ('tdac') and TdacCo ('tdac-co').");
}

int add_resample_mode(PyObject* module) {
    return EnumClass<dz::ResampleMode>::add(
        module,
        "libsoxr quality of resample, read_audio and StreamingResampler.\n\n"
        "SoxrVhq ('soxr_vhq'), SoxrHq ('soxr_hq'), SoxrMq ('soxr_mq') and SoxrLq ('soxr_lq'). Arguments\n"
        "taking a ResampleMode also take its text form in any letter case; unknown text raises ValueError.");
}

int add_transform_type(PyObject* module) {
    return EnumClass<dz::TransformType>::add(
        module,
        "The algorithm and windows of a short-time transform.\n\n"
        "StftOla ('stft-ola'), StftOls ('stft-ols'), StftOlsa ('stft-olsa'), StftOlsaHanns\n"
        "('stft-olsa-hanns'), StftOlsaHammd ('stft-olsa-hammd'), StftOlsaHannd ('stft-olsa-hannd'),\n"
        "StftOlsaHann ('stft-olsa-hann'), Tdac ('tdac') and TdacCo ('tdac-co', cosine part only); the\n"
        "TDAC types hop by half the length. Arguments taking a TransformType also take its exact text\n"
        "form; other text raises ValueError 'Invalid transform type'.");
}

// Exact text or an instance; parse_transform_type decides which texts are valid.
dz::TransformType to_transform_type(PyObject* o) {
    return EnumClass<dz::TransformType>::convert(o, dz::parse_transform_type);
}

dz::CompressionType to_compression_type(PyObject* o) {
    return EnumClass<dz::CompressionType>::convert(o, dz::parse_compression_type);
}

// Unlike the other converters, text is lower-cased before matching, so 'SOXR_HQ' selects the same
// mode as 'soxr_hq'.
dz::ResampleMode to_resample_mode(PyObject* o) {
    using C = EnumClass<dz::ResampleMode>;
    if (PyUnicode_Check(o)) {
        // Full Unicode lower-casing by str.lower itself: a subclass's own lower() would run
        // Python code while the call already holds views of the caller's arrays.
        Ref lowered = Ref::check(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", o));
        // Matching uses the lowered copy, while the error message quotes the caller's original
        // text.
        if (auto mode = dz::match_text<dz::ResampleMode>(to_string(lowered.get(), "mode"))) return *mode;
        raise(PyExc_ValueError, "Unknown resample mode: " + to_string(o, "mode") +
                                    ". Supported modes: soxr_vhq, soxr_hq, soxr_mq, soxr_lq");
    }
    if (C::is_instance(o)) return static_cast<dz::ResampleMode>(C::value_of(o));
    C::wrong_type(o);
}

// Each overload returns the shared class attribute, so results compare with `is` against the class
// members.
Ref member(dz::TransformType v) { return EnumClass<dz::TransformType>::member(v); }
Ref member(dz::OverlapType v) { return EnumClass<dz::OverlapType>::member(v); }
Ref member(dz::CompressionType v) { return EnumClass<dz::CompressionType>::member(v); }
Ref member(dz::ResampleMode v) { return EnumClass<dz::ResampleMode>::member(v); }

}  // namespace py
