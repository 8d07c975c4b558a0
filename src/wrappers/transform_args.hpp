#pragma once
// Constructor arguments shared by the transform classes and the resolved-config classes,
// converted in signature order.
#include "enums.hpp"
#include "py/args.hpp"
#include "py/numpy.hpp"
#include "dsp/transform_config.hpp"

namespace py {

// The five fields both configurations share, from the first five bound arguments.
template <class Config>
void read_shared_fields(PyObject* const* a, Config& c) {
    c.length = to_u64(a[0], "length");
    c.overlap = to_u64(a[1], "overlap");
    c.bin_start = to_u64(a[2], "bin_start");
    c.bin_end = to_u64(a[3], "bin_end");
    c.ttype = to_transform_type(a[4]);
}

inline dz::ForwardConfig forward_config_arg(const char* cls, PyObject* args, PyObject* kwargs) {
    const Signature<5> sig{cls, {"length", "overlap", "bin_start", "bin_end", "ttype"}};
    const auto a = sig.bind(args, kwargs);
    dz::ForwardConfig c;
    read_shared_fields(a.data(), c);
    return c;
}

inline dz::InverseConfig inverse_config_arg(const char* cls, PyObject* args, PyObject* kwargs) {
    const Signature<7> sig{cls, {"length", "overlap", "bin_start", "bin_end", "ttype", "gain", "trim"}};
    const auto a = sig.bind(args, kwargs);
    dz::InverseConfig c;
    read_shared_fields(a.data(), c);
    c.gain = to_f32(a[5], "gain");
    c.trim = to_bool(a[6], "trim");
    return c;
}

// Getters both transform classes have, read from the configuration as given.
template <class T>
Ref transform_length(const T& t) { return to_py(std::uint64_t{t.config().input.length}); }
template <class T>
Ref transform_overlap(const T& t) { return to_py(std::uint64_t{t.config().input.overlap}); }
template <class T>
Ref transform_bin_start(const T& t) { return to_py(std::uint64_t{t.config().input.bin_start}); }
template <class T>
Ref transform_bin_end(const T& t) { return to_py(std::uint64_t{t.config().input.bin_end}); }
template <class T>
Ref transform_ttype(const T& t) { return member(t.config().input.ttype); }
template <class T>
Ref transform_bins(const T& t) { return to_py(std::uint64_t{t.bins()}); }

#define DZ_TRANSFORM_GETTERS(T)                                              \
    DZ_GETTER("length", getter<transform_length<T>>, nullptr),              \
    DZ_GETTER("overlap", getter<transform_overlap<T>>, nullptr),            \
    DZ_GETTER("bin_start", getter<transform_bin_start<T>>, nullptr),        \
    DZ_GETTER("bin_end", getter<transform_bin_end<T>>, nullptr),            \
    DZ_GETTER("ttype", getter<transform_ttype<T>>, nullptr),                \
    DZ_GETTER("bins", getter<transform_bins<T>>, nullptr)

// A window copy as a new float32 array, or None.
inline Ref optional_window(const std::optional<std::vector<float>>& w) {
    if (!w) return none();
    return to_array(std::vector<float>(*w));
}

}  // namespace py
