// Feature-mode functions: the sizes and transform configurations of a bare mode string.
#include "feature/inspector.hpp"

#include "py/registry.hpp"

namespace py {

namespace {

// Each call parses the mode afresh; nothing is cached.
dz::FeatureInspector inspect(const CallArgs& call, const char* function) {
    const Signature<1> sig{function, {"feature_mode"}};
    const auto [mode] = sig.bind(call);
    return unwrap(dz::FeatureInspector::parse(to_string(mode, "feature_mode")));
}

void set_item(PyObject* dict, const char* key, Ref value) {
    if (PyDict_SetItemString(dict, key, value.get()) < 0) throw Raised{};
}

Ref feature_parameters(const CallArgs& call) {
    return to_py(inspect(call, "feature_parameters").feature_parameters);
}

// The configuration fields both dicts share, in their fixed key order.
Ref transform_dict(std::uint64_t length, std::uint64_t overlap, std::uint64_t bin_start, std::uint64_t bin_end,
                   dz::TransformType ttype) {
    Ref d = Ref::check(PyDict_New());
    set_item(d.get(), "length", to_py(length));
    set_item(d.get(), "overlap", to_py(overlap));
    set_item(d.get(), "bin_start", to_py(bin_start));
    set_item(d.get(), "bin_end", to_py(bin_end));
    set_item(d.get(), "ttype", to_py(dz::text_form(ttype)));
    return d;
}

Ref feature_forward_transform_config(const CallArgs& call) {
    const dz::ForwardConfig c = inspect(call, "feature_forward_transform_config").forward_config();
    return transform_dict(c.length, c.overlap, c.bin_start, c.bin_end, c.ttype);
}

Ref feature_inverse_transform_config(const CallArgs& call) {
    const dz::InverseConfig c = inspect(call, "feature_inverse_transform_config").inverse_config();
    Ref d = transform_dict(c.length, c.overlap, c.bin_start, c.bin_end, c.ttype);
    // Features are rebuilt at unit gain, shown as the int 1.
    set_item(d.get(), "gain", to_py(std::uint64_t{1}));
    return d;
}

}  // namespace

DZ_FUNCTION("feature_parameters", feature_parameters,
            "feature_parameters(feature_mode)\n--\n\n"
            "Number of feature parameters for a feature mode.\n\n"
            "Raises ValueError for an invalid feature mode.");
DZ_FUNCTION("feature_forward_transform_config", feature_forward_transform_config,
            "feature_forward_transform_config(feature_mode)\n--\n\n"
            "Forward-transform config dict for a feature mode.\n\n"
            "Keys: length, overlap, bin_start, bin_end, ttype; the dict unpacks into ForwardTransform.\n"
            "Raises ValueError for an invalid feature mode.");
DZ_FUNCTION("feature_inverse_transform_config", feature_inverse_transform_config,
            "feature_inverse_transform_config(feature_mode)\n--\n\n"
            "Inverse-transform config dict for a feature mode.\n\n"
            "Keys: length, overlap, bin_start, bin_end, ttype, gain; the dict unpacks into InverseTransform.\n"
            "Raises ValueError for an invalid feature mode.");

}  // namespace py
