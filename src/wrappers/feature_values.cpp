// Power compression and the stacked complex layout over NumPy arrays of any shape.
#include "dsp/compression.hpp"
#include "dsp/stacked_complex.hpp"

#include "enums.hpp"
#include "py/numpy.hpp"
#include "py/registry.hpp"

namespace py {

namespace {

using C64 = std::complex<float>;

Ref power_compress(const CallArgs& call) {
    static const Signature<1> sig{"power_compress", {"feature"}};
    const auto [feature] = sig.bind(call);
    ArrayArg hold;
    const auto view = array_nd<C64>(feature, "feature", hold);
    return to_array(run_unlocked(view.size(), [&] { return dz::power_compress(view); }), hold.shape);
}

Ref power_uncompress(const CallArgs& call) {
    static const Signature<2> sig{"power_uncompress", {"compressed_features", "compression_type"}, 1};
    const auto [compressed, type_arg] = sig.bind(call);
    ArrayArg hold;
    const auto view = array_nd<C64>(compressed, "compressed_features", hold);
    // No type means the inverse of power_compress, not CompressionType.None.
    const auto type = optional(type_arg, to_compression_type).value_or(dz::CompressionType::Plcd3);
    return to_array(run_unlocked(view.size(), [&] { return dz::power_uncompress(view, type); }), hold.shape);
}

template <class T>
Ref to_array(dz::NdArray<T>&& a) {
    return py::to_array(std::move(a.data), a.shape);
}

Ref stack_complex(const CallArgs& call) {
    static const Signature<1> sig{"stack_complex", {"unstacked"}};
    const auto [unstacked] = sig.bind(call);
    ArrayArg hold;
    const auto view = array_nd<C64>(unstacked, "unstacked", hold);
    return to_array(unwrap(run_unlocked(view.size(), [&] { return dz::stack_complex(view); })));
}

// The three readers of the stacked layout take one float32 array named `stacked`.
template <auto Fn>
Ref from_stacked(const CallArgs& call, const char* function) {
    const Signature<1> sig{function, {"stacked"}};
    const auto [stacked] = sig.bind(call);
    ArrayArg hold;
    const auto view = array_nd<float>(stacked, "stacked", hold);
    return to_array(unwrap(run_unlocked(view.size(), [&] { return Fn(view); })));
}

Ref unstack_complex(const CallArgs& call) { return from_stacked<dz::unstack_complex>(call, "unstack_complex"); }
Ref stacked_complex_real(const CallArgs& call) {
    return from_stacked<dz::stacked_complex_real>(call, "stacked_complex_real");
}
Ref stacked_complex_imag(const CallArgs& call) {
    return from_stacked<dz::stacked_complex_imag>(call, "stacked_complex_imag");
}

}  // namespace

DZ_FUNCTION("power_compress", power_compress,
            "power_compress(feature)\n--\n\n"
            "Power-law compress complex values: magnitude to the power 0.3, phase kept.\n\n"
            "feature is a complex64 array of any shape; the result is a new array of the same shape.");
DZ_FUNCTION("power_uncompress", power_uncompress,
            "power_uncompress(compressed_features, compression_type=None)\n--\n\n"
            "Undo power-law compression of complex values.\n\n"
            "compression_type None or Plcd3 applies magnitude^(10/3) with the phase kept; Plcd3p reads\n"
            "magnitude and phase from the real and imaginary parts; Cbrte, Loge and None copy the values.\n"
            "Raises ValueError for an unknown compression string.");
DZ_FUNCTION("stack_complex", stack_complex,
            "stack_complex(unstacked)\n--\n\n"
            "Stack a complex64 array into float32: along the last axis all real parts, then all\n"
            "imaginary parts.");
DZ_FUNCTION("unstack_complex", unstack_complex,
            "unstack_complex(stacked)\n--\n\n"
            "Rebuild a complex64 array from the stacked float32 layout (last axis halved).");
DZ_FUNCTION("stacked_complex_real", stacked_complex_real,
            "stacked_complex_real(stacked)\n--\n\n"
            "The real parts of a stacked float32 array: the first half of its last axis.");
DZ_FUNCTION("stacked_complex_imag", stacked_complex_imag,
            "stacked_complex_imag(stacked)\n--\n\n"
            "The imaginary parts of a stacked float32 array: the second half of its last axis.");

}  // namespace py
