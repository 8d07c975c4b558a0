// ResolvedForwardConfig and ResolvedInverseConfig: what a transform configuration resolves
// to, exposed read-only.
#include "module_parts.hpp"
#include "transform_args.hpp"

namespace py {
namespace {

using Fwd = dz::ResolvedForwardConfig;
using Inv = dz::ResolvedInverseConfig;

// Binds the five constructor parameters in this order; read_shared_fields takes length, overlap,
// bin_start, bin_end and ttype from bound positions 0 to 4, so the order here and those indices
// must agree.
constexpr Signature<5> forward_sig{"ResolvedForwardConfig", forward_config_params,
                                   "Derived forward-transform config, resolved once from the constructor inputs."};
// Same five leading parameters, then gain at position 5 (read as float) and trim at position 6
// (read as bool) by inverse_config_arg.
constexpr Signature<7> inverse_sig{"ResolvedInverseConfig", inverse_config_params,
                                   "Derived inverse-transform config, resolved once from the constructor inputs."};

// The config is bound from the Python arguments and resolved once, when the object is built;
// unwrap takes the value out of the resolve result. This factory is handed to construct in
// add_resolved_forward_config.
std::unique_ptr<Fwd> make_forward(PyObject* args, PyObject* kwargs) {
    return std::make_unique<Fwd>(unwrap(dz::resolve_forward(forward_config_arg(forward_sig, args, kwargs))));
}

std::unique_ptr<Inv> make_inverse(PyObject* args, PyObject* kwargs) {
    return std::make_unique<Inv>(unwrap(dz::resolve_inverse(inverse_config_arg(inverse_sig, args, kwargs))));
}

// The reprs show the inputs and the scalar results; the windows and index table are arrays.
Ref describe_forward(const Fwd& c) {
    // Each count is widened with brace initialisation, so a field type that would narrow into
    // uint64_t fails to compile rather than being silently truncated.
    Ref length = to_py(std::uint64_t{c.input.length}), overlap = to_py(std::uint64_t{c.input.overlap});
    Ref bin_start = to_py(std::uint64_t{c.input.bin_start}), bin_end = to_py(std::uint64_t{c.input.bin_end});
    Ref ttype = member(c.input.ttype), overlap_type = member(c.overlap_type);
    Ref num_overlap = to_py(std::uint64_t{c.num_overlap}), bins = to_py(std::uint64_t{c.bins});
    // Each %R formats one object with repr(), so the eight arguments must follow the placeholder
    // order. Every Ref above stays alive until the call returns.
    return Ref::check(PyUnicode_FromFormat(
        "ResolvedForwardConfig(length=%R, overlap=%R, bin_start=%R, bin_end=%R, ttype=%R, overlap_type=%R, "
        "num_overlap=%R, bins=%R)",
        length.get(), overlap.get(), bin_start.get(), bin_end.get(), ttype.get(), overlap_type.get(),
        num_overlap.get(), bins.get()));
}

// Same layout as the forward repr, plus gain, padding_needed and trim, for ten %R placeholders in
// all.
Ref describe_inverse(const Inv& c) {
    Ref length = to_py(std::uint64_t{c.input.length}), overlap = to_py(std::uint64_t{c.input.overlap});
    Ref bin_start = to_py(std::uint64_t{c.input.bin_start}), bin_end = to_py(std::uint64_t{c.input.bin_end});
    Ref ttype = member(c.input.ttype), gain = to_py(c.input.gain), overlap_type = member(c.overlap_type);
    Ref padding = to_py_bool(c.padding_needed), trim = to_py_bool(c.trim), bins = to_py(std::uint64_t{c.bins});
    return Ref::check(PyUnicode_FromFormat(
        "ResolvedInverseConfig(length=%R, overlap=%R, bin_start=%R, bin_end=%R, ttype=%R, gain=%R, "
        "overlap_type=%R, padding_needed=%R, trim=%R, bins=%R)",
        length.get(), overlap.get(), bin_start.get(), bin_end.get(), ttype.get(), gain.get(), overlap_type.get(),
        padding.get(), trim.get(), bins.get()));
}

// Returns None when the transform type has no TDAC window. Otherwise a temporary copy goes to
// to_array, which leaves the config's stored window unchanged.
Ref tdac_window(const std::optional<std::vector<std::complex<float>>>& w) {
    if (!w) return none();
    return to_array(std::vector<std::complex<float>>(*w));
}

// Getters both resolved configurations have.
template <class C>
Ref window_of(const C& c) { return optional_window(c.window); }
// These templates compile for any config type with window, tdac_window, overlap_type and bins
// members. Both Fwd and Inv are instantiated.
template <class C>
Ref tdac_window_of(const C& c) { return tdac_window(c.tdac_window); }
template <class C>
Ref overlap_type_of(const C& c) { return member(c.overlap_type); }
template <class C>
Ref bins_of(const C& c) { return to_py(std::uint64_t{c.bins}); }

// The flat index table is given the shape (num_overlap, length), so its element count must equal
// the product of the two. For example, length 512 with num_overlap 4 needs 2048 entries.
Ref fwd_overlap_indices(const Fwd& c) { return to_array(c.overlap_indices(), {c.num_overlap, c.input.length}); }
Ref fwd_num_overlap(const Fwd& c) { return to_py(std::uint64_t{c.num_overlap}); }

Ref inv_padding_needed(const Inv& c) { return to_py_bool(c.padding_needed); }
Ref inv_trim(const Inv& c) { return to_py_bool(c.trim); }

// These doc strings are shared by both getset tables, so the two classes describe these attributes
// identically.
constexpr const char* tdac_window_doc = "Complex TDAC window, if this transform type is TDAC/TDAC-Co.";
constexpr const char* overlap_type_doc = "Overlap strategy for this transform type.";
constexpr const char* bins_doc = "Number of frequency bins (`bin_end - bin_start + 1`).";

}  // namespace

int add_resolved_forward_config(PyObject* module) {
    // The table is static because the type keeps a pointer to it after registration. The all-null
    // entry ends the table.
    static PyGetSetDef getset[] = {
        DZ_GETTER("window", getter<window_of<Fwd>>, "Real time-domain window, if this transform type uses one."),
        DZ_GETTER("tdac_window", getter<tdac_window_of<Fwd>>, tdac_window_doc),
        DZ_GETTER("overlap_type", getter<overlap_type_of<Fwd>>, overlap_type_doc),
        DZ_GETTER("overlap_indices", getter<fwd_overlap_indices>,
                  "Precomputed overlap indices, shape `(num_overlap, length)`."),
        DZ_GETTER("num_overlap", getter<fwd_num_overlap>, "Number of overlapping windows (`length / overlap`)."),
        DZ_GETTER("bins", getter<bins_of<Fwd>>, bins_doc),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // The repr slot is filled by describe_forward, wrapped by repr.
    return add_class<Fwd>(module, forward_sig, construct<Fwd, make_forward>, nullptr, getset,
                          {{Py_tp_repr, reinterpret_cast<void*>(repr<describe_forward>)}});
}

int add_resolved_inverse_config(PyObject* module) {
    // Same structure as the forward table, but with padding_needed and trim in place of
    // overlap_indices and num_overlap.
    static PyGetSetDef getset[] = {
        DZ_GETTER("window", getter<window_of<Inv>>,
                  "Real synthesis window (already gain-scaled), if this transform type uses one."),
        DZ_GETTER("tdac_window", getter<tdac_window_of<Inv>>, tdac_window_doc),
        DZ_GETTER("overlap_type", getter<overlap_type_of<Inv>>, overlap_type_doc),
        DZ_GETTER("padding_needed", getter<inv_padding_needed>,
                  "Whether this transform type needs internal zero-padding of frames."),
        DZ_GETTER("trim", getter<inv_trim>, "Effective trim flag (forced `false` when padding is not needed)."),
        DZ_GETTER("bins", getter<bins_of<Inv>>, bins_doc),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return add_class<Inv>(module, inverse_sig, construct<Inv, make_inverse>, nullptr, getset,
                          {{Py_tp_repr, reinterpret_cast<void*>(repr<describe_inverse>)}});
}

}  // namespace py
