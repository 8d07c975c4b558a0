"""Whole-signal forward and inverse short-time transforms against NumPy and scipy.

Both sides run the overlap-save analysis with a normalised periodic Hann window and the
overlap-add synthesis with the scaled Hann window, frame f covering samples
[(f + 1)·H − N, (f + 1)·H) of the zero-extended signal, and the synthesis output trimmed by
N − H samples so that F spectra give F·H samples.
"""

from __future__ import annotations

from collections.abc import Iterable

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from . import inputs
from .runner import Case, Scale, Setup, rs

TTYPE = "stft-olsa-hannd"
CONFIGS = ((512, 128), (400, 100))


def hann(n: int) -> np.ndarray:
    """Periodic Hann window computed in float32."""
    i = np.arange(n, dtype=np.float32)
    d = np.float32(n + 1) - np.float32(1)
    return ((np.float32(1) - np.cos(np.float32(6.2831855) * i / d)) * np.float32(0.5)).astype(np.float32)


def analysis_window(n: int) -> np.ndarray:
    w = hann(n)
    return (w * (np.float32(2) / w.sum(dtype=np.float32))).astype(np.float32)


def synthesis_window(n: int, hop: int) -> np.ndarray:
    """The Hann synthesis window scaled so that analysis then synthesis is the identity."""
    w = hann(n)
    c = (np.float32(1) / (w.sum(dtype=np.float32) / np.float32(hop))) * (np.float32(n) / np.float32(3))
    return (w * c).astype(np.float32)


def frames_of(length: int, hop: int) -> int:
    return -(-length // hop)


# Frames per NumPy call: windowing and transforming a few hundred frames at a time keeps the
# work in cache, which made the NumPy peers about twice as fast as one call over all frames.
BLOCK = 256


def numpy_stft(x: np.ndarray, n: int, hop: int, window: np.ndarray) -> np.ndarray:
    """(F, n/2 + 1) complex64 spectra by strided framing, window and numpy.fft.rfft."""
    f = frames_of(x.size, hop)
    padded = np.zeros(n - hop + f * hop, dtype=np.float32)
    padded[n - hop:n - hop + x.size] = x
    frames = sliding_window_view(padded, n)[::hop]
    out = np.empty((f, n // 2 + 1), dtype=np.complex64)
    for s in range(0, f, BLOCK):
        out[s:s + BLOCK] = np.fft.rfft(frames[s:s + BLOCK] * window, axis=-1)
    return out


def scipy_stft(x: np.ndarray, n: int, hop: int, window: np.ndarray) -> np.ndarray:
    """The same spectra from scipy.signal.ShortTimeFFT; slice p is centred on p·hop, so frame
    f is slice f + 1 − n / (2·hop)."""
    from scipy.signal import ShortTimeFFT

    sft = ShortTimeFFT(window, hop, fs=1, fft_mode="onesided", phase_shift=None)
    first = 1 - n // (2 * hop)
    return sft.stft(x, p0=first, p1=first + frames_of(x.size, hop)).T


def numpy_istft(spectra: np.ndarray, n: int, hop: int, window: np.ndarray) -> np.ndarray:
    """numpy.fft.irfft of every frame, synthesis window, overlap-add, trimmed to F·hop."""
    f = spectra.shape[0]
    return numpy_istft_blocks((spectra[s:s + BLOCK] for s in range(0, f, BLOCK)), f, n, hop, window)


def numpy_istft_blocks(blocks: Iterable[np.ndarray], f: int, n: int, hop: int, window: np.ndarray) -> np.ndarray:
    """numpy_istft of f frames whose spectra come as consecutive blocks, made one at a time."""
    out = np.zeros((f + n // hop - 1) * hop, dtype=np.float32)
    s = 0
    for block in blocks:
        y = np.fft.irfft(block, n=n, axis=-1).astype(np.float32, copy=False) * window
        b = y.shape[0]
        for k in range(n // hop):  # hop-sized column k of frame j lands at (j + k)·hop
            out[(s + k) * hop:(s + k + b) * hop] += y[:, k * hop:(k + 1) * hop].reshape(-1)
        s += b
    return out[n - hop:n - hop + f * hop]


def scipy_istft(spectra: np.ndarray, n: int, hop: int, window: np.ndarray, synthesis: np.ndarray) -> np.ndarray:
    from scipy.signal import ShortTimeFFT

    sft = ShortTimeFFT(window, hop, fs=1, fft_mode="onesided", dual_win=synthesis, phase_shift=None)
    return sft.istft(spectra.T, k0=0, k1=spectra.shape[0] * hop)


def _forward(scale: Scale, n: int, hop: int) -> Setup:
    x = inputs.mono(scale.audio_seconds)
    w = analysis_window(n)
    return Setup(
        ours=lambda: rs.ForwardTransform(n, hop, 0, n // 2, TTYPE).execute_all(x),
        peers={"numpy": lambda: numpy_stft(x, n, hop, w),
               "scipy ShortTimeFFT": lambda: scipy_stft(x, n, hop, w)})


def _inverse(scale: Scale, n: int, hop: int) -> Setup:
    w = analysis_window(n)
    spectra = numpy_stft(inputs.mono(scale.audio_seconds), n, hop, w)
    ws = synthesis_window(n, hop)
    return Setup(
        ours=lambda: rs.InverseTransform(n, hop, 0, n // 2, TTYPE, 1.0, True).execute_all(spectra),
        peers={"numpy": lambda: numpy_istft(spectra, n, hop, ws),
               "scipy ShortTimeFFT": lambda: scipy_istft(spectra, n, hop, w, ws)})


def cases(scale: Scale) -> list[Case]:
    out = []
    for n, hop in CONFIGS:
        what = f"({n},{hop},{TTYPE}) {scale.label()} 16 kHz"
        out.append(Case(f"ForwardTransform.execute_all {what}", ("ForwardTransform",),
                        lambda n=n, hop=hop: _forward(scale, n, hop), goal=2.5))
        out.append(Case(f"InverseTransform.execute_all {what}", ("InverseTransform",),
                        lambda n=n, hop=hop: _inverse(scale, n, hop), goal=2.5))
    return out
