"""Thread scaling: the same batch of calls on a pool of two threads against one thread, and a
small corpus job (FLAC files read to 16 kHz and turned into hun00ns1 features) on two threads
against the same job written with soundfile, the soxr package and NumPy on two threads.

Ratios above 1 need the interpreter lock released during the work; on a machine with two
cores the ceiling is 2x.
"""

from __future__ import annotations

import functools
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import inputs
from .features import MODES, agree_features, peer_features
from .runner import Case, Disagreement, Scale, Setup, equal, rs

THREADS = 2
RATE = 16000
FILE_RATE = 44100


def batch_size(scale: Scale) -> int:
    return 4 if scale.quick else 8


def item_seconds(scale: Scale) -> int:
    return 5 if scale.quick else 60


def on_threads(n: int, fn, items) -> list:
    """fn over items on n threads (n = 1: in this thread), results in item order."""
    if n == 1:
        return [fn(i) for i in items]
    with ThreadPoolExecutor(n) as pool:
        return list(pool.map(fn, items))


@functools.cache
def flac_corpus(workdir: str, files: int, seconds: int) -> tuple[str, ...]:
    """Distinct 44.1 kHz stereo FLAC files, encoded by ffmpeg."""
    paths = []
    for i in range(files):
        path = os.path.join(workdir, f"corpus_{seconds}s_{i}.flac")
        if not os.path.exists(path):
            wav = path[:-5] + ".wav"
            inputs.write_pcm16_wav(wav, inputs.speechlike(seconds, FILE_RATE, channels=2, seed=inputs.SEED + i),
                                   FILE_RATE)
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, "-c:a", "flac", path],
                           check=True)
            os.remove(wav)
        paths.append(path)
    return tuple(paths)


def agree_lists(agree):
    def check(ours, peer, name):
        if len(ours) != len(peer):
            raise Disagreement(f"{name}: {len(ours)} results vs {len(peer)}")
        for a, b in zip(ours, peer):
            agree(a, b, name)
    return check


def scaling(fn, items) -> Setup:
    return Setup(ours=lambda: on_threads(THREADS, fn, items),
                 peers={"the same calls on 1 thread": lambda: on_threads(1, fn, items)},
                 agree=agree_lists(equal))


def _features(scale: Scale) -> Setup:
    items = [inputs.mono(item_seconds(scale)) * np.float32(1 - 0.05 * i) for i in range(batch_size(scale))]
    return scaling(lambda x: rs.get_feature_from_audio(x, "hun00ns1"), items)


def _read(scale: Scale) -> Setup:
    paths = flac_corpus(scale.workdir, batch_size(scale), item_seconds(scale))
    return scaling(lambda p: rs.read_audio(p, RATE, "soxr_hq"), paths)


def _resample(scale: Scale) -> Setup:
    items = [inputs.mono(item_seconds(scale), FILE_RATE) * np.float32(1 - 0.05 * i) for i in range(batch_size(scale))]
    return scaling(lambda x: rs.resample(x, FILE_RATE, RATE, "soxr_hq"), items)


def peer_corpus_item(path: str) -> np.ndarray:
    import soundfile
    import soxr

    audio, rate = soundfile.read(path, dtype="float32", always_2d=True)
    x = soxr.resample(np.ascontiguousarray(audio[:, 0]), rate, RATE, quality="HQ")
    return peer_features(x, MODES["hun00ns1"])


def agree_corpus_item(ours, peer, name):
    """The two libsoxr runs may end a few samples apart, so the last features may differ."""
    if abs(len(ours) - len(peer)) > 1:
        raise Disagreement(f"{name}: {len(ours)} features vs {len(peer)}")
    n = min(len(ours), len(peer)) - 1
    agree_features(MODES["hun00ns1"])(ours[:n], peer[:n], name)


def _corpus(scale: Scale) -> Setup:
    paths = flac_corpus(scale.workdir, batch_size(scale), item_seconds(scale))

    def ours_item(path: str) -> np.ndarray:
        return rs.get_feature_from_audio(rs.read_audio(path, RATE, "soxr_hq"), "hun00ns1")

    return Setup(ours=lambda: on_threads(THREADS, ours_item, paths),
                 peers={"soundfile+soxr+numpy, 2 threads": lambda: on_threads(THREADS, peer_corpus_item, paths)},
                 agree=agree_lists(agree_corpus_item))


def cases(scale: Scale) -> list[Case]:
    n, s = batch_size(scale), scale.label(item_seconds(scale))
    flac = f"{n} FLAC files of {s} (44.1 kHz stereo)"
    goal = ">= 1.8x (2 threads / 1)"
    return [
        Case(f"threads: get_feature_from_audio hun00ns1, {n} x {s}, 2 threads vs 1", ("get_feature_from_audio",),
             lambda: _features(scale), goal=1.8, goal_text=goal),
        Case(f"threads: read_audio -> 16 kHz, {flac}, 2 threads vs 1", ("read_audio",),
             lambda: _read(scale), goal=1.8, goal_text=goal),
        Case(f"threads: resample 44.1 -> 16 kHz soxr_hq, {n} x {s}, 2 threads vs 1", ("resample",),
             lambda: _resample(scale), goal=1.8, goal_text=goal),
        Case(f"corpus: {flac} -> 16 kHz hun00ns1 features, 2 threads", ("read_audio", "get_feature_from_audio"),
             lambda: _corpus(scale), goal=1.5),
    ]
