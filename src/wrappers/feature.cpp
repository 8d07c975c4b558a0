// Feature-mode functions: the sizes and transform configurations of a bare mode string.
#include "feature/inspector.hpp"

#include "module_parts.hpp"
#include "py/object.hpp"

namespace py {

namespace {

// Name, parameter list and doc of a one-argument function. bind returns the bound arguments in
// this order.
constexpr Signature<1> feature_parameters_sig{
    "feature_parameters", {"feature_mode"},
    "Number of feature parameters for a feature mode.\n\n"
    "The values in one feature frame, e.g. 402 for 'hun00ns1'.\n"
    "Raises ValueError 'Invalid feature mode' for a mode that does not parse."};

constexpr Signature<1> forward_config_sig{
    "feature_forward_transform_config", {"feature_mode"},
    "Forward-transform config dict for a feature mode.\n\n"
    "The transform that makes the mode's spectra. Keys, in order: length, overlap, bin_start,\n"
    "bin_end (int) and ttype (the text form of a TransformType). ForwardTransform(**config) and\n"
    "ResolvedForwardConfig(**config) accept it.\n"
    "Raises ValueError 'Invalid feature mode' for a mode that does not parse."};

constexpr Signature<1> inverse_config_sig{
    "feature_inverse_transform_config", {"feature_mode"},
    "Inverse-transform config dict for a feature mode.\n\n"
    "The transform that rebuilds audio from the mode's spectra. Keys, in order: length, overlap,\n"
    "bin_start, bin_end (int), ttype (text form) and gain (the int 1). It lacks the trim argument\n"
    "of InverseTransform, so pass that too: InverseTransform(**config, trim=True), as\n"
    "get_audio_from_feature does.\n"
    "Raises ValueError 'Invalid feature mode' for a mode that does not parse."};

// Each call parses the mode afresh; nothing is cached.
dz::FeatureInspector inspect(const CallArgs& call, const Signature<1>& sig) {
    // Each call parses the mode again, so an invalid mode raises on every call, including repeated
    // ones.
    const auto [mode] = sig.bind(call);
    return unwrap(dz::FeatureInspector::parse(to_string(mode, "feature_mode")));
}

// PyDict_SetItemString takes its own reference. `value` drops the caller's reference when it goes
// out of scope, leaving the dict as the only holder.
void set_item(PyObject* dict, const char* key, Ref value) {
    if (PyDict_SetItemString(dict, key, value.get()) < 0) throw Raised{};
}

Ref feature_parameters(const CallArgs& call) {
    return to_py(inspect(call, feature_parameters_sig).feature_parameters);
}

// The configuration fields both dicts share, in their fixed key order.
Ref transform_dict(std::uint64_t length, std::uint64_t overlap, std::uint64_t bin_start, std::uint64_t bin_end,
                   dz::TransformType ttype) {
    // Python dicts keep insertion order, so the order of these calls fixes the key order the docs
    // promise.
    Ref d = Ref::check(PyDict_New());
    set_item(d.get(), "length", to_py(length));
    set_item(d.get(), "overlap", to_py(overlap));
    set_item(d.get(), "bin_start", to_py(bin_start));
    set_item(d.get(), "bin_end", to_py(bin_end));
    // ttype is stored as text, not as a member, so the dict can be splatted into constructors that
    // take a transform type's text form.
    set_item(d.get(), "ttype", to_py(dz::text_form(ttype)));
    return d;
}

Ref feature_forward_transform_config(const CallArgs& call) {
    const dz::ForwardConfig c = inspect(call, forward_config_sig).forward_config();
    return transform_dict(c.length, c.overlap, c.bin_start, c.bin_end, c.ttype);
}

Ref feature_inverse_transform_config(const CallArgs& call) {
    const dz::InverseConfig c = inspect(call, inverse_config_sig).inverse_config();
    // The inverse dict is the same five keys with gain appended last.
    Ref d = transform_dict(c.length, c.overlap, c.bin_start, c.bin_end, c.ttype);
    // Features are rebuilt at unit gain, shown as the int 1.
    set_item(d.get(), "gain", to_py(std::uint64_t{1}));
    return d;
}

}  // namespace

// Each registrar adds one function to the module under its signature's name.
int add_feature_parameters(PyObject* module) {
    return add_function<feature_parameters>(module, feature_parameters_sig);
}
int add_feature_forward_transform_config(PyObject* module) {
    return add_function<feature_forward_transform_config>(module, forward_config_sig);
}
int add_feature_inverse_transform_config(PyObject* module) {
    return add_function<feature_inverse_transform_config>(module, inverse_config_sig);
}

}  // namespace py
