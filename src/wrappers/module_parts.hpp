#pragma once
// What each wrapper source adds to the module, one function per name. module.cpp calls them
// in registration order; nothing registers itself. Each returns 0, or -1 with an exception set.
#include "py/object.hpp"

namespace py {

using AddToModule = int (*)(PyObject* module);

// enums.cpp
int add_compression_type(PyObject* module);
int add_overlap_type(PyObject* module);
int add_resample_mode(PyObject* module);
int add_transform_type(PyObject* module);

// audio.cpp
int add_audio_info(PyObject* module);
int add_get_audio_info(PyObject* module);
int add_get_supported_formats(PyObject* module);
int add_raw_read_audio(PyObject* module);
int add_read_audio(PyObject* module);
int add_write_wav(PyObject* module);

// feature_generator.cpp
int add_feature_generator(PyObject* module);
int add_get_audio_from_feature(PyObject* module);
int add_get_feature_from_audio(PyObject* module);
int add_sov2nov(PyObject* module);

// forward_transform.cpp, inverse_transform.cpp, resolved_config.cpp
int add_forward_transform(PyObject* module);
int add_inverse_transform(PyObject* module);
int add_resolved_forward_config(PyObject* module);
int add_resolved_inverse_config(PyObject* module);

// detect.cpp
int add_nnp_detect(PyObject* module);
int add_sed(PyObject* module);

// resample.cpp
int add_streaming_resampler(PyObject* module);
int add_resample(PyObject* module);

// feature.cpp
int add_feature_forward_transform_config(PyObject* module);
int add_feature_inverse_transform_config(PyObject* module);
int add_feature_parameters(PyObject* module);

// feature_values.cpp
int add_power_compress(PyObject* module);
int add_power_uncompress(PyObject* module);
int add_stack_complex(PyObject* module);
int add_stacked_complex_imag(PyObject* module);
int add_stacked_complex_real(PyObject* module);
int add_unstack_complex(PyObject* module);

}  // namespace py
