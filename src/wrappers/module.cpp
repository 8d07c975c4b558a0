// The extension module `rs`: multi-phase initialisation, and the module table that adds
// every name in its fixed order.
#include "dsp/compression.hpp"
#include "module_parts.hpp"
#include "py/numpy.hpp"

namespace {

constexpr const char* version = DZ_VERSION;  // from pyproject.toml, through CMake

// Enumerations, classes, then the functions in alphabetical order.
constexpr py::AddToModule module_table[] = {
    py::add_compression_type,
    py::add_overlap_type,
    py::add_resample_mode,
    py::add_transform_type,

    py::add_audio_info,
    py::add_feature_generator,
    py::add_forward_transform,
    py::add_inverse_transform,
    py::add_resolved_forward_config,
    py::add_resolved_inverse_config,
    py::add_nnp_detect,
    py::add_sed,
    py::add_streaming_resampler,

    py::add_feature_forward_transform_config,
    py::add_feature_inverse_transform_config,
    py::add_feature_parameters,
    py::add_get_audio_from_feature,
    py::add_get_feature_from_audio,
    py::add_get_audio_info,
    py::add_get_supported_formats,
    py::add_power_compress,
    py::add_power_uncompress,
    py::add_raw_read_audio,
    py::add_read_audio,
    py::add_resample,
    py::add_sov2nov,
    py::add_stack_complex,
    py::add_stacked_complex_imag,
    py::add_stacked_complex_real,
    py::add_unstack_complex,
    py::add_write_wav,
};

// Runs through the Py_mod_exec slot when the module object is executed, after PyInit_rs has only
// returned the definition.
int exec_module(PyObject* module) {
    return py::guard([&]() -> int {
        // NumPy's C API is imported before any name is added, so the add functions run only after
        // it is available.
        py::import_numpy();
        // Stops at the first failing add function; its exception is already set, so Raised only
        // unwinds to guard.
        for (const py::AddToModule add : module_table)
            if (add(module) < 0) throw py::Raised{};
        // PyModule_AddObjectRef takes its own reference, so the temporary from to_py still
        // releases the one it holds.
        if (PyModule_AddObjectRef(module, "POWER_COMPRESSION_EXPONENT", py::to_py(dz::power_compression_exponent).get()) < 0)
            throw py::Raised{};
        // The version string is compiled in and exposed as __version__.
        if (PyModule_AddStringConstant(module, "__version__", version) < 0) throw py::Raised{};
        return 0;
    });
}

// Multi-phase initialisation: the slot list ends with the zero entry. Each optional slot is
// compiled only when the Python headers define it.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
#ifdef Py_mod_multiple_interpreters
    // Class pointers and enumeration members live in process-wide statics, which a second
    // interpreter would share with the first.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

constexpr const char* module_doc =
    "Fast, exact audio preparation for machine-learning models (the native part of dazeruzaz).\n\n"
    "Audio files: raw_read_audio, read_audio, get_audio_info, get_supported_formats, write_wav.\n"
    "Resampling with libsoxr: resample, StreamingResampler.\n"
    "Short-time transforms: ForwardTransform, InverseTransform, ResolvedForwardConfig,\n"
    "ResolvedInverseConfig.\n"
    "Model features: FeatureGenerator, get_feature_from_audio, get_audio_from_feature, sov2nov,\n"
    "feature_parameters, feature_forward_transform_config, feature_inverse_transform_config\n"
    "(dazeruzaz.FeatureStream feeds a generator chunks of any size).\n"
    "Feature values: power_compress, power_uncompress, stack_complex, unstack_complex,\n"
    "stacked_complex_real, stacked_complex_imag.\n"
    "Event detectors: SED, NNPDetect.\n\n"
    "Samples and real features are float32 NumPy arrays, spectra complex64; array arguments must\n"
    "have exactly the declared dtype and number of dimensions (TypeError otherwise) and are never\n"
    "converted or written. Results are new arrays. Core failures raise ValueError with their\n"
    "message (RuntimeError from get_audio_info).";

// A per-module state size of 0 keeps no module state; the classes and enumerations live in
// process-wide statics instead.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "rs", module_doc, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

// PyModuleDef_Init only returns the initialised definition; the exec slot later fills the module.
PyMODINIT_FUNC PyInit_rs(void) { return PyModuleDef_Init(&module_def); }
