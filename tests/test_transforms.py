"""Short-time transforms: configuration, windows, forward and inverse transforms."""
import ast
import inspect
import subprocess
import sys

import numpy as np
import pytest

from dazeruzaz import rs

F32 = np.float32
TWO_PI = F32(6.2831855)
STFT_TYPES = ["stft-ola", "stft-ols", "stft-olsa", "stft-olsa-hanns", "stft-olsa-hammd", "stft-olsa-hannd",
              "stft-olsa-hann"]
TDAC_TYPES = ["tdac", "tdac-co"]
PADDED_TYPES = STFT_TYPES[2:] + TDAC_TYPES


def full_config(ttype, n=64, h=16):
    """All bins of a real FFT (TDAC: the N/2 it keeps, with H = N/2)."""
    if ttype in TDAC_TYPES:
        return n, n // 2, 0, n // 2 - 1, ttype
    return n, h, 0, n // 2, ttype



def spectra(rows, bins, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((rows, bins)) + 1j * rng.standard_normal((rows, bins))).astype(np.complex64)


# --- float32 window formulas ------------------------------------------------------------

def cos32(a):
    """Correctly rounded float32 cosine (NumPy's own float32 cosine may be an ulp off)."""
    return np.cos(a.astype(np.float64)).astype(F32)


def periodic_hann(n):
    d = F32(n + 1) - F32(1)
    return ((F32(1) - cos32(TWO_PI * np.arange(n, dtype=F32) / d)) * F32(0.5)).astype(F32)


def periodic_hamming(n):
    d = F32(n + 1) - F32(1)
    return (cos32(TWO_PI * np.arange(n, dtype=F32) / d) * F32(-0.46) + F32(0.54)).astype(F32)


def normalised(w):
    return (w * (F32(2) / w.sum(dtype=F32))).astype(F32)


def w01(n, h):
    start = n // 2 if (n // h) % 2 == 0 else n - h
    return (np.arange(n) >= start).astype(F32)


def hann01(n):
    return np.concatenate([np.zeros(n // 2, F32), periodic_hann(n // 2)])


def forward_window(ttype, n):
    if ttype == "stft-olsa-hammd":
        return normalised(periodic_hamming(n))
    if ttype in ("stft-olsa-hannd", "stft-olsa-hann"):
        return normalised(periodic_hann(n))
    return np.full(n, F32(2) / F32(n), F32)


def synthesis_window(ttype, n, h, gain):
    w, r = {
        "stft-ola": (np.ones(n, F32), F32(n * n) / F32(h) * F32(0.5)),
        "stft-ols": (np.ones(n, F32), F32(n * n) / F32(h) * F32(0.5)),
        "stft-olsa": (w01(n, h), F32(n) * F32(0.5)),
        "stft-olsa-hanns": (hann01(n), F32(n) * F32(0.5)),
        "stft-olsa-hammd": (periodic_hamming(n), F32(n) / F32(2.7256525)),
        "stft-olsa-hannd": (periodic_hann(n), F32(n) / F32(3.0)),
        "stft-olsa-hann": (np.ones(n, F32), F32(n) * F32(0.5)),
    }[ttype]
    c = (F32(1) / ((w.sum(dtype=F32) * F32(gain)) / F32(h))) * r
    return (w * c).astype(F32)


def tdac_twiddles(n, ks):
    """exp(-j (pi/4)(2k + 1)) exp(-j pi k / N) from the same float32 angles the transform uses."""
    k = np.asarray(ks, dtype=F32)
    a1 = (F32(2) * k + F32(1)) * F32(-0.7853982)
    a2 = k * (-TWO_PI / F32(2 * n))
    return np.exp(1j * a1.astype(np.float64)) * np.exp(1j * a2.astype(np.float64))


# --- float64 references of the transforms ---------------------------------------------

def reference_forward(x, n, h, b0, b1, ttype):
    """Spectra of the whole signal, last frame zero-padded, from a fresh transform."""
    frames = -(-len(x) // h)
    xp = np.concatenate([np.zeros(n - h), x, np.zeros(frames * h - len(x))]).astype(np.float64)
    rows, energies = [], []
    for f in range(frames):
        if ttype == "stft-ola":
            new = xp[n - h + f * h: n + f * h]
            rows.append(np.fft.rfft(forward_window(ttype, n)[:h] * new, n)[b0:b1 + 1])
            energies.append(np.mean(new ** 2))
            continue
        frame = xp[f * h: f * h + n]
        energies.append(np.mean(frame ** 2))
        if ttype in TDAC_TYPES:
            X = np.fft.rfft(frame)
            wf = tdac_twiddles(n, np.arange(n // 2 + 1))
            m = np.sqrt(1 / n)
            y = 1j * m * wf[:-1] * X[:-1] + m * wf[1:] * X[1:]
            rows.append(y.real + 0j if ttype == "tdac-co" else y)
        else:
            rows.append(np.fft.rfft(forward_window(ttype, n) * frame)[b0:b1 + 1])
    return np.array(rows).reshape(frames, b1 - b0 + 1), np.array(energies)


def reference_inverse(xf, n, h, b0, ttype, window):
    """Untrimmed samples of F rows followed by the flush frames, from a fresh transform."""
    extra = (n - h) // h if ttype in PADDED_TYPES else 0
    rows = list(xf) + [np.zeros(xf.shape[1], complex)] * extra
    memory, out = np.zeros(n), []
    for row in rows:
        X = np.zeros(n // 2 + 1, complex)
        X[b0:b0 + len(row)] = row
        if n % 2 == 0:
            X[n // 2] = X[n // 2].real
        if ttype in TDAC_TYPES:
            X = untwiddle(X, n, ttype, window)
            t = np.fft.irfft(X, n) * n * np.sqrt(n) / n + memory
        else:
            X[0] = X[0].real
            t = window * np.fft.irfft(X, n) + (0 if ttype == "stft-ols" else memory)
        if ttype == "stft-ols":
            out.append(t[n - h:])
            continue
        out.append(t[:h])
        memory = np.concatenate([t[h:], np.zeros(h)])
    return np.concatenate(out) if out else np.zeros(0)


def untwiddle(X, n, ttype, wi):
    X = X.copy()
    half, co = n // 2, ttype == "tdac-co"
    scale = 2.0 if co else 1.0
    c = 1 / (2 * np.sqrt(2))
    top = X[half - 1]
    X[half] = -c * scale * (top.real if co else top.real + top.imag)
    for m in range(half - 1, 0, -1):
        t = X[m - 1].real + X[m].imag
        v = X[m - 1].imag - X[m].real
        X[m] = (t + 1j * v) * scale * wi[m - 1]
    X[0] = scale * c * (X[0].real if co else X[0].real + X[0].imag)
    return X


# --- configuration ----------------------------------------------------------------------

CONFIG_ERRORS = [
    ((8, 8, 0, 4, "stft-ola"), "Invalid parameter: overlap must be less than length"),
    ((8, 9, 9, 9, "tdac"), "Invalid parameter: overlap must be less than length"),
    ((10, 4, 0, 4, "stft-ola"), "Invalid parameter: length must be a multiple of overlap"),
    ((8, 0, 0, 4, "stft-ols"), "Invalid parameter: length must be a multiple of overlap"),
    ((8, 4, 8, 9, "stft-ola"), "Invalid parameter: bin_start must be less than length"),
    ((8, 4, 0, 8, "stft-ola"), "Invalid parameter: bin_end must be less than length"),
    ((8, 4, 3, 3, "stft-ola"), "Invalid parameter: bin_start must be less than bin_end"),
    ((512, 128, 0, 255, "tdac"), "Computation error: TDAC overlap must be 256"),
    ((512, 256, 0, 256, "tdac"), "Computation error: TDAC bin end must be 255"),
    ((512, 256, 1, 255, "tdac-co"), "Computation error: TDAC bin start must be 0"),
    ((15, 5, 1, 6, "tdac-co"), "Computation error: TDAC transform length must be even"),
    ((512, 128, 0, 300, "tdac"), "Computation error: TDAC bin end must be 255"),
]


@pytest.mark.parametrize("cls", [rs.ForwardTransform, rs.ResolvedForwardConfig, rs.InverseTransform,
                                 rs.ResolvedInverseConfig])
@pytest.mark.parametrize("args,message", CONFIG_ERRORS)
def test_invalid_configurations(cls, args, message):
    extra = (1.0, True) if cls in (rs.InverseTransform, rs.ResolvedInverseConfig) else ()
    with pytest.raises(ValueError) as e:
        cls(*args, *extra)
    assert str(e.value) == message


@pytest.mark.parametrize("args,message", [
    ((64, 32, 0, 32), "Invalid parameter: Hann01 window requires overlap <= N/4"),
    ((45, 9, 0, 20), "Invalid parameter: Hann01 window requires N to be even"),
])
def test_hann01_synthesis_conditions(args, message):
    for cls in (rs.InverseTransform, rs.ResolvedInverseConfig):
        with pytest.raises(ValueError) as e:
            cls(*args, "stft-olsa-hanns", 1.0, True)
        assert str(e.value) == message
    # Only the synthesis side carries the Hann01 shape.
    assert rs.ForwardTransform(*args, "stft-olsa-hanns").bins == args[3] - args[2] + 1


def test_constructor_argument_errors():
    with pytest.raises(OverflowError):
        rs.ForwardTransform(-8, 4, 0, 4, "stft-ola")
    with pytest.raises(TypeError):
        rs.ForwardTransform(8.0, 4, 0, 4, "stft-ola")
    with pytest.raises(TypeError, match="'int' object is not an instance of 'TransformType'"):
        rs.ForwardTransform(8, 4, 0, 4, 7)
    with pytest.raises(ValueError, match="^Invalid transform type$"):
        rs.ForwardTransform(8, 4, 0, 3, "Tdac")
    with pytest.raises(TypeError):
        rs.InverseTransform(8, 4, 0, 4, "stft-ola", "1.0", True)
    with pytest.raises(TypeError):
        rs.InverseTransform(8, 4, 0, 4, "stft-ola", 1.0)
    t = rs.InverseTransform(length=8, overlap=4, bin_start=0, bin_end=4, ttype=rs.TransformType.StftOla,
                            gain=1.0, trim=False)
    assert (t.length, t.overlap, t.bin_start, t.bin_end, t.bins) == (8, 4, 0, 4, 5)


OVERLAP_TABLE = {
    # ttype: forward overlap, inverse overlap, padding_needed
    "stft-ola": ("ola", "ola", False),
    "stft-ols": ("ols", "ols", False),
    "stft-olsa": ("ols", "ola", True),
    "stft-olsa-hanns": ("ols", "ola", True),
    "stft-olsa-hammd": ("ols", "ola", True),
    "stft-olsa-hannd": ("ols", "ola", True),
    "stft-olsa-hann": ("ols", "ola", True),
    "tdac": ("tdac", "tdac", True),
    "tdac-co": ("tdac-co", "tdac-co", True),
}


@pytest.mark.parametrize("ttype", list(OVERLAP_TABLE))
def test_resolved_configs(ttype):
    n, h, b0, b1, _ = full_config(ttype)
    fwd_overlap, inv_overlap, padded = OVERLAP_TABLE[ttype]
    f = rs.ResolvedForwardConfig(n, h, b0, b1, ttype)
    assert f.overlap_type == fwd_overlap and isinstance(f.overlap_type, rs.OverlapType)
    assert (f.num_overlap, f.bins) == (n // h, b1 - b0 + 1)
    for trim in (True, False):
        i = rs.ResolvedInverseConfig(n, h, b0, b1, ttype, 1.0, trim)
        assert i.overlap_type == inv_overlap
        assert i.padding_needed is padded
        assert i.trim is (padded and trim)
        assert i.bins == b1 - b0 + 1
    if ttype in TDAC_TYPES:
        assert f.window is None and i.window is None
        np.testing.assert_allclose(f.tdac_window, tdac_twiddles(n, range(n // 2 + 1)), rtol=0, atol=2e-6)
        np.testing.assert_allclose(i.tdac_window, 0.25 * np.conj(tdac_twiddles(n, range(1, n // 2))),
                                   rtol=0, atol=1e-6)
        assert f.tdac_window.dtype == np.complex64 and i.tdac_window.dtype == np.complex64
    else:
        assert f.tdac_window is None and i.tdac_window is None
        assert f.window.dtype == F32 and i.window.dtype == F32
        np.testing.assert_allclose(f.window, forward_window(ttype, n), rtol=2e-6)


def test_tdac_window_sizes_and_first_twiddle():
    f = rs.ResolvedForwardConfig(512, 256, 0, 255, "tdac")
    i = rs.ResolvedInverseConfig(512, 256, 0, 255, "tdac", 1.0, True)
    assert f.tdac_window.shape == (257,) and i.tdac_window.shape == (255,)
    assert abs(f.tdac_window[0] - np.exp(-1j * np.pi / 4)) < 1e-7


@pytest.mark.parametrize("n,h", [(8, 4), (12, 4), (6, 1)])
def test_overlap_indices(n, h):
    table = rs.ResolvedForwardConfig(n, h, 0, 2, "stft-ols").overlap_indices
    assert table.dtype == np.int64 and table.shape == (n // h, n)
    o, j = np.indices(table.shape)
    np.testing.assert_array_equal(table, (j + (o + 1) * h) % n)
    np.testing.assert_array_equal(table[-1], np.arange(n))
    if (n, h) == (8, 4):
        assert table.tolist() == [[4, 5, 6, 7, 0, 1, 2, 3], [0, 1, 2, 3, 4, 5, 6, 7]]


@pytest.mark.parametrize("ttype,n,h,gain", [
    ("stft-ola", 4, 2, 1.0), ("stft-ols", 16, 4, 0.5), ("stft-olsa", 8, 2, 1.0), ("stft-olsa", 12, 4, 2.0),
    ("stft-olsa", 10, 5, 1.0), ("stft-olsa-hanns", 64, 16, 1.0), ("stft-olsa-hammd", 400, 100, 1.5),
    ("stft-olsa-hannd", 512, 128, 1.0), ("stft-olsa-hann", 320, 80, 0.25),
])
def test_synthesis_windows(ttype, n, h, gain):
    expected = synthesis_window(ttype, n, h, gain)
    got = rs.ResolvedInverseConfig(n, h, 0, 2, ttype, gain, True).window
    np.testing.assert_allclose(got, expected, rtol=2e-6)
    np.testing.assert_array_equal(rs.InverseTransform(n, h, 0, 2, ttype, gain, True).window(), got)


def test_window_examples():
    np.testing.assert_array_equal(rs.ResolvedForwardConfig(4, 2, 0, 2, "stft-ola").window, [0.5] * 4)
    np.testing.assert_array_equal(rs.ResolvedInverseConfig(4, 2, 0, 2, "stft-ola", 1.0, False).window, [2.0] * 4)
    np.testing.assert_array_equal(rs.ForwardTransform(8, 4, 0, 4, "stft-ola").window(), [0.25] * 8)
    # W01: ones from N/2 when N/H is even, else from N - H.
    w = rs.ResolvedInverseConfig(8, 2, 0, 4, "stft-olsa", 1.0, True).window
    assert np.all(w[:4] == 0) and np.all(w[4:] > 0)
    w = rs.ResolvedInverseConfig(12, 4, 0, 4, "stft-olsa", 1.0, True).window
    assert np.all(w[:8] == 0) and np.all(w[8:] > 0)
    # Hann01: N/2 zeros, then a periodic Hann of N/2 points (starting at zero).
    w = rs.ResolvedInverseConfig(64, 16, 0, 32, "stft-olsa-hanns", 1.0, True).window
    assert np.all(w[:33] == 0) and np.all(w[33:] > 0)
    np.testing.assert_allclose(w[32:] / w[48], periodic_hann(32), rtol=2e-6, atol=1e-7)
    # A gain of zero is accepted; the scale becomes infinite.
    assert np.all(np.isinf(rs.ResolvedInverseConfig(8, 4, 0, 4, "stft-ola", 0.0, False).window))


def test_getters():
    f = rs.ForwardTransform(8, 4, 0, 3, "tdac")
    assert f.ttype is rs.TransformType.Tdac
    assert f.window() is None
    i = rs.InverseTransform(512, 256, 0, 256, "stft-ols", 0.1, True)
    assert i.ttype is rs.TransformType.StftOls
    assert i.gain == float(F32(0.1)) and i.gain != 0.1
    assert i.trim is False
    assert rs.InverseTransform(512, 128, 0, 256, "stft-olsa-hann", 1.0, True).trim is True
    assert rs.InverseTransform(512, 256, 0, 255, "tdac", 1.0, True).window() is None


def test_text_signatures_and_docstrings():
    assert str(inspect.signature(rs.ForwardTransform)) == "(length, overlap, bin_start, bin_end, ttype)"
    assert str(inspect.signature(rs.InverseTransform)) == \
        "(length, overlap, bin_start, bin_end, ttype, gain, trim)"
    assert rs.ResolvedForwardConfig.__doc__ == \
        "Derived forward-transform config, resolved once from the constructor inputs."
    assert rs.ResolvedInverseConfig.__doc__ == \
        "Derived inverse-transform config, resolved once from the constructor inputs."
    assert rs.ResolvedForwardConfig.overlap_indices.__doc__ == \
        "Precomputed overlap indices, shape `(num_overlap, length)`."
    assert rs.ResolvedInverseConfig.window.__doc__ == \
        "Real synthesis window (already gain-scaled), if this transform type uses one."
    assert rs.ResolvedInverseConfig.trim.__doc__ == "Effective trim flag (forced `false` when padding is not needed)."
    for cls, arg in ((rs.ForwardTransform, "xt"), (rs.InverseTransform, "xf")):
        for name in ("execute", "execute_with_energy", "execute_all", "execute_all_with_energy"):
            assert getattr(cls, name).__text_signature__ == f"($self, {arg})"
        assert cls.reset.__text_signature__ == "($self)"
        assert cls.window.__text_signature__ == "($self)"
    assert rs.ForwardTransform.frames.__text_signature__ == "($self, xt)"


# --- forward transform ------------------------------------------------------------------

def test_forward_examples():
    ola = rs.ForwardTransform(8, 4, 0, 4, "stft-ola")
    out = ola.execute(np.array([1, 0, 0, 0], F32))
    assert out.dtype == np.complex64
    np.testing.assert_array_equal(out, [0.25] * 5)

    ols = rs.ForwardTransform(8, 4, 0, 4, "stft-ols")
    ones = np.ones(4, F32)
    np.testing.assert_allclose(ols.execute(ones), np.fft.rfft([0, 0, 0, 0, 0.25, 0.25, 0.25, 0.25]), atol=1e-7)
    second = ols.execute(ones)
    np.testing.assert_allclose(second, np.fft.rfft(np.full(8, 0.25)), atol=1e-7)
    assert second[0] == 2

    frames = rs.ForwardTransform(8, 4, 0, 4, "stft-ola").execute_all(np.arange(1, 11, dtype=F32))
    assert frames.shape == (3, 5)
    np.testing.assert_allclose(frames[2], np.fft.rfft([0.25 * 9, 0.25 * 10, 0, 0, 0, 0, 0, 0]), atol=1e-6)


@pytest.mark.parametrize("ttype", STFT_TYPES + TDAC_TYPES)
@pytest.mark.parametrize("n,h,b0,b1", [(64, 16, 0, 32), (48, 12, 3, 20), (15, 5, 1, 7)])
def test_forward_matches_reference(noise, ttype, n, h, b0, b1):
    if ttype in TDAC_TYPES:
        if n % 2:
            pytest.skip("TDAC needs an even length")
        h, b0, b1 = n // 2, 0, n // 2 - 1
    x = noise(5 * h + 3)
    got, energy = rs.ForwardTransform(n, h, b0, b1, ttype).execute_all_with_energy(x)
    want, want_energy = reference_forward(x, n, h, b0, b1, ttype)
    assert got.dtype == np.complex64 and got.shape == want.shape
    assert energy.dtype == F32 and energy.shape == (got.shape[0],)
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-6 * max(1, np.abs(want).max()))
    np.testing.assert_allclose(energy, want_energy, rtol=2e-6)


def test_tdac_cosine_only_output_is_real(noise):
    x = noise(64)
    co = rs.ForwardTransform(16, 8, 0, 7, "tdac-co").execute_all(x)
    full = rs.ForwardTransform(16, 8, 0, 7, "tdac").execute_all(x)
    assert np.all(co.imag == 0)
    assert np.any(full.imag != 0)
    # Outputs differ only in the dropped imaginary parts.
    np.testing.assert_array_equal(co.real, full.real)


def test_frame_and_whole_signal_paths_agree(noise):
    x = noise(4 * 32)
    a = rs.ForwardTransform(128, 32, 2, 60, "stft-olsa-hannd")
    b = rs.ForwardTransform(128, 32, 2, 60, "stft-olsa-hannd")
    whole, energy = a.execute_all_with_energy(x)
    for f in range(4):
        spectrum, e = b.execute_with_energy(x[f * 32:(f + 1) * 32])
        np.testing.assert_array_equal(spectrum, whole[f])
        assert isinstance(e, float) and e == energy[f]


@pytest.mark.parametrize("ttype", ["stft-ola", "stft-olsa-hannd"])
@pytest.mark.parametrize("b0,b1", [(0, 32), (3, 20)])
@pytest.mark.parametrize("view", [lambda x: x, lambda x: x[::-1]], ids=["contiguous", "reversed"])
def test_whole_signal_matches_frame_by_frame(noise, ttype, b0, b1, view):
    # 33 complex64 bins make rows alternately 16-byte aligned and not: the whole-spectrum
    # rows are written by the FFT directly or through its scratch buffer.
    x = view(noise(7 * 16 + 5, seed=4))
    whole, energy = rs.ForwardTransform(64, 16, b0, b1, ttype).execute_all_with_energy(x)
    frame_by_frame = rs.ForwardTransform(64, 16, b0, b1, ttype)
    padded = np.concatenate([x, np.zeros(11, F32)])
    assert whole.shape == (8, b1 - b0 + 1)
    for f in range(8):
        spectrum, e = frame_by_frame.execute_with_energy(padded[f * 16:(f + 1) * 16])
        np.testing.assert_array_equal(spectrum, whole[f])
        assert e == energy[f]


def test_large_results_match_chunked_calls(noise):
    # Results of several MiB take the huge-page buffers; small chunks the ordinary ones.
    x = noise(409_600, seed=6)  # 3200 hops of 128
    forward = rs.ForwardTransform(512, 128, 0, 256, "stft-olsa-hannd")
    whole = forward.execute_all(x)
    assert whole.nbytes > 4 << 20
    chunked = rs.ForwardTransform(512, 128, 0, 256, "stft-olsa-hannd")
    np.testing.assert_array_equal(np.concatenate([chunked.execute_all(c) for c in np.split(x, 10)]), whole)
    spectra_ = np.repeat(whole, 4, axis=0)
    samples = rs.InverseTransform(512, 128, 0, 256, "stft-ola", 1.0, False).execute_all(spectra_)
    assert samples.nbytes > 4 << 20
    inverse = rs.InverseTransform(512, 128, 0, 256, "stft-ola", 1.0, False)
    np.testing.assert_array_equal(np.concatenate([inverse.execute_all(c) for c in np.split(spectra_, 10)]), samples)


def test_frames_counts_whole_hops():
    t = rs.ForwardTransform(512, 128, 0, 256, "stft-olsa-hann")
    assert t.frames(np.zeros(512, F32)) == 4
    assert t.frames(np.zeros(513, F32)) == 5
    assert t.frames(np.zeros(0, F32)) == 0
    assert t.execute_all(np.zeros(0, F32)).shape == (0, 257)
    e = t.execute_all_with_energy(np.zeros(0, F32))
    assert e[0].shape == (0, 257) and e[1].shape == (0,)


@pytest.mark.parametrize("ttype", ["stft-ols", "stft-olsa-hammd", "tdac"])
def test_forward_state_carries_over_until_reset(noise, ttype):
    n, h, b0, b1, _ = full_config(ttype, 32, 8)
    x = noise(3 * h + 1)
    t = rs.ForwardTransform(n, h, b0, b1, ttype)
    first = t.execute_all(x)
    second = t.execute_all(x)
    assert not np.allclose(first, second)
    # Continuing is the same as one call over both signals (each padded to whole hops).
    padded = np.concatenate([x, np.zeros(-len(x) % h, F32)])
    joined = rs.ForwardTransform(n, h, b0, b1, ttype).execute_all(np.concatenate([padded, x]))
    np.testing.assert_array_equal(np.concatenate([first, second]), joined)
    assert t.reset() is None
    np.testing.assert_array_equal(t.execute_all(x), first)


def test_forward_wrong_input():
    t = rs.ForwardTransform(8, 4, 0, 4, "stft-ols")
    frame = np.array([1, 2, 3, 4], F32)
    for bad in (np.zeros(3, F32), np.zeros(5, F32)):
        with pytest.raises(ValueError, match="^Invalid input length$"):
            t.execute(bad)
        with pytest.raises(ValueError, match="^Invalid input length$"):
            t.execute_with_energy(bad)
    # The failed frames changed nothing.
    np.testing.assert_array_equal(t.execute(frame), rs.ForwardTransform(8, 4, 0, 4, "stft-ols").execute(frame))
    for bad in (frame.astype(np.float64), frame.reshape(2, 2), [1.0, 2.0, 3.0, 4.0], frame.astype(np.complex64)):
        for method in (t.execute, t.execute_with_energy, t.execute_all, t.execute_all_with_energy, t.frames):
            with pytest.raises(TypeError, match="xt"):
                method(bad)


def test_forward_reads_strided_input(noise):
    base = noise(200)
    views = [base[::2], base[::-3], base.reshape(20, 10)[:, 3]]
    for view in views:
        assert not view.flags.c_contiguous
        a = rs.ForwardTransform(20, 5, 0, 10, "stft-olsa-hann")
        b = rs.ForwardTransform(20, 5, 0, 10, "stft-olsa-hann")
        np.testing.assert_array_equal(a.execute_all(view), b.execute_all(view.copy()))
        np.testing.assert_array_equal(a.execute(view[:5]), b.execute(view[:5].copy()))


def test_bins_above_half_length_are_rejected_when_run():
    message = "Computation error: bin_end 6 is beyond the last spectrum bin 4 of a length-8 transform"
    f = rs.ForwardTransform(8, 4, 2, 6, "stft-ols")
    assert f.bins == 5
    with pytest.raises(ValueError) as e:
        f.execute(np.zeros(4, F32))
    assert str(e.value) == message
    with pytest.raises(ValueError):
        f.execute_all(np.zeros(9, F32))
    assert f.execute_all(np.zeros(0, F32)).shape == (0, 5)
    i = rs.InverseTransform(8, 4, 2, 6, "stft-olsa", 1.0, True)
    with pytest.raises(ValueError) as e:
        i.execute(np.zeros(5, np.complex64))
    assert str(e.value) == message
    # The flush frames run even without input rows.
    with pytest.raises(ValueError):
        i.execute_all(np.zeros((0, 5), np.complex64))


# --- inverse transform ------------------------------------------------------------------

def test_inverse_impulse_example():
    t = rs.InverseTransform(8, 4, 0, 4, "stft-ola", 1.0, False)
    out = t.execute(np.ones(5, np.complex64))
    assert out.dtype == F32
    np.testing.assert_array_equal(out, [4, 0, 0, 0])
    np.testing.assert_array_equal(t.execute(np.zeros(5, np.complex64)), [0, 0, 0, 0])


@pytest.mark.parametrize("ttype,trim,rows,samples", [
    ("stft-olsa-hann", True, 10, 1280),
    ("stft-olsa-hann", False, 10, 1664),
    ("stft-olsa-hann", True, 0, 0),
    ("stft-olsa-hann", False, 0, 384),
    ("stft-ols", True, 10, 1280),
    ("stft-ola", False, 0, 0),
])
def test_inverse_output_lengths(ttype, trim, rows, samples):
    t = rs.InverseTransform(512, 128, 0, 256, ttype, 1.0, trim)
    out = t.execute_all(spectra(rows, 257))
    assert out.dtype == F32 and out.shape == (samples,)
    out, energy = rs.InverseTransform(512, 128, 0, 256, ttype, 1.0, trim).execute_all_with_energy(spectra(rows, 257))
    assert out.shape == (samples,) and energy.shape == (samples // 128,) and energy.dtype == F32


@pytest.mark.parametrize("ttype", STFT_TYPES + TDAC_TYPES)
def test_inverse_matches_reference(ttype):
    n, h, b0, b1, _ = full_config(ttype, 32, 8)
    if ttype not in TDAC_TYPES:
        b0, b1 = 2, 11
    xf = spectra(5, b1 - b0 + 1, seed=3)
    t = rs.InverseTransform(n, h, b0, b1, ttype, 0.75, False)
    config = rs.ResolvedInverseConfig(n, h, b0, b1, ttype, 0.75, False)
    window = config.tdac_window.astype(complex) if ttype in TDAC_TYPES else config.window.astype(np.float64)
    want = reference_inverse(xf.astype(complex), n, h, b0, ttype, window)
    got, energy = t.execute_all_with_energy(xf)
    np.testing.assert_allclose(got, want, rtol=0, atol=3e-6 * np.abs(want).max())
    np.testing.assert_allclose(energy, np.mean(want.reshape(-1, h) ** 2, axis=1), rtol=1e-5)


def test_inverse_frame_and_whole_paths_agree():
    xf = spectra(4, 33, seed=5)
    a = rs.InverseTransform(64, 16, 0, 32, "stft-olsa-hannd", 1.0, False)
    b = rs.InverseTransform(64, 16, 0, 32, "stft-olsa-hannd", 1.0, False)
    whole, energy = a.execute_all_with_energy(xf)
    rows = list(xf) + [np.zeros(33, np.complex64)] * 3
    for f, row in enumerate(rows):
        samples, e = b.execute_with_energy(row)
        np.testing.assert_array_equal(samples, whole[f * 16:(f + 1) * 16])
        assert isinstance(e, float) and e == energy[f]


@pytest.mark.parametrize("ttype", PADDED_TYPES + ["stft-ola"])
def test_inverse_state_carries_over_until_reset(ttype):
    n, h, b0, b1, _ = full_config(ttype, 32, 8)
    xf = spectra(3, b1 - b0 + 1, seed=2)
    t = rs.InverseTransform(n, h, b0, b1, ttype, 1.0, False)

    def run():
        return np.concatenate([t.execute(row) for row in xf])

    first = run()
    # The overlap memory of the last frames reaches into the next call.
    assert not np.allclose(run(), first)
    assert t.reset() is None
    np.testing.assert_array_equal(run(), first)


def test_inverse_wrong_input():
    t = rs.InverseTransform(8, 4, 0, 4, "stft-olsa", 1.0, False)
    row = spectra(1, 5)[0]
    before = rs.InverseTransform(8, 4, 0, 4, "stft-olsa", 1.0, False).execute(row)
    for bad in (np.zeros(4, np.complex64), np.zeros(6, np.complex64)):
        with pytest.raises(ValueError, match="^Invalid input length$"):
            t.execute(bad)
        with pytest.raises(ValueError, match="^Invalid input length$"):
            t.execute_with_energy(bad)
    np.testing.assert_array_equal(t.execute(row), before)
    with pytest.raises(ValueError, match="^Invalid input length$"):
        t.execute_all(np.zeros((2, 6), np.complex64))
    for bad in (row.astype(np.complex128), row.real.copy(), row.reshape(1, 5), list(row)):
        with pytest.raises(TypeError, match="xf"):
            t.execute(bad)
    for bad in (row, np.zeros((2, 5), np.complex128), np.zeros((1, 1, 5), np.complex64)):
        with pytest.raises(TypeError, match="xf"):
            t.execute_all(bad)


def test_inverse_reads_strided_input():
    base = spectra(12, 40, seed=9)
    views = [base[::2, 3:36], base[:, ::-1][:, :33], base.T.copy().T[1:9, :33], base[:, ::1][::3, 5:38]]
    for view in views:
        a = rs.InverseTransform(64, 16, 0, 32, "stft-olsa-hann", 1.0, True)
        b = rs.InverseTransform(64, 16, 0, 32, "stft-olsa-hann", 1.0, True)
        np.testing.assert_array_equal(a.execute_all(view), b.execute_all(np.ascontiguousarray(view)))
        np.testing.assert_array_equal(a.execute(view[0]), b.execute(view[0].copy()))


# --- round trips ------------------------------------------------------------------------

# Shapes under which each window pair adds up to a constant. The TDAC twiddles cancel the
# aliasing only when N is a multiple of 8.
ROUND_TRIPS = [(t, 64, 16) for t in STFT_TYPES] + [
    ("stft-ola", 48, 24), ("stft-ols", 40, 8), ("stft-olsa", 40, 8), ("stft-olsa", 48, 24),
    ("stft-olsa-hanns", 48, 12), ("stft-olsa-hammd", 40, 8), ("stft-olsa-hannd", 48, 16),
    ("stft-olsa-hann", 48, 24), ("tdac", 64, 32), ("tdac", 40, 20), ("tdac-co", 64, 32), ("tdac-co", 24, 12),
]


@pytest.mark.parametrize("ttype,n,h", ROUND_TRIPS)
def test_round_trip(noise, ttype, n, h):
    n, h, b0, b1, _ = full_config(ttype, n, h)
    x = noise(10 * h + 5, seed=n + h)
    # Padded types emit each sample N - H samples late: feed that many zeros to flush it.
    tail = np.zeros(n - h if ttype in PADDED_TYPES else 0, F32)
    spectra_ = rs.ForwardTransform(n, h, b0, b1, ttype).execute_all(np.concatenate([x, tail]))
    y = rs.InverseTransform(n, h, b0, b1, ttype, 1.0, True).execute_all(spectra_)
    np.testing.assert_allclose(y[:len(x)], x, rtol=0, atol=5e-6)
    # Without trim the same samples arrive after the documented delay of N - H.
    untrimmed = rs.InverseTransform(n, h, b0, b1, ttype, 1.0, False).execute_all(spectra_)
    np.testing.assert_array_equal(untrimmed[len(tail):], y)
    # Before that the output holds only the silence that preceded the signal.
    np.testing.assert_allclose(untrimmed[:len(tail)], 0, atol=5e-6)


def test_round_trip_frame_by_frame(noise):
    x = noise(8 * 32)
    f = rs.ForwardTransform(64, 32, 0, 32, "stft-ols")
    i = rs.InverseTransform(64, 32, 0, 32, "stft-ols", 1.0, False)
    for k in range(8):
        frame = x[k * 32:(k + 1) * 32]
        np.testing.assert_allclose(i.execute(f.execute(frame)), frame, atol=5e-6)


def test_results_are_independent_arrays():
    t = rs.ForwardTransform(8, 4, 0, 4, "stft-ola")
    w = t.window()
    w[:] = 7
    np.testing.assert_array_equal(t.window(), [0.25] * 8)
    c = rs.ResolvedForwardConfig(8, 4, 0, 4, "stft-ola")
    c.overlap_indices[0, 0] = 99
    assert c.overlap_indices[0, 0] == 4
    frame = np.ones(4, F32)
    out = t.execute(frame)
    out[:] = 0
    assert out.flags.writeable and out.flags.c_contiguous
    np.testing.assert_array_equal(t.execute(frame), rs.ForwardTransform(8, 4, 0, 4, "stft-ola").execute(frame))
    np.testing.assert_array_equal(frame, 1)


# FFT plans: the feature modes' lengths run plans stored in the source as wisdom, read back
# identically in every process. A native program checks the plan each transform holds against
# one made from the stored wisdom alone (FFTW describes both), and its bits at other buffer
# addresses; two fresh Python processes, planning the lengths in opposite orders, must give
# the same bits for every stored length.
def test_transforms_run_the_stored_fft_plans(run_native):
    run_native("fft_plans")


FINGERPRINTS = r"""
import hashlib, sys
import numpy as np
from dazeruzaz import rs

x = np.random.default_rng(3).standard_normal(48_000).astype(np.float32)
out = {}
for n in map(int, sys.argv[1:]):
    mode = {256: "hnn00ns1", 320: "hrn00ns1", 400: "hun00ns1", 512: "hdn00ns1", 1024: "hjn00ns1"}[n]
    spectra = rs.ForwardTransform(n, n // 4, 0, n // 2, "stft-olsa-hannd").execute_all(x)
    audio = rs.InverseTransform(n, n // 4, 0, n // 2, "stft-olsa-hannd", 1.0, True).execute_all(spectra)
    features = rs.get_feature_from_audio(x, mode)
    for what, a in (("forward", spectra), ("inverse", audio), ("features", features),
                    ("audio from features", rs.get_audio_from_feature(features, mode))):
        out[f"{what} {n}"] = hashlib.sha256(a.tobytes()).hexdigest()
print(repr(out))
"""


def test_two_processes_give_the_same_bits_for_every_stored_length():
    lengths = ["256", "320", "400", "512", "1024"]

    def fingerprints(order):
        run = subprocess.run([sys.executable, "-c", FINGERPRINTS, *order], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        return ast.literal_eval(run.stdout)

    first, second = fingerprints(lengths), fingerprints(lengths[::-1])
    assert len(first) == 20 and first == second
