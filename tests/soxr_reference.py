"""Reference conversion straight through libsoxr (ctypes): one channel, float32, one thread,
the whole input offered in one call, then drained with a 256-sample buffer."""
import ctypes
import ctypes.util

import numpy as np

RECIPES = {"soxr_vhq": 6, "soxr_hq": 4, "soxr_mq": 2, "soxr_lq": 1}

_lib = ctypes.CDLL(ctypes.util.find_library("soxr") or "libsoxr.so.0")


class _IoSpec(ctypes.Structure):
    _fields_ = [("itype", ctypes.c_int), ("otype", ctypes.c_int), ("scale", ctypes.c_double),
                ("e", ctypes.c_void_p), ("flags", ctypes.c_ulong)]


class _QualitySpec(ctypes.Structure):
    _fields_ = [("precision", ctypes.c_double), ("phase_response", ctypes.c_double),
                ("passband_end", ctypes.c_double), ("stopband_begin", ctypes.c_double),
                ("e", ctypes.c_void_p), ("flags", ctypes.c_ulong)]


class _RuntimeSpec(ctypes.Structure):
    _fields_ = [("log2_min_dft_size", ctypes.c_uint), ("log2_large_dft_size", ctypes.c_uint),
                ("coef_size_kbytes", ctypes.c_uint), ("num_threads", ctypes.c_uint),
                ("e", ctypes.c_void_p), ("flags", ctypes.c_ulong)]


_lib.soxr_io_spec.restype = _IoSpec
_lib.soxr_io_spec.argtypes = [ctypes.c_int, ctypes.c_int]
_lib.soxr_quality_spec.restype = _QualitySpec
_lib.soxr_quality_spec.argtypes = [ctypes.c_ulong, ctypes.c_ulong]
_lib.soxr_runtime_spec.restype = _RuntimeSpec
_lib.soxr_runtime_spec.argtypes = [ctypes.c_uint]
_lib.soxr_create.restype = ctypes.c_void_p
_lib.soxr_create.argtypes = [ctypes.c_double, ctypes.c_double, ctypes.c_uint, ctypes.POINTER(ctypes.c_char_p),
                             ctypes.POINTER(_IoSpec), ctypes.POINTER(_QualitySpec), ctypes.POINTER(_RuntimeSpec)]
_lib.soxr_process.restype = ctypes.c_char_p
_lib.soxr_process.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t),
                              ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
_lib.soxr_delete.argtypes = [ctypes.c_void_p]

_FLOAT32_I = 0


def _create(orig_sr, target_sr, mode):
    io = _lib.soxr_io_spec(_FLOAT32_I, _FLOAT32_I)
    quality = _lib.soxr_quality_spec(RECIPES[mode], 0)
    runtime = _lib.soxr_runtime_spec(1)
    err = ctypes.c_char_p()
    handle = _lib.soxr_create(float(orig_sr), float(target_sr), 1, ctypes.byref(err), io, quality, runtime)
    assert handle and not err.value
    return handle


def _process(handle, x, room):
    """One soxr_process call; the output it wrote and the input it took."""
    out = np.zeros(room, dtype=np.float32)
    idone, odone = ctypes.c_size_t(), ctypes.c_size_t()
    e = _lib.soxr_process(handle, x.ctypes.data, len(x), ctypes.byref(idone), out.ctypes.data, room,
                          ctypes.byref(odone))
    assert e is None
    return out[:odone.value], idone.value


def soxr_resample(x, orig_sr, target_sr, mode):
    x = np.ascontiguousarray(x, dtype=np.float32)
    handle = _create(orig_sr, target_sr, mode)
    try:
        out, taken = _process(handle, x, int(np.ceil(len(x) * target_sr / orig_sr)) + 100000)
        assert taken == len(x)
        pieces = [out]
        scratch = np.zeros(256, dtype=np.float32)
        odone = ctypes.c_size_t()
        while True:
            e = _lib.soxr_process(handle, None, 0, None, scratch.ctypes.data, 256, ctypes.byref(odone))
            assert e is None
            if odone.value == 0:
                return np.concatenate(pieces)
            pieces.append(scratch[:odone.value].copy())
    finally:
        _lib.soxr_delete(handle)


def soxr_single_call(x, orig_sr, target_sr, mode, room):
    """What one soxr_process call into `room` slots writes for the start of a stream (room
    below 2^31, which libsoxr 0.1.3 cannot take)."""
    handle = _create(orig_sr, target_sr, mode)
    try:
        return _process(handle, np.ascontiguousarray(x, dtype=np.float32), room)[0]
    finally:
        _lib.soxr_delete(handle)
