"""Training batches (`dazeruzaz.loader.FeatureLoader`): from a store in one process (random
crops against a bare copy of the same byte ranges out of the memory-mapped shards, against
Lhotse reading the same features from its HDF5 storage, and against a map-style Dataset over
`open_features` in a torch DataLoader with its default collate), the start of an epoch on a
store of a million items, on the fly from audio on two threads against the same batches made
with soundfile, soxr and NumPy features in a pool of two threads, and speech-noise mixtures
on two threads against the same mixing pipeline written by hand (soundfile + soxr reading,
NumPy cropping, looping and scaling, our features).

The hand-written peers make exactly the batches the loader plans (same items, same random
draws), so their outputs are compared with ours before timing."""

from __future__ import annotations

import concurrent.futures
import functools
import os
import subprocess
import time

import numpy as np

from . import inputs
from .corpus import corpus_available, mixed_corpus
from .features import MODES, agree_features, peer_features
from .runner import BudgetCase, Case, Disagreement, Scale, Setup, close

MODE = "hun00ns1"
RATE = 16000
THREADS = 2
BATCH = 8


def _peer_packages() -> str:
    """Why the hand-written peers cannot run here, or ""."""
    try:
        import soundfile  # noqa: F401
        import soxr  # noqa: F401
    except ImportError as exc:
        return str(exc)
    return ""


def read_resampled(path: str, start: int = 0, frames: int = -1) -> np.ndarray:
    """Channel 0 of a file (or of `frames` frames from `start`, at the file's rate), at RATE,
    as soundfile and soxr give it."""
    import soundfile
    import soxr

    audio, rate = soundfile.read(path, start=start, frames=frames, dtype="float32", always_2d=True)
    mono = np.ascontiguousarray(audio[:, 0])
    return mono if rate == RATE else soxr.resample(mono, rate, RATE, "HQ").astype(np.float32)


def pad_batch(parts: list[np.ndarray], frames: int | None = None) -> np.ndarray:
    width = frames if frames is not None else max(len(p) for p in parts)
    out = np.zeros((len(parts), width, *parts[0].shape[1:]), np.float32)
    for j, p in enumerate(parts):
        out[j, :len(p)] = p
    return out


# ---- from a store --------------------------------------------------------------------------

CROP = 400  # frames: 643 KB of hun00ns1 features


def _store_sizes(scale: Scale) -> tuple[int, float]:
    return (32, 3.0) if scale.quick else (512, 6.0)  # files, seconds each (160 features a second)


@functools.cache
def crop_store(workdir: str, files: int, seconds: float) -> str:
    """A store of `files` speech-like items, made by the corpus job."""
    from dazeruzaz.corpus import extract_features

    folder = os.path.join(workdir, f"store_audio_{files}")
    os.makedirs(folder, exist_ok=True)
    for i in range(files):
        inputs.write_pcm16_wav(os.path.join(folder, f"i{i:05d}.wav"), inputs.speechlike(seconds, RATE, seed=i), RATE)
    store = os.path.join(workdir, f"store_{files}.zarr")
    report = extract_features([folder], MODE, store, sample_rate=RATE, workers=2, progress=False)
    if report.failed:
        raise RuntimeError(f"store for the loader cases: {report.failures[0].message}")
    return store


class Crops:
    """The crops of one epoch as the loader plans them: per batch, the items, their shards,
    first rows and lengths."""

    def __init__(self, store: str):
        from dazeruzaz.loader import FeatureLoader, plan

        self.loader = FeatureLoader(store, batch_size=32, crop_frames=CROP, seed=1, threads=0)
        source, draws = self.loader.source, self.loader._draws()
        self.batches = []
        for k in range(len(self.loader)):
            items = self.loader.plan().batch(k)
            starts = plan.crop_starts(source.rows[items], CROP, draws[items])
            self.batches.append((items, source.shard[items], source.first_row[items] + starts,
                                 np.minimum(source.rows[items], CROP)))
        self.bytes = sum(int(n.sum()) for *_, n in self.batches) * int(np.prod(source.frame_shape)) * 4


def consumed(batches):
    """A call that takes the batches of `batches()` as a training loop does, one at a time,
    each let go once the next is there; the first call (the agreement check) keeps copies."""
    calls = []

    def run():
        calls.append(None)
        if len(calls) == 1:
            return [np.array(b) for b in batches()]
        last = None
        for last in batches():
            pass
        return last
    return run


def bare_copy(store: str, crops: Crops):
    """The same byte ranges copied out of memory maps of the shard files into one
    preallocated batch buffer: the floor of any reader of this layout."""
    from dazeruzaz.corpus import open_features
    from dazeruzaz.corpus.shards import shard_path
    from dazeruzaz.corpus.store import chunk_key

    opened = open_features(store)
    frame = opened.frame_shape
    maps = []
    for name in opened.index.shard_names:
        path = os.path.join(opened.url, chunk_key(f"{shard_path(name)}/features", 3))
        row = 4 * int(np.prod(frame))
        maps.append(np.memmap(path, np.float32, "r", shape=(os.path.getsize(path) // row, *frame)))
    out = np.zeros((32, CROP, *frame), np.float32)

    def copy():
        for _, shard, first, count in crops.batches:
            for j in range(len(shard)):
                out[j, :count[j]] = maps[shard[j]][first[j]:first[j] + count[j]]
                out[j, count[j]:] = 0
            yield out[:len(shard)]
    return copy


def lhotse_reader(workdir: str, store: str, crops: Crops):
    """The same features written once to Lhotse's HDF5 storage, read back crop by crop with
    `Features.load` and stacked into batches."""
    import lhotse
    from lhotse.features.io import NumpyHdf5Writer

    from dazeruzaz.corpus import open_features

    opened = open_features(store)
    path = os.path.join(workdir, "lhotse_features.h5")
    manifests = []
    hop = 100 / RATE
    with NumpyHdf5Writer(path) as writer:
        for i in range(len(opened.index)):
            features = opened[opened.index.key(i)].features[:]
            frames = features.reshape(len(features), -1)
            key = writer.write(f"i{i}", frames)
            manifests.append(lhotse.Features(type="dazeruzaz", num_frames=len(frames), num_features=frames.shape[1],
                                             frame_shift=hop, sampling_rate=RATE, start=0.0, duration=len(frames) * hop,
                                             storage_type=writer.name, storage_path=path, storage_key=key))

    def read():
        for items, _, first, count in crops.batches:
            start = first - crops.loader.source.first_row[items]
            parts = [manifests[i].load(start=start[j] * hop, duration=count[j] * hop) for j, i in enumerate(items)]
            batch = np.zeros((len(parts), CROP, *opened.frame_shape), np.float32)
            for j, p in enumerate(parts):
                batch[j, :len(p)] = p.reshape(len(p), *opened.frame_shape)
            yield batch
    return read


def map_style_dataloader(store: str, crops: Crops):
    """A hand-written map-style Dataset over `open_features` (one item's crop per index, read
    by slicing its features) in a DataLoader with the default collate."""
    import torch.utils.data

    from dazeruzaz.corpus import open_features

    opened = open_features(store)
    frame = opened.frame_shape
    flat = [(opened.index.key(int(i)), int(f - crops.loader.source.first_row[i]), int(n))
            for items, _, first, count in crops.batches for i, f, n in zip(items, first, count)]

    class Crop(torch.utils.data.Dataset):
        def __len__(self) -> int:
            return len(flat)

        def __getitem__(self, j: int):
            key, start, count = flat[j]
            out = np.zeros((CROP, *frame), np.float32)
            out[:count] = opened[key].features[start:start + count]
            return torch.from_numpy(out)

    def read():
        for batch in torch.utils.data.DataLoader(Crop(), batch_size=32, shuffle=False, num_workers=0):
            yield batch.numpy()
    return read


def _from_store(scale: Scale, peer: str) -> Setup:
    store = crop_store(scale.workdir, *_store_sizes(scale))
    crops = Crops(store)

    def ours():
        return (batch.features for batch in crops.loader)

    make = {"bare copy": lambda: bare_copy(store, crops),
            "lhotse": lambda: lhotse_reader(scale.workdir, store, crops),
            "torch": lambda: map_style_dataloader(store, crops)}[peer]
    names = {"bare copy": "bare copy from memory maps", "lhotse": "Lhotse Features.load (HDF5)",
             "torch": "map-style Dataset + DataLoader collate"}

    def same(a, b, name: str) -> None:
        if len(a) != len(b) or not all(np.array_equal(x, y) for x, y in zip(a, b)):
            raise Disagreement(f"{name}: the batches differ")

    return Setup(ours=consumed(ours), peers={names[peer]: consumed(make())}, agree=same,
                 note=f"{len(crops.batches)} batches of 32 crops of {CROP} frames ({crops.bytes / 2**20:.0f} MiB); "
                      f"batch bytes per second = {crops.bytes / 2**30:.3f} GiB over the times")


SMALL_MODE = "gfn32ts1"  # 128 bytes a row: a million items in a few hundred MB


def _million(scale: Scale) -> int:
    return 20_000 if scale.quick else 1_000_000


@functools.cache
def many_items_store(workdir: str, items: int) -> str:
    """A store of `items` items of 1 to 4 rows, written shard by shard as the corpus job's
    workers write them, with its index (the audio itself would take hours to make)."""
    from dazeruzaz.corpus import store as store_io
    from dazeruzaz.corpus.index import Index, write_index
    from dazeruzaz.corpus.shards import ShardWriter

    url = os.path.join(workdir, f"items_{items}.zarr")
    keys = store_io.Keys(url)
    store_io.create(keys, store_io.Settings(SMALL_MODE, RATE, "soxr_hq", None), key_root=workdir)
    writer = ShardWriter(keys, "0", "float32", [])
    rows = np.random.default_rng(items).integers(1, 5, items).tolist()
    frames = np.ones((4, 1, 32), np.float32)
    for i, n in enumerate(rows):
        writer.add(f"spk{i // 1000:04d}/u{i:07d}.wav", frames[:n], None,
                   {"source": os.path.join(workdir, f"u{i:07d}.wav"), "duration": n * 0.004, "num_samples": n * 64,
                    "source_sample_rate": RATE, "source_channels": 1})
    writer.commit()
    write_index(keys, Index.merge([Index.of_shard(name, record) for name, record in writer.written]))
    return url


def _epoch_start(scale: Scale):
    from dazeruzaz.loader import FeatureLoader

    store = many_items_store(scale.workdir, _million(scale))

    def start() -> None:
        loader = FeatureLoader(store, max_frames=256, seed=0, threads=0)
        loader.set_epoch(1)
        batch = next(iter(loader))
        if not len(batch):
            raise RuntimeError("the first batch is empty")
    return start


def _available(*modules: str) -> bool:
    import importlib.util

    return all(importlib.util.find_spec(m) is not None for m in modules)


# ---- on the fly -----------------------------------------------------------------------------

def _sizes(scale: Scale) -> tuple[int, float]:
    return (8, 2.0) if scale.quick else (48, 5.0)  # files, seconds each


def _on_the_fly(scale: Scale) -> Setup:
    from dazeruzaz.loader import FeatureLoader

    folder = mixed_corpus(scale.workdir, *_sizes(scale))
    loader = FeatureLoader.from_audio(folder, MODE, sample_rate=RATE, batch_size=BATCH, shuffle=False,
                                      threads=THREADS)
    paths = [loader.source.sources[i] for i in range(loader.source.count)]
    plan = [[paths[i] for i in loader.plan().batch(k)] for k in range(len(loader))]
    mode = MODES[MODE]

    def ours() -> list[np.ndarray]:
        return [batch.features for batch in loader]

    def by_hand() -> list[np.ndarray]:
        with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
            return [pad_batch(list(pool.map(lambda p: peer_features(read_resampled(p), mode), batch)))
                    for batch in plan]

    agree = agree_features(mode)

    def same_batches(a: list[np.ndarray], b: list[np.ndarray], name: str) -> None:
        if len(a) != len(b):
            raise Disagreement(f"{name}: {len(a)} batches vs {len(b)}")
        for x, y in zip(a, b):
            if abs(x.shape[1] - y.shape[1]) > 2:
                raise Disagreement(f"{name}: batch of {x.shape[1]} frames vs {y.shape[1]}")
            n = min(x.shape[1], y.shape[1]) - 2  # the resamplers' flush differs in the last frames
            agree(x[:, :n], y[:, :n], name)

    seconds = sum(rs_duration(p) for p in paths)
    return Setup(ours=ours, peers={f"soundfile+soxr+numpy, {THREADS} threads": by_hand}, agree=same_batches,
                 note=f"{len(paths)} files, {seconds:.0f} s of audio; audio seconds per wall second = "
                      f"{seconds:.0f} s / the times below")


def rs_duration(path: str) -> float:
    from dazeruzaz import rs

    return rs.get_audio_info(path).duration


# ---- mixtures -------------------------------------------------------------------------------

@functools.cache
def mixture_files(workdir: str, quick: bool) -> tuple[str, str]:
    """speech/: 4 s utterances, WAV at 16 kHz and FLAC at 44.1 kHz; noise/: three long noise
    recordings (48 kHz WAV, 44.1 kHz FLAC, 16 kHz WAV), as noise corpora come."""
    root = os.path.join(workdir, f"mixtures_{'quick' if quick else 'full'}")
    speech, noise = os.path.join(root, "speech"), os.path.join(root, "noise")
    if os.path.isdir(root):
        return speech, noise
    os.makedirs(speech)
    os.makedirs(noise)
    for i in range(8 if quick else 48):
        rate = (16000, 44100)[i % 2]
        wav = os.path.join(speech, f"u{i:03d}.wav")
        inputs.write_pcm16_wav(wav, inputs.speechlike(4.0, rate, seed=i), rate)
        if rate != 16000:
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, "-c:a", "flac",
                            wav[:-4] + ".flac"], check=True)
            os.remove(wav)
    seconds = 20 if quick else 120
    for name, rate in (("n0.wav", 48000), ("n1.flac", 44100), ("n2.wav", 16000)):
        wav = os.path.join(noise, name[:-5] + ".wav" if name.endswith(".flac") else name)
        noisy = np.random.default_rng(len(name) + rate).standard_normal((seconds * rate, 1)).astype(np.float32) * 0.2
        inputs.write_pcm16_wav(wav, noisy, rate)
        if name.endswith(".flac"):
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, "-c:a", "flac",
                            os.path.join(noise, name)], check=True)
            os.remove(wav)
    return speech, noise


def hand_mixture(speech_path: str, noise_path: str, u_speech: float, u_noise: float, snr_db: float,
                 crop: int) -> tuple[np.ndarray, np.ndarray, dict]:
    """What a user writes: read the speech, crop it; read only the noise frames needed (at the
    file's rate, then resampled), looping when the file is short; scale to the SNR; lower both
    parts when the mixture would clip; our features of the mixture and of the speech part."""
    import soundfile

    from dazeruzaz import rs

    speech = read_resampled(speech_path)
    offset = min(int(np.floor(u_speech * (max(len(speech) - crop, 0) + 1))), max(len(speech) - crop, 0))
    speech = speech[offset:offset + crop]
    info = soundfile.info(noise_path)
    noise_length = int(np.floor(info.frames * RATE / info.samplerate + 0.5))
    noise_offset = (min(int(np.floor(u_noise * (noise_length - len(speech) + 1))), noise_length - len(speech))
                    if noise_length >= len(speech) else min(int(u_noise * noise_length), noise_length - 1))
    first = int(noise_offset * info.samplerate / RATE)
    needed = int(np.ceil(len(speech) * info.samplerate / RATE)) + 64
    noise = read_resampled(noise_path, first, needed)
    if len(noise) < len(speech):
        noise = np.resize(read_resampled(noise_path), len(speech) + noise_offset)[noise_offset:]
    noise = noise[:len(speech)].astype(np.float64)
    s = speech.astype(np.float64)
    scale = np.sqrt(np.sum(s * s) / (np.sum(noise * noise) * 10 ** (snr_db / 10)))
    gain = 1.0
    mixture = (s + noise * scale).astype(np.float32)
    peak = float(np.max(np.abs(mixture)))
    if peak > 1.0:
        gain = 1.0 / peak
    speech_part = (s * gain).astype(np.float32)
    mixture = speech_part + (noise * scale * gain).astype(np.float32)
    return (rs.get_feature_from_audio(mixture, MODE), rs.get_feature_from_audio(speech_part, MODE),
            {"snr_db": snr_db})


def _mixtures(scale: Scale) -> Setup:
    from dazeruzaz.loader import FeatureLoader

    speech, noise = mixture_files(scale.workdir, scale.quick)
    loader = FeatureLoader.mixtures(speech, noise, MODE, batch_size=BATCH, crop_seconds=3.0, threads=THREADS,
                                    sample_rate=RATE)
    source = loader.source
    draws = loader._draws()
    plan = loader.plan()
    crop = source.crop_samples
    jobs = [[(source.speech.sources[i], source.noise.sources[draws.noise_file[i]], draws.speech[i], draws.noise[i],
              draws.snr_db[i]) for i in plan.batch(k)] for k in range(len(plan))]
    frames = source.frames

    def ours() -> list:
        return [(b.features, b.target) for b in loader]

    # The first epoch also decodes the noise files whole (every later one finds them in
    # memory): timed once here, for the note.
    t0 = time.perf_counter()
    ours()
    first_epoch = time.perf_counter() - t0

    def by_hand() -> list:
        with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
            out = []
            for batch in jobs:
                made = list(pool.map(lambda job: hand_mixture(*job, crop), batch))
                out.append((pad_batch([m[0] for m in made], frames), pad_batch([m[1] for m in made], frames)))
            return out

    agree = agree_features(MODES[MODE])

    def same(a: list, b: list, name: str) -> None:
        """The peer reads noise from an offset at the file's rate and resamples only that
        stretch, so its noise differs slightly from the resampled file's; the speech targets
        match, the mixtures' spectra agree to within the noise's resampling."""
        for (fa, ta), (fb, tb) in zip(a, b, strict=True):
            agree(ta, tb, f"{name} (target)")
            close(np.abs(fa[..., :201]).sum(), np.abs(fb[..., :201]).sum(), f"{name} (mixture level)", tol=2e-2)

    examples = sum(len(batch) for batch in jobs)
    return Setup(ours=ours, peers={f"soundfile+soxr+numpy mixing, our features, {THREADS} threads": by_hand},
                 agree=same, note=f"{examples} examples of 3 s (mixture and target features); examples per second "
                                  f"and seconds of mixture per second = {examples} and {3 * examples} over the times; "
                                  f"ours is an epoch after the first, which took {first_epoch * 1e3:.0f} ms "
                                  f"({examples / first_epoch:.0f} examples/s) decoding the noise files too")


def cases(scale: Scale) -> list:
    why = corpus_available()
    if why:
        print(f"note: loader cases left out: {why}")
        return []
    stored = f"loader from a store, {_store_sizes(scale)[0]} items, random {CROP}-frame crops, 1 process"
    out = [Case(f"{stored}: vs a bare copy", ("read_audio",), lambda: _from_store(scale, "bare copy"), goal=0.5)]
    for peer, modules, goal in (("lhotse", ("lhotse", "h5py"), 2.5), ("torch", ("torch",), 5.0)):
        if _available(*modules):
            out.append(Case(f"{stored}: vs {'Lhotse' if peer == 'lhotse' else 'a map-style Dataset'}",
                            ("read_audio",), functools.partial(_from_store, scale, peer), goal=goal))
        else:
            print(f"note: loader case against {peer} left out: {' or '.join(modules)} not installed")
    out.append(BudgetCase(f"loader epoch start on a store of {_million(scale):,} items (open, index, shuffle, "
                          "bucket, first batch), 1 call", ("read_audio",), lambda: _epoch_start(scale), items=1,
                          budget_s=1.0))
    why = _peer_packages()
    if why:
        print(f"note: loader cases on the fly left out: {why}")
        return out
    files, seconds = _sizes(scale)
    return out + [
        Case(f"loader on the fly {MODE}, {files} files x {seconds:g} s mixed formats, {THREADS} threads",
             ("read_audio",), lambda: _on_the_fly(scale), goal=1.5),
        Case(f"loader mixtures {MODE}, 3 s crops, {THREADS} threads", ("read_audio",),
             lambda: _mixtures(scale), goal=2.0),
    ]
