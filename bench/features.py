"""Model features from audio, and audio from features, against NumPy pipelines of the same maps.

The NumPy peers frame the audio exactly as the feature transform does (bench.transforms),
then apply the value map of each mode literally: power-law compressed complex values
(magnitude^0.3 with the phase kept, as cos/sin or as magnitude and phase), raw complex values,
cube root or natural log of triangular band powers or bin powers, saturation to the 16-bit
range, and the decimation and stacking of frames into features. Audio from features is also
set against a float32 NumPy pipeline that works a block of frames at a time with the cheaper
|z|^2 algebra, and against the module's own parts composed by hand.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from dazeruzaz import FeatureStream

from . import inputs
from .runner import Case, Disagreement, Scale, Setup, close, equal, librosa_peer, rs
from .transforms import BLOCK, analysis_window, numpy_istft, numpy_istft_blocks, numpy_stft, synthesis_window

# Band start bins of the two band tables used below (256-point transforms).
GF32 = (0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 36, 40, 44, 48, 52, 56, 60,
        64, 68, 72, 80, 88, 96, 112, 128)
ML64 = (2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
        27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 40, 42, 44, 46, 49, 51, 53, 55, 58, 61, 63,
        66, 69, 72, 75, 78, 82, 85, 89, 92, 96, 100, 105, 109, 113, 118, 123)

LOG_SCALE = np.float32(65536.0)
LOG_FLOOR = np.float32(2.0 ** -46)
EXP = np.float32(0.3)
UNEXP = np.float32(10.0 / 3.0)


@dataclass(frozen=True)
class Mode:
    """What a feature mode fixes, for the modes benchmarked here (all with window code n)."""

    n: int
    hop: int
    values: str  # plcd3, plcd3p, none, cbrte, loge
    band_starts: tuple[int, ...] | None  # None: one value per bin
    decimation: int = 1
    stride: int = 1
    step: int = 1

    @property
    def bins(self) -> int:
        return self.n // 2 + 1


MODES = {
    "hun00ns1": Mode(400, 100, "plcd3", None),
    "pun00ns1": Mode(400, 100, "plcd3p", None),
    "cjn00ns1": Mode(1024, 128, "none", None),
    "gfn32te10": Mode(256, 64, "cbrte", GF32, stride=10, step=8),
    "mln64ts1": Mode(256, 64, "loge", ML64),
    "bcn00nb2": Mode(256, 64, "cbrte", None, decimation=2, stride=2, step=2),
}


def band_matrix(starts: tuple[int, ...], bin_end: int) -> np.ndarray:
    """(bins, bands) float32 weights of the overlapping triangular bands: band powers = P @ W."""
    s = list(starts)
    s[-1] = min(s[-1], bin_end)
    n = len(s)
    widths = [s[0]] + [s[i] - s[i - 1] for i in range(1, n)] + [bin_end - s[-1] + 1]
    w = np.zeros((bin_end + 1, n), dtype=np.float32)
    f32 = np.float32
    for i in range(n - 1):
        d = widths[i + 1]
        for e in range(d):
            g = f32(e) / f32(d)
            w[s[i] + e, i] += f32(1) - g
            w[s[i] + e, i + 1] += g
    d = widths[n]
    for e in range(d):
        w[s[n - 1] + e, n - 1] += f32(1) - f32(e) / f32(d)
    for j in range(widths[0], 0, -1):  # lead-in below the first band start
        w[j - 1, 0] += f32(j) / f32(widths[0] + 1)
    if s[0] <= 0:  # half a triangle at either edge of the spectrum
        w[:, 0] *= 2
    if s[-1] >= bin_end:
        w[:, -1] *= 2
    return w


def values(spectra: np.ndarray, mode: Mode, bands: np.ndarray | None) -> np.ndarray:
    """(frames, feature_parameters) float32 values of each spectrum, saturated."""
    re, im = spectra.real, spectra.imag
    if mode.values in ("plcd3", "plcd3p"):
        m = np.hypot(re, im) ** EXP
        theta = np.arctan2(im, re)
        halves = [m * np.cos(theta), m * np.sin(theta)] if mode.values == "plcd3" else [m, theta]
        v = np.concatenate(halves, axis=-1)
    elif mode.values == "none":
        v = np.concatenate([re, im], axis=-1)
    else:
        power = re * re + im * im
        if bands is not None:
            power = power @ bands
        v = np.cbrt(power) if mode.values == "cbrte" else np.log(power * LOG_SCALE + LOG_FLOOR)
    return np.clip(v, -32768, 32767)


def stack(v: np.ndarray, mode: Mode) -> np.ndarray:
    """Gather `stride` decimated frames every `step`, zeros before the start."""
    count = v.shape[0] // mode.step
    dz = np.concatenate([np.zeros((mode.stride, v.shape[1]), np.float32), v])
    idx = (np.arange(1, count + 1) * mode.step)[:, None] + np.arange(mode.stride)[None, :]
    return dz[idx]


def librosa_stft(x: np.ndarray, n: int, hop: int, window: np.ndarray) -> np.ndarray:
    import librosa

    f = -(-x.size // hop)
    padded = np.zeros(n - hop + f * hop, dtype=np.float32)
    padded[n - hop:n - hop + x.size] = x
    return librosa.stft(padded, n_fft=n, hop_length=hop, window=window, center=False).T


def peer_features(x: np.ndarray, mode: Mode, stft=numpy_stft) -> np.ndarray:
    spectra = stft(x, mode.n, mode.hop, analysis_window(mode.n))
    pad = -spectra.shape[0] % mode.step  # zero spectra up to whole steps
    if pad:
        spectra = np.concatenate([spectra, np.zeros((pad, spectra.shape[1]), np.complex64)])
    # Only the last frame of each decimation group contributes values, so only it is mapped.
    spectra = spectra[mode.decimation - 1::mode.decimation]
    bands = band_matrix(mode.band_starts, mode.n // 2) if mode.band_starts else None
    return stack(values(spectra, mode, bands), mode)


def peer_audio(feature: np.ndarray, mode: Mode) -> np.ndarray:
    """Audio from Plcd3 features: unstack, undo the compression literally, inverse transform."""
    frames = feature.reshape(-1, feature.shape[-1])
    z = frames[:, :mode.bins] + 1j * frames[:, mode.bins:]
    z = (np.abs(z) ** UNEXP * np.exp(1j * np.angle(z))).astype(np.complex64)
    return numpy_istft(z, mode.n, mode.hop, synthesis_window(mode.n, mode.hop))


def peer_audio_blocks(feature: np.ndarray, mode: Mode) -> np.ndarray:
    """The same audio in float32, block by block so each block stays in cache: unstack,
    uncompress as (re, im) · (re² + im²)^((10/3 - 1) / 2), irfft, window, overlap-add."""
    frames = feature.reshape(-1, feature.shape[-1])
    half_p_minus_one = (UNEXP - np.float32(1)) / np.float32(2)

    def spectra(first: int, last: int) -> np.ndarray:
        block = frames[first:last]
        z = np.empty((block.shape[0], mode.bins), np.complex64)
        z.real = block[:, :mode.bins]
        z.imag = block[:, mode.bins:]
        m2 = z.real * z.real
        m2 += z.imag * z.imag
        np.power(m2, half_p_minus_one, out=m2)
        z *= m2
        return z

    f = frames.shape[0]
    blocks = (spectra(s, min(s + BLOCK, f)) for s in range(0, f, BLOCK))
    return numpy_istft_blocks(blocks, f, mode.n, mode.hop, synthesis_window(mode.n, mode.hop))


def composed_audio(feature: np.ndarray, name: str) -> np.ndarray:
    """The same audio from the module's own parts, as a user could compose them (one-frame
    stacks: the frames are the feature rows)."""
    inverse = rs.InverseTransform(**rs.feature_inverse_transform_config(name), trim=True)
    spectra = rs.unstack_complex(feature.reshape(-1, feature.shape[-1]))
    return inverse.execute_all(rs.power_uncompress(spectra, "plcd3"))


def agree_features(mode: Mode):
    """Compressed values are compared as the spectra they encode: magnitude^0.3 magnifies the
    float32 rounding of near-silent bins (and their phases are ill-conditioned), while the
    spectra themselves agree to float32 precision."""
    if mode.values not in ("plcd3", "plcd3p"):
        return None

    def spectrum(f: np.ndarray) -> np.ndarray:
        a = f[..., :mode.bins].astype(np.float64)
        b = f[..., mode.bins:].astype(np.float64)
        if mode.values == "plcd3":
            return (np.hypot(a, b) ** (10 / 3)) * np.exp(1j * np.arctan2(b, a))
        return a ** (10 / 3) * np.exp(1j * b)

    def agree(ours, peer, name):
        if ours.shape != peer.shape:
            raise Disagreement(f"{name}: shape {ours.shape} vs {peer.shape}")
        close(spectrum(ours), spectrum(peer), name)
    return agree


def _from_audio(scale: Scale, name: str) -> Setup:
    x = inputs.mono(scale.audio_seconds)
    mode = MODES[name]
    peers = {"numpy": lambda: peer_features(x, mode)}
    if librosa_peer(scale):
        peers["librosa stft + numpy"] = lambda: peer_features(x, mode, librosa_stft)
    return Setup(ours=lambda: rs.get_feature_from_audio(x, name), peers=peers,
                 agree=agree_features(mode))


# Of each chunk's features a stream consumer here keeps every 97th, enough to compare.
CHUNK_SAMPLE_ROWS = 97


def _chunked(scale: Scale, name: str) -> Setup:
    """A stream consumer takes the features chunk by chunk and lets each chunk go before the
    next, as a training loop does; it keeps a sample of rows so the stream can be checked
    against the one-shot result."""
    x = inputs.mono(scale.audio_seconds)

    def chunked():
        gen = rs.FeatureGenerator(name)
        out = []
        for i in range(0, x.size, 16000):
            f = gen.execute_all(x[i:i + 16000], None)[0]
            out.append((f.shape[0], f[::CHUNK_SAMPLE_ROWS].copy()))
        return out

    def agree(parts, whole, peer):
        starts = np.cumsum([0] + [n for n, _ in parts])
        if starts[-1] != whole.shape[0]:
            raise Disagreement(f"{peer}: {starts[-1]} features streamed, {whole.shape[0]} in one shot")
        expected = [whole[a:b][::CHUNK_SAMPLE_ROWS] for a, b in zip(starts[:-1], starts[1:])]
        equal(np.concatenate([s for _, s in parts]), np.concatenate(expected), peer)

    return Setup(ours=chunked, peers={"one-shot get_feature_from_audio": lambda: rs.get_feature_from_audio(x, name)},
                 agree=agree)


def _streamed(scale: Scale, name: str) -> Setup:
    x = inputs.mono(scale.audio_seconds)

    def streamed():
        stream = FeatureStream(name)
        out = [stream.process(x[i:i + 16000])[0] for i in range(0, x.size, 16000)]
        return np.concatenate(out + [stream.process(x[:0], last=True)[0]])

    def generator():
        gen = rs.FeatureGenerator(name)
        return np.concatenate([gen.execute_all(x[i:i + 16000], None)[0] for i in range(0, x.size, 16000)])

    return Setup(ours=streamed, peers={"FeatureGenerator 1 s chunks": generator}, agree=equal)


def _to_audio(scale: Scale, name: str) -> Setup:
    mode = MODES[name]
    feature = peer_features(inputs.mono(scale.audio_seconds), mode)
    return Setup(ours=lambda: rs.get_audio_from_feature(feature, name),
                 peers={"numpy": lambda: peer_audio(feature, mode),
                        "numpy float32 blocks": lambda: peer_audio_blocks(feature, mode)},
                 note="ours undoes the compression exactly as hypotf, atan2f, powf and sincosf would, through "
                      "double-precision kernels (about 2 ns a value, some 40% of our time); the float32 peer's "
                      "powf of |z|^2 rounds differently and costs less per value")


def _to_audio_by_parts(scale: Scale, name: str) -> Setup:
    feature = peer_features(inputs.mono(scale.audio_seconds), MODES[name])
    return Setup(ours=lambda: rs.get_audio_from_feature(feature, name),
                 peers={"unstack_complex + power_uncompress + InverseTransform": lambda: composed_audio(feature, name)},
                 agree=equal)


CORPUS_MODE = "hun00ns1"
CORPUS_ROWS = 97  # every 97th feature of each file is kept, enough to compare the pipelines


def _corpus(scale: Scale) -> Setup:
    """A corpus loop as a data pipeline runs it: read each file at 16 kHz, make its features,
    keep a little of them and drop the rest before the next file."""
    import soxr

    from .wav_io import soundfile_read

    paths = inputs.corpus(scale.workdir, scale.quick)
    mode = MODES[CORPUS_MODE]

    def ours():
        return np.concatenate([rs.get_feature_from_audio(rs.read_audio(p, 16000, None), CORPUS_MODE)[::CORPUS_ROWS]
                               for p in paths])

    def peer():
        return np.concatenate([peer_features(soxr.resample(soundfile_read(p), 48000, 16000, quality="HQ"),
                                             mode)[::CORPUS_ROWS] for p in paths])

    return Setup(ours=ours, peers={"soundfile+soxr HQ+numpy": peer}, agree=agree_features(mode))


def cases(scale: Scale) -> list[Case]:
    audio = f"{scale.label()} 16 kHz"
    out = [Case(f"get_feature_from_audio {name} {audio}", ("get_feature_from_audio",),
                lambda name=name: _from_audio(scale, name), goal=3.0)
           for name in MODES]
    # Chunks of one second are whole hops and whole steps for these modes, so the chunked
    # stream must equal the one-shot result.
    out += [Case(f"FeatureGenerator {name} 1 s chunks vs one-shot, {audio}",
                 ("FeatureGenerator", "get_feature_from_audio"),
                 lambda name=name: _chunked(scale, name), goal=1 / 1.1, goal_text=">= 0.91x (within 10%)")
            for name in ("hun00ns1", "mln64ts1")]
    # What FeatureStream adds to the generator it feeds, where both see the same whole chunks.
    out.append(Case(f"FeatureStream hun00ns1 1 s chunks vs FeatureGenerator, {audio}",
                    ("FeatureGenerator",), lambda: _streamed(scale, "hun00ns1"), goal=1 / 1.1,
                    goal_text=">= 0.91x (within 10%)"))
    out.append(Case(f"get_audio_from_feature hun00ns1 {audio}", ("get_audio_from_feature",),
                    lambda: _to_audio(scale, "hun00ns1"), goal=2.5))
    # The one call against the module's parts it is made of: it must cost no more than they do.
    out.append(Case(f"get_audio_from_feature hun00ns1 vs its parts composed, {audio}",
                    ("get_audio_from_feature", "unstack_complex", "power_uncompress", "InverseTransform"),
                    lambda: _to_audio_by_parts(scale, "hun00ns1"), goal=1.0))
    total = sum(inputs.corpus_seconds(scale.quick))
    out.append(Case(f"corpus loop read_audio + features {CORPUS_MODE}, 50 files, {scale.label(total)} 48 kHz stereo",
                    ("read_audio", "get_feature_from_audio"), lambda: _corpus(scale), goal=3.0))
    return out
