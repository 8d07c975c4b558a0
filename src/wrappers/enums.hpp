#pragma once
// The four enumeration classes: conversion of arguments and instances for results.
#include "py/core.hpp"
#include "base/enums.hpp"

namespace py {

// An instance or its exact text form (ResampleMode: any letter case). Raises ValueError for
// unknown text and TypeError for other objects.
dz::TransformType to_transform_type(PyObject* o);
dz::CompressionType to_compression_type(PyObject* o);
dz::ResampleMode to_resample_mode(PyObject* o);

// The member object (the class attribute itself).
Ref member(dz::TransformType v);
Ref member(dz::OverlapType v);
Ref member(dz::CompressionType v);
Ref member(dz::ResampleMode v);

}  // namespace py
