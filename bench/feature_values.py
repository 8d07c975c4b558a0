"""Power-law compression and the stacked real layout of complex spectra against NumPy."""

from __future__ import annotations

import numpy as np

from .runner import Case, Scale, Setup, equal, rs

EXP = np.float32(0.3)
UNEXP = np.float32(10.0 / 3.0)


def rows(scale: Scale) -> int:
    return 1000 if scale.quick else 10000


def spectra(scale: Scale) -> np.ndarray:
    rng = np.random.default_rng(7)
    z = rng.standard_normal((rows(scale), 257 * 2), dtype=np.float32).view(np.complex64)
    return z * np.float32(20.0)


def numpy_compress(x: np.ndarray) -> np.ndarray:
    return (np.abs(x) ** EXP * np.exp(1j * np.angle(x))).astype(np.complex64, copy=False)


def numpy_uncompress(x: np.ndarray) -> np.ndarray:
    return (np.abs(x) ** UNEXP * np.exp(1j * np.angle(x))).astype(np.complex64, copy=False)


def numpy_power_algebraic(x: np.ndarray, p: np.float32) -> np.ndarray:
    """|z|^p with the phase kept, as (re, im) times (re² + im²)^((p - 1) / 2): no magnitude,
    angle or complex exponential, all in float32 (inputs here have no zeros)."""
    m2 = x.real * x.real
    m2 += x.imag * x.imag
    np.power(m2, (p - np.float32(1)) / np.float32(2), out=m2)
    return x * m2


def numpy_stack(x: np.ndarray) -> np.ndarray:
    return np.concatenate([x.real, x.imag], axis=-1)


def numpy_unstack_add(s: np.ndarray) -> np.ndarray:
    n = s.shape[-1] // 2
    return (s[..., :n] + 1j * s[..., n:]).astype(np.complex64, copy=False)


def numpy_unstack_fill(s: np.ndarray) -> np.ndarray:
    n = s.shape[-1] // 2
    out = np.empty(s.shape[:-1] + (n,), dtype=np.complex64)
    out.real = s[..., :n]
    out.imag = s[..., n:]
    return out


def _setup(ours, peers, x, agree=None) -> Setup:
    return Setup(ours=lambda: ours(x), peers={k: (lambda f=f: f(x)) for k, f in peers.items()},
                 agree=agree)


def cases(scale: Scale) -> list[Case]:
    shape = f"({rows(scale)},257)"

    def compressed():
        return numpy_compress(spectra(scale))

    return [
        Case(f"power_compress {shape} complex64", ("power_compress",),
             lambda: _setup(rs.power_compress,
                            {"numpy abs/angle/exp": numpy_compress,
                             "numpy |z|^2 algebra": lambda x: numpy_power_algebraic(x, EXP)}, spectra(scale)),
             goal=3.0),
        Case(f"power_uncompress {shape} complex64", ("power_uncompress",),
             lambda: _setup(rs.power_uncompress,
                            {"numpy abs/angle/exp": numpy_uncompress,
                             "numpy |z|^2 algebra": lambda x: numpy_power_algebraic(x, UNEXP)}, compressed()),
             goal=3.0),
        Case(f"stack_complex {shape} complex64", ("stack_complex",),
             lambda: _setup(rs.stack_complex, {"numpy concatenate": numpy_stack}, spectra(scale),
                            equal),
             goal=1.0),
        Case(f"unstack_complex ({rows(scale)},514) float32", ("unstack_complex",),
             lambda: _setup(rs.unstack_complex,
                            {"numpy re+1j*im": numpy_unstack_add, "numpy fill re/im": numpy_unstack_fill},
                            numpy_stack(spectra(scale)), equal),
             goal=1.0),
    ]
