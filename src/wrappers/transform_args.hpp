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

// The constructor parameters of the forward and inverse configurations.
constexpr std::array<const char*, 5> forward_config_params{"length", "overlap", "bin_start", "bin_end", "ttype"};
constexpr std::array<const char*, 7> inverse_config_params{"length", "overlap", "bin_start", "bin_end",
                                                           "ttype",  "gain",    "trim"};

inline dz::ForwardConfig forward_config_arg(const Signature<5>& sig, PyObject* args, PyObject* kwargs) {
    const auto a = sig.bind(args, kwargs);
    dz::ForwardConfig c;
    read_shared_fields(a.data(), c);
    return c;
}

inline dz::InverseConfig inverse_config_arg(const Signature<7>& sig, PyObject* args, PyObject* kwargs) {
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

#define DZ_TRANSFORM_GETTERS(T)                                                                          \
    DZ_GETTER("length", getter<transform_length<T>>, "Frame length N, as given."),                      \
    DZ_GETTER("overlap", getter<transform_overlap<T>>, "Hop H in samples, as given."),                 \
    DZ_GETTER("bin_start", getter<transform_bin_start<T>>, "First frequency bin kept."),               \
    DZ_GETTER("bin_end", getter<transform_bin_end<T>>, "Last frequency bin kept (inclusive)."),        \
    DZ_GETTER("ttype", getter<transform_ttype<T>>, "The TransformType."),                              \
    DZ_GETTER("bins", getter<transform_bins<T>>, "Bins per spectrum: bin_end - bin_start + 1.")

// A window copy as a new float32 array, or None.
inline Ref optional_window(const std::optional<std::vector<float>>& w) {
    if (!w) return none();
    return to_array(std::vector<float>(*w));
}

}  // namespace py
