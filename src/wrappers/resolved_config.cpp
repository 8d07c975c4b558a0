// ResolvedForwardConfig and ResolvedInverseConfig: what a transform configuration resolves
// to, exposed read-only.
#include "py/registry.hpp"
#include "transform_args.hpp"

namespace py {
namespace {

using Fwd = dz::ResolvedForwardConfig;
using Inv = dz::ResolvedInverseConfig;

std::unique_ptr<Fwd> make_forward(PyObject* args, PyObject* kwargs) {
    return std::make_unique<Fwd>(unwrap(dz::resolve_forward(forward_config_arg("ResolvedForwardConfig", args, kwargs))));
}

std::unique_ptr<Inv> make_inverse(PyObject* args, PyObject* kwargs) {
    return std::make_unique<Inv>(unwrap(dz::resolve_inverse(inverse_config_arg("ResolvedInverseConfig", args, kwargs))));
}

Ref tdac_window(const std::optional<std::vector<std::complex<float>>>& w) {
    if (!w) return none();
    return to_array(std::vector<std::complex<float>>(*w));
}

// Getters both resolved configurations have.
template <class C>
Ref window_of(const C& c) { return optional_window(c.window); }
template <class C>
Ref tdac_window_of(const C& c) { return tdac_window(c.tdac_window); }
template <class C>
Ref overlap_type_of(const C& c) { return member(c.overlap_type); }
template <class C>
Ref bins_of(const C& c) { return to_py(std::uint64_t{c.bins}); }

Ref fwd_overlap_indices(const Fwd& c) { return to_array(c.overlap_indices(), {c.num_overlap, c.input.length}); }
Ref fwd_num_overlap(const Fwd& c) { return to_py(std::uint64_t{c.num_overlap}); }

Ref inv_padding_needed(const Inv& c) { return to_py_bool(c.padding_needed); }
Ref inv_trim(const Inv& c) { return to_py_bool(c.trim); }

constexpr const char* tdac_window_doc = "Complex TDAC window, if this transform type is TDAC/TDAC-Co.";
constexpr const char* overlap_type_doc = "Overlap strategy for this transform type.";
constexpr const char* bins_doc = "Number of frequency bins (`bin_end - bin_start + 1`).";

int add_forward(PyObject* module) {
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
    return add_class<Fwd>(module, "ResolvedForwardConfig",
                          "ResolvedForwardConfig(length, overlap, bin_start, bin_end, ttype)\n--\n\n"
                          "Derived forward-transform config, resolved once from the constructor inputs.",
                          construct<Fwd, make_forward>, nullptr, getset);
}

int add_inverse(PyObject* module) {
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
    return add_class<Inv>(module, "ResolvedInverseConfig",
                          "ResolvedInverseConfig(length, overlap, bin_start, bin_end, ttype, gain, trim)\n--\n\n"
                          "Derived inverse-transform config, resolved once from the constructor inputs.",
                          construct<Inv, make_inverse>, nullptr, getset);
}

DZ_REGISTER("ResolvedForwardConfig", add_forward);
DZ_REGISTER("ResolvedInverseConfig", add_inverse);

}  // namespace
}  // namespace py
