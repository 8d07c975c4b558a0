"""The two detectors against the same rules written in NumPy and Python.

NNPDetect's per-cell machines are independent, so the NumPy peer steps frame by frame with
every cell updated at once; SED's hangover counter is one sequential chain, so its peer
classifies the energies with NumPy and runs the counter in a Python loop.
"""

from __future__ import annotations

import numpy as np

from .runner import Case, Scale, Setup, equal, rs

F32 = np.float32

# Per-class parameters, one value per class (cycled to the class count).
RISE = (0.6, 0.5, 0.7, 0.55)
FALL = (0.4, 0.45, 0.3, 0.5)
RISE_FRAMES = (2, 0, 3, 1)
FALL_FRAMES = (3, 1, 0, 2)
HOLD = (5, 0, 8, 2)
SMOOTH = (0.3, 0.0, 0.5, 0.2)


def per_class(values, classes: int) -> list:
    return [values[i % len(values)] for i in range(classes)]


def nnp_inputs(channels: int, classes: int, frames: int):
    rng = np.random.default_rng(11)
    # Slowly wandering probabilities so that events start, last and end.
    walk = np.cumsum(rng.standard_normal((channels, classes, frames)).astype(F32) * F32(0.15), axis=-1)
    prob = (F32(0.5) + F32(0.5) * np.sin(walk)).astype(F32)
    eof = rng.random(frames) > 0.05
    return prob, eof


def numpy_nnp(prob: np.ndarray, eof: np.ndarray, params: dict) -> np.ndarray:
    """Cell machines stepped frame by frame, all cells at once; state shaped (channels, classes)."""
    channels, classes, frames = prob.shape
    r = np.array(params["risethresh"], F32)
    f = np.array(params["fallthresh"], F32)
    nr = np.array(params["riseframes"], np.int32)
    nf = np.array(params["fallframes"], np.int32)
    h = np.array(params["hold"], np.int32)
    a = np.array(params["smoothf"], F32)
    one_minus_a = (F32(1) - a).astype(F32)
    shape = (channels, classes)
    state = np.zeros(shape, np.uint32)
    rise = np.zeros(shape, np.int32)
    fall = np.zeros(shape, np.int32)
    length = np.zeros(shape, np.int32)
    smooth = np.zeros(shape, F32)
    out = np.zeros(prob.shape, np.int32)
    for t in range(frames):
        if not eof[t]:
            continue
        smooth = prob[:, :, t] * one_minus_a + smooth * a
        idle, active, holding = state == 0, state == 1, state == 2
        above, below = smooth > r, smooth < f
        start = idle & above & (rise >= nr)
        rise = np.where(idle & above & (rise < nr), rise + 1, np.where(idle & ~above, 0, rise))
        ended = active & below & (fall >= nf)
        fall = np.where(active & below & (fall < nf), fall + 1, np.where(active & ~below, 0, fall))
        to_idle = (ended & (length >= h)) | (holding & (length >= h))
        to_hold = ended & (length < h)
        grow = (active & ~to_idle) | (holding & (length < h))
        length = np.where(grow, length + 1, length)
        state = np.where(to_hold, 2, state)
        state = np.where(start, 1, state)
        fall = np.where(start, 0, fall)
        length = np.where(start, 1, length)
        state = np.where(to_idle, 0, state)
        rise, fall, length = (np.where(to_idle, 0, v) for v in (rise, fall, length))
        out[:, :, t] = length > 0
    return out


def _nnp(scale: Scale) -> Setup:
    channels, classes = 4, 16
    frames = 2000 if scale.quick else 100000
    prob, eof = nnp_inputs(channels, classes, frames)
    params = {"risethresh": per_class(RISE, classes), "fallthresh": per_class(FALL, classes),
              "riseframes": per_class(RISE_FRAMES, classes), "fallframes": per_class(FALL_FRAMES, classes),
              "hold": per_class(HOLD, classes), "smoothf": per_class(SMOOTH, classes)}
    return Setup(ours=lambda: rs.NNPDetect(channels, classes, **params).execute_all(prob, eof),
                 peers={"numpy per-frame loop": lambda: numpy_nnp(prob, eof, params)}, agree=equal)


SED_THRESHOLDS = (-38.0, -41.0, -48.0)
SED_FRAME = 64


def sed_energies(count: int) -> np.ndarray:
    """Frame energies whose level in dB per sample wanders across the three thresholds."""
    rng = np.random.default_rng(5)
    db = -44.0 + 8.0 * np.sin(np.cumsum(rng.standard_normal(count)) * 0.05) + rng.standard_normal(count) * 3.0
    return (10.0 ** (db / 10.0) * SED_FRAME).astype(F32)


def python_sed(x: np.ndarray) -> np.ndarray:
    """Mutex detector with one class: rows [p, 1 - p]."""
    t0, t1, t2 = (F32(10) ** (F32(t) / F32(10)) * F32(SED_FRAME) for t in SED_THRESHOLDS)
    level = np.where(x > t0, 0, np.where(x > t1, 1, np.where(x > t2, 2, 3)))
    p = np.empty(x.size, F32)
    c = 15
    for i, k in enumerate(level.tolist()):
        b = 0 if k == 0 else c - 5 if k == 1 else c + 1 if k == 2 else c + 2
        p[i] = 1.0 if b <= 0 else 0.5 if b <= 9 else 0.0
        c = 0 if b < 0 else 15 if b > 15 else b
    return np.stack([p, F32(1) - p], axis=1)


def _sed(scale: Scale) -> Setup:
    x = sed_energies(20000 if scale.quick else 1000000)

    def ours():
        sed = rs.SED(thresholds=list(SED_THRESHOLDS), index=[1], frame_size=SED_FRAME, num_classes=2, mutex=True)
        return sed.execute_all(x)

    return Setup(ours=ours, peers={"numpy+python loop": lambda: python_sed(x)}, agree=equal)


def cases(scale: Scale) -> list[Case]:
    frames = "2000" if scale.quick else "100000"
    energies = "20,000" if scale.quick else "1,000,000"
    return [
        Case(f"NNPDetect.execute_all (4 ch, 16 classes, {frames} frames)", ("NNPDetect",),
             lambda: _nnp(scale), goal=50.0),
        Case(f"SED.execute_all {energies} energies", ("SED",), lambda: _sed(scale), goal=50.0),
    ]
