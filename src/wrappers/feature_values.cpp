// Power compression and the stacked complex layout over NumPy arrays of any shape.
#include "dsp/compression.hpp"
#include "dsp/stacked_complex.hpp"

#include "enums.hpp"
#include "py/numpy.hpp"
#include "module_parts.hpp"
#include "py/object.hpp"

namespace py {

namespace {

using C64 = std::complex<float>;

constexpr Signature<1> power_compress_sig{
    "power_compress", {"feature"},
    "Power-law compress complex values: magnitude to the power 0.3 (POWER_COMPRESSION_EXPONENT),\n"
    "phase kept.\n\n"
    "feature is a complex64 array of any shape; the result is a new complex64 array of that shape."};

// Binds the one argument and views it as complex64 of any shape; hold records that shape so the
// result can be given the input's shape again.
Ref power_compress(const CallArgs& call) {
    const auto [feature] = power_compress_sig.bind(call);
    ArrayArg hold;
    const auto view = array_nd<C64>(feature, "feature", hold);
    // The core returns flat values, and to_array reshapes them with hold.shape, so an input of
    // shape (4, 257) gives 1028 values back as a (4, 257) array. The element count is passed to
    // run_unlocked along with the work.
    return to_array(run_unlocked(view.size(), [&] { return dz::power_compress(view); }), hold.shape);
}

constexpr Signature<2> power_uncompress_sig{
    "power_uncompress", {"compressed_features", "compression_type=None"},
    "Undo power-law compression of complex values.\n\n"
    "compressed_features is a complex64 array of any shape; the result is a new complex64 array of\n"
    "that shape. compression_type None or Plcd3 applies magnitude^(10/3) with the phase kept;\n"
    "Plcd3p reads magnitude and phase from the real and imaginary parts; Cbrte, Loge and None copy\n"
    "the values. Raises ValueError for an unknown compression text."};

Ref power_uncompress(const CallArgs& call) {
    // type_arg is NULL when omitted; optional treats both NULL and an explicit None as absent, so
    // either gives Plcd3 below.
    const auto [compressed, type_arg] = power_uncompress_sig.bind(call);
    ArrayArg hold;
    const auto view = array_nd<C64>(compressed, "compressed_features", hold);
    // No type means the inverse of power_compress, not CompressionType.None.
    const auto type = optional(type_arg, to_compression_type).value_or(dz::CompressionType::Plcd3);
    return to_array(run_unlocked(view.size(), [&] { return dz::power_uncompress(view, type); }), hold.shape);
}

// For the stacking functions the core result carries its own shape, because the last axis changes:
// a (3, 5) complex input stacks to a (3, 10) float array, and unstacking halves it again.
template <class T>
Ref to_array(dz::NdArray<T>&& a) {
    return py::to_array(std::move(a.data), a.shape);
}

constexpr Signature<1> stack_complex_sig{
    "stack_complex", {"unstacked"},
    "Stack complex64 values into float32: along the last axis all real parts, then all imaginary\n"
    "parts.\n\n"
    "unstacked has shape (..., n) with at least one dimension; the result (..., 2n) is new.\n"
    "Raises ValueError for a 0-dimensional array."};

Ref stack_complex(const CallArgs& call) {
    const auto [unstacked] = stack_complex_sig.bind(call);
    ArrayArg hold;
    const auto view = array_nd<C64>(unstacked, "unstacked", hold);
    // unwrap turns a failed core result, such as a 0-dimensional input, into the raised Python
    // error instead of a shape.
    return to_array(unwrap(run_unlocked(view.size(), [&] { return dz::stack_complex(view); })));
}

constexpr Signature<1> unstack_complex_sig{
    "unstack_complex", {"stacked"},
    "Rebuild complex64 values from the stacked float32 layout of stack_complex.\n\n"
    "stacked has shape (..., 2n); the result (..., n) is new.\n"
    "Raises ValueError when the last axis is missing or of odd length."};
constexpr Signature<1> stacked_complex_real_sig{
    "stacked_complex_real", {"stacked"},
    "The real parts of a stacked float32 array: the first half of its last axis, as a new array.\n\n"
    "Raises ValueError when the last axis is missing or of odd length."};
constexpr Signature<1> stacked_complex_imag_sig{
    "stacked_complex_imag", {"stacked"},
    "The imaginary parts of a stacked float32 array: the second half of its last axis, as a new\n"
    "array.\n\n"
    "Raises ValueError when the last axis is missing or of odd length."};

// The three readers of the stacked layout take one float32 array of any shape.
template <auto Fn>
Ref from_stacked(const CallArgs& call, const Signature<1>& sig) {
    const auto [stacked] = sig.bind(call);
    ArrayArg hold;
    // The name "stacked" matches the single parameter of all three signatures, so type errors name
    // the argument the caller passed.
    const auto view = array_nd<float>(stacked, "stacked", hold);
    return to_array(unwrap(run_unlocked(view.size(), [&] { return Fn(view); })));
}

// Each entry point pairs one core reader with its own signature; the signature given must be the
// one registered for that name below.
Ref unstack_complex(const CallArgs& call) { return from_stacked<dz::unstack_complex>(call, unstack_complex_sig); }
Ref stacked_complex_real(const CallArgs& call) {
    return from_stacked<dz::stacked_complex_real>(call, stacked_complex_real_sig);
}
Ref stacked_complex_imag(const CallArgs& call) {
    return from_stacked<dz::stacked_complex_imag>(call, stacked_complex_imag_sig);
}

}  // namespace

// Each add function registers one name under its signature and returns 0, or -1 with an exception
// set.
int add_power_compress(PyObject* module) { return add_function<power_compress>(module, power_compress_sig); }
int add_power_uncompress(PyObject* module) { return add_function<power_uncompress>(module, power_uncompress_sig); }
int add_stack_complex(PyObject* module) { return add_function<stack_complex>(module, stack_complex_sig); }
int add_unstack_complex(PyObject* module) { return add_function<unstack_complex>(module, unstack_complex_sig); }
int add_stacked_complex_real(PyObject* module) {
    return add_function<stacked_complex_real>(module, stacked_complex_real_sig);
}
int add_stacked_complex_imag(PyObject* module) {
    return add_function<stacked_complex_imag>(module, stacked_complex_imag_sig);
}

}  // namespace py
