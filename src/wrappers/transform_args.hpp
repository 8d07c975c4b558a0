#pragma once
// Constructor arguments shared by the transform classes and the resolved-config classes,
// converted in signature order.
#include "enums.hpp"
#include "py/args.hpp"
#include "py/numpy.hpp"
#include "window.hpp"

namespace py {

inline dz::ForwardConfig forward_config_arg(const char* cls, PyObject* args, PyObject* kwargs) {
    const Signature<5> sig{cls, {"length", "overlap", "bin_start", "bin_end", "ttype"}};
    const auto a = sig.bind(args, kwargs);
    dz::ForwardConfig c;
    c.length = to_u64(a[0], "length");
    c.overlap = to_u64(a[1], "overlap");
    c.bin_start = to_u64(a[2], "bin_start");
    c.bin_end = to_u64(a[3], "bin_end");
    c.ttype = to_transform_type(a[4]);
    return c;
}

inline dz::InverseConfig inverse_config_arg(const char* cls, PyObject* args, PyObject* kwargs) {
    const Signature<7> sig{cls, {"length", "overlap", "bin_start", "bin_end", "ttype", "gain", "trim"}};
    const auto a = sig.bind(args, kwargs);
    dz::InverseConfig c;
    c.length = to_u64(a[0], "length");
    c.overlap = to_u64(a[1], "overlap");
    c.bin_start = to_u64(a[2], "bin_start");
    c.bin_end = to_u64(a[3], "bin_end");
    c.ttype = to_transform_type(a[4]);
    c.gain = to_f32(a[5], "gain");
    c.trim = to_bool(a[6], "trim");
    return c;
}

// A window copy as a new float32 array, or None.
inline Ref optional_window(const std::optional<std::vector<float>>& w) {
    if (!w) return none();
    return to_array(std::vector<float>(*w));
}

}  // namespace py
