"""The corpus job (`dazeruzaz.corpus.extract_features`) on generated corpora: two workers against
one, against the same job written by hand (soundfile + soxr + NumPy in a pool of two threads
writing .npy files), the per-file cost on many one-second files, threads against processes
for the local cluster (started, and whole runs that start their own), and the store's
compressor.

Except in the whole runs, clusters are started once, before timing (their start-up is
logged, not timed), and the jobs reach them by address, as a job on an existing cluster
would.
"""

from __future__ import annotations

import atexit
import contextlib
import dataclasses
import concurrent.futures
import functools
import os
import subprocess
import time

import numpy as np

from . import inputs
from .features import MODES, agree_features, peer_features
from .runner import BudgetCase, Case, Disagreement, Scale, Setup, rs

MODE = "hun00ns1"
RATE = 16000
# name suffix -> (source rate, channels, ffmpeg output options or None for a plain WAV)
FORMATS = {
    "wav": (16000, 1, None),
    "stereo.wav": (44100, 2, None),
    "flac": (48000, 2, ["-c:a", "flac"]),
    "mp3": (44100, 2, ["-c:a", "libmp3lame", "-b:a", "128k"]),
    "ogg": (32000, 1, ["-c:a", "libvorbis", "-q:a", "5"]),
}


def corpus_available() -> str:
    """Why the corpus cases cannot run here, or "" when they can."""
    try:
        import dazeruzaz.corpus  # noqa: F401
    except ImportError as exc:
        return str(exc)
    return "" if inputs.have_ffmpeg() else "the ffmpeg command is not installed"


@functools.cache
def mixed_corpus(workdir: str, files: int, seconds: float) -> str:
    """`files` files of `seconds` each, cycling through the formats above."""
    folder = os.path.join(workdir, f"corpus_{files}x{seconds:g}s")
    os.makedirs(folder, exist_ok=True)
    for i in range(files):
        suffix, (rate, channels, options) = list(FORMATS.items())[i % len(FORMATS)]
        path = os.path.join(folder, f"f{i:04d}.{suffix}")
        wav = path if options is None else path + ".src.wav"
        inputs.write_pcm16_wav(wav, inputs.speechlike(seconds, rate, channels, seed=i), rate)
        if options is not None:
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, *options, path], check=True)
            os.remove(wav)
    return folder


@functools.cache
def short_files(workdir: str, files: int) -> str:
    """`files` one-second 16 kHz mono WAV files."""
    folder = os.path.join(workdir, f"short_{files}")
    os.makedirs(folder, exist_ok=True)
    audio = inputs.speechlike(1.0, RATE)
    for i in range(files):
        inputs.write_pcm16_wav(os.path.join(folder, f"s{i:05d}.wav"), audio, RATE)
    return folder


_clusters: dict = {}


def cluster(workers: int, processes: bool) -> str:
    """The address of a local cluster, started on first use and closed at exit."""
    key = (workers, processes)
    if key not in _clusters:
        from distributed import Client

        from dazeruzaz.corpus.extract import local_cluster

        t0 = time.perf_counter()
        local = local_cluster(workers, processes)
        client = Client(local)
        client.wait_for_workers(workers if processes else 1)
        print(f"     local cluster of {workers} {'processes' if processes else 'threads'} "
              f"started in {time.perf_counter() - t0:.2f} s")
        _clusters[key] = (local, client)
        atexit.register(lambda: (client.close(), local.close()))
    return _clusters[key][0].scheduler_address


def only_cluster(workers: int, processes: bool) -> str:
    """The address of this local cluster, with the others of earlier cases closed: their
    schedulers' event loops share this process and its interpreter lock with the job."""
    for key in [k for k in _clusters if k != (workers, processes)]:
        local, client = _clusters.pop(key)
        client.close()
        local.close()
    return cluster(workers, processes)


def set_aside(path: str) -> None:
    """Moves the output of an earlier round out of the way at once; deleting thousands of
    small files costs seconds on some file systems, and neither job should be timed doing it.
    The working folder is removed at the end of the run."""
    if os.path.exists(path):
        os.rename(path, f"{path}.old{time.perf_counter_ns()}")


def job(folder: str, store: str, address: str):
    """One run of the corpus job on a fresh store; returns the store's path."""
    from dazeruzaz.corpus import extract_features

    set_aside(store)
    report = extract_features([folder], MODE, store, sample_rate=RATE, scheduler=address, progress=False)
    if report.failed:
        raise RuntimeError(f"corpus job failed on {report.failures[0].source}: {report.failures[0].message}")
    return store


def stored(store: str) -> dict[str, np.ndarray]:
    from dazeruzaz.corpus import open_features

    items = open_features(store)
    return {key: items[key].features[:] for key in items}


def same_store(ours: str, peer: str, name: str) -> None:
    a, b = stored(ours), stored(peer)
    if a.keys() != b.keys() or any(not np.array_equal(a[k], b[k]) for k in a):
        raise Disagreement(f"{name}: the stores differ")


# ---- the same job by hand -------------------------------------------------------------------

def by_hand(folder: str, out: str) -> str:
    """What a user writes without the corpus job: soundfile, soxr and NumPy in a pool of two
    threads, one .npy file per input."""
    import soundfile
    import soxr

    def one(name: str) -> None:
        audio, rate = soundfile.read(os.path.join(folder, name), dtype="float32", always_2d=True)
        mono = np.ascontiguousarray(audio[:, 0])
        if rate != RATE:
            mono = soxr.resample(mono, rate, RATE, "HQ")
        np.save(os.path.join(out, name + ".npy"), peer_features(mono, MODES[MODE]))

    set_aside(out)
    os.makedirs(out)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        list(pool.map(one, sorted(os.listdir(folder))))
    return out


def agree_by_hand(ours: str, peer: str, name: str) -> None:
    """Features of the same files; the resamplers' outputs may differ by a few samples at the
    end, so the frames both have are compared."""
    agree = agree_features(MODES[MODE])
    for key, features in stored(ours).items():
        theirs = np.load(os.path.join(peer, key + ".npy"))
        if abs(len(theirs) - len(features)) > 2:
            raise Disagreement(f"{name}: {key}: {len(theirs)} features vs {len(features)}")
        n = min(len(theirs), len(features)) - 2  # the last frames hold the resamplers' flush
        agree(features[:n], theirs[:n], f"{name}: {key}")


# ---- the same job through Lhotse ------------------------------------------------------------

try:  # Lhotse (and torch, which it needs) come with the bench extra only
    from lhotse.features.base import FeatureExtractor, register_extractor
except ImportError:
    FeatureExtractor = None

if FeatureExtractor is not None:
    @dataclasses.dataclass
    class DazeruzazConfig:
        mode: str = MODE

    @register_extractor
    class DazeruzazFeatures(FeatureExtractor):
        """Our `get_feature_from_audio` as a Lhotse feature extractor (features flattened to
        (frames, stride * feature_parameters), as Lhotse stores 2-D features). At module level,
        so that Lhotse's worker processes can unpickle it."""

        name = "dazeruzaz-bench"
        config_type = DazeruzazConfig

        @property
        def frame_shift(self) -> float:
            return rs.FeatureGenerator(self.config.mode).samples_per_feature / RATE

        def feature_dim(self, sampling_rate: int) -> int:
            g = rs.FeatureGenerator(self.config.mode)
            return g.stride * g.feature_parameters

        def extract(self, samples, sampling_rate: int) -> np.ndarray:
            x = np.ascontiguousarray(samples[0] if samples.ndim == 2 else samples, np.float32)
            f = rs.get_feature_from_audio(x, self.config.mode)
            return f.reshape(len(f), -1)


def by_lhotse(folder: str, out: str) -> str:
    """Recordings of the folder, resampled to RATE, through `compute_and_store_features` with
    its HDF5 storage and 2 jobs."""
    from lhotse import CutSet, RecordingSet
    from lhotse.features.io import NumpyHdf5Writer

    set_aside(out)
    os.makedirs(out)
    recordings = RecordingSet.from_dir(folder, pattern="*.*", num_jobs=1)
    cuts = CutSet.from_manifests(recordings=recordings).resample(RATE)
    cuts.compute_and_store_features(extractor=DazeruzazFeatures(), storage_path=out, storage_type=NumpyHdf5Writer,
                                    num_jobs=2)
    return out


def _against_lhotse(scale: Scale) -> Setup:
    folder, ours = _two_worker_job(scale)
    return Setup(ours=ours, peers={"lhotse compute_and_store_features, HDF5, 2 jobs":
                        lambda: by_lhotse(folder, os.path.join(scale.workdir, "lhotse"))},
                 agree=lambda ours, peer, name: None,
                 note="Lhotse decodes and resamples with its own code, so the features are not compared")


def have_lhotse() -> bool:
    try:
        import h5py  # noqa: F401
    except ImportError:
        return False
    return FeatureExtractor is not None


# ---- cases ----------------------------------------------------------------------------------

def _sizes(scale: Scale) -> tuple[int, float]:
    return (10, 2.0) if scale.quick else (60, 5.0)  # files, seconds each


def _label(scale: Scale) -> str:
    files, seconds = _sizes(scale)
    total = files * seconds
    return f"{files} files x {seconds:g} s mixed formats ({f'{total / 60:g} min' if total >= 60 else f'{total:g} s'})"


def _two_worker_job(scale: Scale):
    """The mixed corpus, and the corpus job on it on a started cluster of two workers."""
    folder = mixed_corpus(scale.workdir, *_sizes(scale))
    two = cluster(2, local_processes())
    return folder, lambda: job(folder, os.path.join(scale.workdir, "two.zarr"), two)


def _two_workers(scale: Scale) -> Setup:
    folder, ours = _two_worker_job(scale)
    one = cluster(1, local_processes())
    return Setup(ours=ours, peers={"1 worker": lambda: job(folder, os.path.join(scale.workdir, "one.zarr"), one)},
                 agree=same_store)


def _against_hand(scale: Scale) -> Setup:
    folder, ours = _two_worker_job(scale)
    return Setup(ours=ours, peers={"soundfile+soxr+numpy, 2 threads, .npy":
                        lambda: by_hand(folder, os.path.join(scale.workdir, "by_hand"))},
                 agree=agree_by_hand)


def _threads_or_processes(scale: Scale) -> Setup:
    folder = mixed_corpus(scale.workdir, *_sizes(scale))
    chosen = local_processes()
    ours, other = cluster(2, chosen), cluster(2, not chosen)
    return Setup(ours=lambda: job(folder, os.path.join(scale.workdir, "chosen.zarr"), ours),
                 peers={f"2 {'threads' if chosen else 'processes'}":
                        lambda: job(folder, os.path.join(scale.workdir, "other.zarr"), other)},
                 agree=same_store)


@contextlib.contextmanager
def local_kind(processes: bool):
    """The corpus job's local clusters of the given kind, for one comparison."""
    from dazeruzaz.corpus import extract

    chosen = extract.LOCAL_PROCESSES
    extract.LOCAL_PROCESSES = processes
    try:
        yield
    finally:
        extract.LOCAL_PROCESSES = chosen


def whole_run(folder: str, store: str, processes: bool) -> str:
    """The job as a user runs it: its own local cluster of two workers, started and closed."""
    from dazeruzaz.corpus import extract_features

    set_aside(store)
    with local_kind(processes):
        extract_features([folder], MODE, store, sample_rate=RATE, workers=2, progress=False)
    return store


def _whole_runs(scale: Scale) -> Setup:
    folder = mixed_corpus(scale.workdir, *_sizes(scale))
    chosen = local_processes()
    return Setup(ours=lambda: whole_run(folder, os.path.join(scale.workdir, "chosen.zarr"), chosen),
                 peers={f"2 {'threads' if chosen else 'processes'}":
                        lambda: whole_run(folder, os.path.join(scale.workdir, "other.zarr"), not chosen)},
                 agree=same_store)


def _per_file(scale: Scale):
    folder = short_files(scale.workdir, _per_file_count(scale))
    address = only_cluster(2, local_processes())
    os.sync()  # the stores of the cases before, written back now rather than while this one runs
    return lambda: job(folder, os.path.join(scale.workdir, "short.zarr"), address)


def _per_file_count(scale: Scale) -> int:
    return 50 if scale.quick else 1000


COMPRESSOR_MODES = ("hun00ns1", "gfn32te10", "mln64ts1")


def _compressors(scale: Scale) -> Setup:
    """Features of the mixed corpus in three kinds of mode (compressed complex values, cube
    roots and logs of band powers) written to and read back from one store per compressor,
    chunked as the corpus job chunks them; the note gives each store's size. The store's
    choice, uncompressed chunks, is "ours"."""
    import zarr
    from zarr.codecs import BloscCodec, ZstdCodec

    folder = mixed_corpus(scale.workdir, *_sizes(scale))
    audio = [rs.read_audio(os.path.join(folder, name), RATE, "soxr_hq") for name in sorted(os.listdir(folder))]
    features = [rs.get_feature_from_audio(x, mode) for mode in COMPRESSOR_MODES for x in audio]
    candidates = {"none": None, "zstd 1": (ZstdCodec(level=1),), "zstd 3": (ZstdCodec(level=3),),
                  "blosc zstd 3 shuffle": (BloscCodec(cname="zstd", clevel=3, shuffle="shuffle"),),
                  "blosc lz4 5 shuffle": (BloscCodec(cname="lz4", clevel=5, shuffle="shuffle"),)}
    sizes = {}

    def write_read(name: str, codecs) -> float:
        path = os.path.join(scale.workdir, f"codec_{name.replace(' ', '_')}.zarr")
        root = zarr.open_group(path, mode="w")
        for i, x in enumerate(features):
            rows = max(1, min(len(x), (1 << 20) // max(1, x[0].nbytes)))  # chunks of about 1 MiB
            root.create_array(f"i{i}", shape=x.shape, dtype=np.float32, compressors=codecs,
                              chunks=(rows, *x.shape[1:]))[...] = x
        total = sum(float(root[f"i{i}"][:].sum(dtype=np.float64)) for i in range(len(features)))
        sizes[name] = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)
        return total

    chosen = "none"
    for name, codecs in candidates.items():
        write_read(name, codecs)
    raw = sum(x.nbytes for x in features)
    note = (f"{', '.join(COMPRESSOR_MODES)}: {raw / 2**20:.1f} MiB of features; store size / raw: "
            + ", ".join(f"{n} {sizes[n] / raw:.3f}" for n in candidates))
    return Setup(ours=lambda: write_read(chosen, candidates[chosen]),
                 peers={n: functools.partial(write_read, n, c) for n, c in candidates.items() if n != chosen},
                 agree=equal_sums, note=note)


def local_processes() -> bool:
    """The corpus job's choice for local clusters, read when a case runs."""
    from dazeruzaz.corpus import extract

    return extract.LOCAL_PROCESSES


def equal_sums(ours: float, peer: float, name: str) -> None:
    if ours != peer:
        raise Disagreement(f"{name}: the features read back differ")


def cases(scale: Scale) -> list:
    why = corpus_available()
    if why:
        print(f"note: corpus cases left out: {why}")
        return []
    label = _label(scale)
    n = _per_file_count(scale)
    return [
        Case(f"corpus job {MODE} {label}: 2 workers vs 1", ("read_audio",), lambda: _two_workers(scale), goal=1.8),
        Case(f"corpus job {MODE} {label}, 2 workers", ("read_audio",), lambda: _against_hand(scale), goal=1.5),
        *([Case(f"corpus job {MODE} {label}, 2 workers, vs Lhotse", ("read_audio",), lambda: _against_lhotse(scale),
                goal=2.5)] if have_lhotse() and not scale.quick else []),
        Case(f"corpus job {MODE} {label}: local cluster default vs the other kind, started", ("read_audio",),
             lambda: _threads_or_processes(scale), goal=1.0),
        Case(f"corpus job {MODE} {label}: whole run on its own local cluster, default vs the other kind",
             ("read_audio",), lambda: _whole_runs(scale), goal=1.0),
        BudgetCase(f"corpus job {MODE} {n} one-second files, 2 workers, wall time per file", ("read_audio",),
                   lambda: _per_file(scale), items=n, budget_s=0.4e-3),
        Case(f"corpus store compressor, {label}: write + read back", ("read_audio",),
             lambda: _compressors(scale), goal=0.0, goal_text="reference (size in the log)"),
        *store_cases(scale),
    ]


# ---- the store at corpus scale --------------------------------------------------------------
# Large stores are made once and kept between runs (build/bench-cache), as a user keeps a store.

CACHE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "bench-cache")
LAYOUT_TAG = "layout2"


def _index_items(scale: Scale) -> int:
    return 2000 if scale.quick else 100_000


@functools.cache
def indexed_store(items: int) -> tuple[str, str]:
    """A folder of `items` empty .wav files (never read: the resume check only lists them) and
    a store that holds every one of them, written shard by shard as the job writes it, with one
    feature of hun00ns1 per item. Returns (folder, store)."""
    from dazeruzaz.corpus import store as store_io
    from dazeruzaz.corpus.index import Index, write_failures, write_index
    from dazeruzaz.corpus.shards import ShardWriter

    base = os.path.join(CACHE if items >= 10_000 else os.path.join(CACHE, "small"), f"index_{items}_{LAYOUT_TAG}")
    folder, store = os.path.join(base, "files"), os.path.join(base, "store.zarr")
    if os.path.exists(os.path.join(base, "done")):
        return folder, store
    if os.path.exists(base):
        import shutil
        shutil.rmtree(base)
    keys = [f"d{i // 1000:03d}/f{i:06d}.wav" for i in range(items)]
    for key in keys:
        os.makedirs(os.path.join(folder, os.path.dirname(key)), exist_ok=True)
        open(os.path.join(folder, key), "wb").close()
    settings = store_io.Settings(MODE, RATE, "soxr_hq", None)
    target = store_io.Keys(store)
    store_io.create(target, settings, folder)
    row = np.random.default_rng(0).random((1, 1, rs.feature_parameters(MODE)), dtype=np.float32)
    parts = []
    for start in range(0, items, store_io.SHARD_ITEMS):
        writer = ShardWriter(target, str(start // store_io.SHARD_ITEMS), "float32", [])
        for key in keys[start:start + store_io.SHARD_ITEMS]:
            writer.add(key, row, None, {"source": os.path.join(folder, key), "duration": 0.01, "num_samples": 160,
                                        "source_sample_rate": RATE, "source_channels": 1})
        writer.commit()
        parts += [Index.of_shard(name, record) for name, record in writer.written]
    write_index(target, Index.merge(parts))
    write_failures(target, [])
    open(os.path.join(base, "done"), "w").close()
    return folder, store


def list_keys(store: str) -> int:
    from dazeruzaz.corpus import open_features

    return len(list(open_features(store)))


def _listing(scale: Scale):
    _, store = indexed_store(_index_items(scale))
    return lambda: list_keys(store)


def _resume(scale: Scale):
    folder, store = indexed_store(_index_items(scale))
    address = cluster(2, local_processes())

    def resume() -> None:
        from dazeruzaz.corpus import extract_features

        report = extract_features([folder], MODE, store, sample_rate=RATE, scheduler=address, progress=False)
        if report.done or report.failed or report.skipped != _index_items(scale):
            raise RuntimeError(f"resume did work: {report}")
    return resume


def _read_items(scale: Scale) -> int:
    return 40 if scale.quick else 500


@functools.cache
def feature_store(items: int) -> tuple[str, list[str]]:
    """`items` three-second files of speech-like audio through the corpus job (hun00ns1: about
    770 KB of features each), made once. Returns the store and its keys in a fixed random order."""
    base = os.path.join(CACHE if items >= 100 else os.path.join(CACHE, "small"), f"read_{items}_{LAYOUT_TAG}")
    store = os.path.join(base, "store.zarr")
    if not os.path.exists(os.path.join(base, "done")):
        folder = os.path.join(base, "files")
        os.makedirs(folder, exist_ok=True)
        for i in range(items):
            inputs.write_pcm16_wav(os.path.join(folder, f"u{i:05d}.wav"), inputs.speechlike(3.0, RATE, seed=i), RATE)
        from dazeruzaz.corpus import extract_features

        extract_features([folder], MODE, store, sample_rate=RATE, workers=2, progress=False)
        open(os.path.join(base, "done"), "w").close()
    from dazeruzaz.corpus import open_features

    keys = list(open_features(store))
    order = np.random.default_rng(1).permutation(len(keys))
    return store, [keys[i] for i in order]


def read_ours(items, keys: list[str]) -> float:
    """Every item's features, by key, from a store opened once (as a training process does)."""
    return sum(float(items[k].features[:][0, 0, 0]) for k in keys)


@functools.cache
def lhotse_storage(items: int) -> tuple[str, dict[str, str]]:
    """The same features in Lhotse's HDF5 feature storage (one file), made once."""
    from lhotse.features.io import NumpyHdf5Writer

    store, keys = feature_store(items)
    path = os.path.join(os.path.dirname(store), "lhotse.h5")
    from dazeruzaz.corpus import open_features

    opened = open_features(store)
    if os.path.exists(path):
        os.remove(path)
    storage_keys = {}
    with NumpyHdf5Writer(path) as writer:
        for key in keys:
            storage_keys[key] = writer.write(key.replace("/", "_"), opened[key].features[:].reshape(
                opened[key].features.shape[0], -1))
    return path, storage_keys


def read_lhotse(reader, storage_keys: dict[str, str], keys: list[str]) -> float:
    return sum(float(reader.read(storage_keys[k])[0, 0]) for k in keys)


def _random_reads(scale: Scale) -> Setup:
    from dazeruzaz.corpus import open_features

    store, keys = feature_store(_read_items(scale))
    mb = _feature_megabytes(store)
    items = open_features(store)
    peers = {}
    try:
        import lhotse  # noqa: F401
    except ImportError:
        note = "Lhotse not installed (bench extra): no peer"
        peers["read the chunk bytes with open()/read()"] = lambda: read_plain(store, keys)
    else:
        from lhotse.features.io import NumpyHdf5Reader

        path, storage_keys = lhotse_storage(_read_items(scale))
        reader = NumpyHdf5Reader(path)
        peers["lhotse NumpyHdf5Reader"] = lambda: read_lhotse(reader, storage_keys, keys)
        note = ""
    return Setup(ours=lambda: read_ours(items, keys), peers=peers, agree=equal_sums,
                 note=f"{len(keys)} items, {mb:.0f} MB of features, warm page cache. {note}")


def read_plain(store: str, keys: list[str]) -> float:
    """Each item's byte range read from its shard file with plain file calls: the floor."""
    from dazeruzaz.corpus import open_features

    items = open_features(store)
    total = 0.0
    for k in keys:
        item = items[k]
        row = int(np.prod(item.features.shape[1:])) * 4
        with open(os.path.join(store, "shards", item.attrs["shard"], "features", "c.0.0.0"), "rb") as f:
            f.seek(item.attrs["first_row"] * row)
            total += float(np.frombuffer(f.read(item.attrs["rows"] * row), np.float32)[0])
    return total


def _feature_megabytes(store: str) -> float:
    from dazeruzaz.corpus import open_features

    items = open_features(store)
    return float(items.index.rows.sum()) * 4 * np.prod(items.frame_shape) / 1e6


def _reads(scale: Scale):
    from dazeruzaz.corpus import open_features

    store, keys = feature_store(_read_items(scale))
    items = open_features(store)
    return lambda: read_ours(items, keys)


ITEM_BYTES = 480 * 402 * 4  # three seconds of hun00ns1 at 16 kHz: 480 features of 402 floats


def store_cases(scale: Scale) -> list:
    n_index, n_read = _index_items(scale), _read_items(scale)
    return [
        BudgetCase(f"open_features + list keys, store of {n_index} items", ("read_audio",),
                   lambda: _listing(scale), items=n_index, budget_s=1e-6),
        BudgetCase(f"corpus job resume on a complete store of {n_index} items (check only)", ("read_audio",),
                   lambda: _resume(scale), items=1, budget_s=2.0),
        Case(f"store: random whole-item reads, {n_read} items of 3 s {MODE}", ("read_audio",),
             lambda: _random_reads(scale), goal=2.0),
        BudgetCase(f"store: random whole-item reads, {n_read} items of {ITEM_BYTES / 1e3:.0f} KB (2.5 GB/s)",
                   ("read_audio",), lambda: _reads(scale), items=n_read, budget_s=ITEM_BYTES / 2.5e9),
    ]
