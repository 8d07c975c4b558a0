"""`python -m dazeruzaz [AUDIO_FILE]`: the package's main job on a few seconds of audio.

Computes model features for a handful of representative feature modes, rebuilds audio
from a complex-spectrum mode's features, and reports shapes, the reconstruction SNR and
the throughput as a multiple of real time. Without a file it synthesises a test signal.
"""

import sys
import time

import numpy as np

from . import rs

SAMPLE_RATE = 16000
MODES = ["hun00ns1", "pun00ns1", "cjn00ns1", "gfn32te10", "mln64ts1", "bcn00nb2"]
REBUILD_MODE = "hun00ns1"


def synthesise(seconds: float = 5.0) -> np.ndarray:
    """A gliding tone with vibrato over light noise: rich enough to exercise every band."""
    t = np.arange(int(seconds * SAMPLE_RATE)) / SAMPLE_RATE
    phase = 2 * np.pi * (200 * t + 300 * t**2 / seconds) + 3 * np.sin(2 * np.pi * 5 * t)
    noise = np.random.default_rng(0).standard_normal(t.size)
    return (0.5 * np.sin(phase) + 0.05 * noise).astype(np.float32)


def load(path: str) -> np.ndarray:
    info = rs.get_audio_info(path)
    print(f"{path}: {info.num_samples} samples at {info.sample_rate} Hz, {info.channels} channel(s)")
    return rs.read_audio(path, SAMPLE_RATE, "soxr_hq")


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return result, time.perf_counter() - start


def warm_up(snippet: np.ndarray) -> None:
    """FFT plans are made once per transform size and process; time the steady state."""
    for mode in MODES:
        rs.get_feature_from_audio(snippet, mode)
    rs.get_audio_from_feature(rs.get_feature_from_audio(snippet, REBUILD_MODE), REBUILD_MODE)


def snr_db(reference: np.ndarray, estimate: np.ndarray) -> float:
    error = np.sum((reference.astype(np.float64) - estimate) ** 2)
    return float(10 * np.log10(np.sum(reference.astype(np.float64) ** 2) / max(error, 1e-300)))


def main(argv: list[str]) -> None:
    print(f"dazeruzaz {rs.__version__}")
    audio = load(argv[0]) if argv else synthesise()
    seconds = audio.size / SAMPLE_RATE
    print(f"audio: {audio.size} samples, {seconds:.2f} s at {SAMPLE_RATE} Hz\n")

    warm_up(audio[:SAMPLE_RATE])
    print(f"{'mode':<11}{'features (N, stride, P)':<26}{'x real time':>12}")
    for mode in MODES:
        features, elapsed = timed(rs.get_feature_from_audio, audio, mode)
        print(f"{mode:<11}{str(features.shape):<26}{seconds / elapsed:>12.0f}")

    features = rs.get_feature_from_audio(audio, REBUILD_MODE)
    rebuilt, elapsed = timed(rs.get_audio_from_feature, features, REBUILD_MODE)
    # The last transform length of samples lacks the frames that would complete it.
    usable = audio.size - rs.FeatureGenerator(REBUILD_MODE).ftransform_length
    print(f"\nrebuilt {REBUILD_MODE}: {rebuilt.shape[0]} samples, "
          f"SNR {snr_db(audio[:usable], rebuilt[:usable]):.1f} dB, {seconds / elapsed:.0f}x real time")


if __name__ == "__main__":
    main(sys.argv[1:])
