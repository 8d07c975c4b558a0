// The extension module `rs`: multi-phase initialisation and registration in a fixed order.
#include <cstring>
#include <string>

#include "dsp/compression.hpp"
#include "py/numpy.hpp"
#include "py/registry.hpp"

namespace {

constexpr const char* version = DZ_VERSION;  // from pyproject.toml, through CMake

// Enumerations, classes, then the functions in alphabetical order.
constexpr const char* registration_order[] = {
    "CompressionType", "OverlapType", "ResampleMode", "TransformType",
    "AudioInfo", "FeatureGenerator", "ForwardTransform", "InverseTransform", "ResolvedForwardConfig",
    "ResolvedInverseConfig", "NNPDetect", "SED", "StreamingResampler",
    "feature_forward_transform_config", "feature_inverse_transform_config", "feature_parameters",
    "get_audio_from_feature", "get_feature_from_audio", "get_audio_info", "get_supported_formats",
    "power_compress", "power_uncompress", "raw_read_audio", "read_audio", "resample", "sov2nov",
    "stack_complex", "stacked_complex_imag", "stacked_complex_real", "unstack_complex", "write_wav",
};

bool listed(const char* name) {
    for (const char* n : registration_order)
        if (std::strcmp(n, name) == 0) return true;
    return false;
}

int exec_module(PyObject* module) {
    return py::guard([&]() -> int {
        py::import_numpy();
        for (const auto& r : py::registrations())
            if (!listed(r.name)) py::raise_internal(std::string("unlisted module name ") + r.name);
        for (const char* name : registration_order)
            for (const auto& r : py::registrations())
                if (std::strcmp(r.name, name) == 0 && r.add(module) < 0) throw py::Raised{};
        if (PyModule_AddObjectRef(module, "POWER_COMPRESSION_EXPONENT", py::to_py(dz::power_compression_exponent).get()) < 0)
            throw py::Raised{};
        if (PyModule_AddStringConstant(module, "__version__", version) < 0) throw py::Raised{};
        return 0;
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "rs", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_rs(void) { return PyModuleDef_Init(&module_def); }
