"""`extract_features`: every item of a corpus through `read_audio` and a `FeatureGenerator`
into the store, in batches on a Dask cluster. Workers write their items themselves and
return only small records, so the client stays light for any corpus size."""

from __future__ import annotations

import contextlib
import itertools
import logging
import os
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Iterable, Iterator, NamedTuple

import numpy as np

from .. import rs
from . import store as store_io
from .cluster_security import connect_client
from .index import Index, current_index, write_failures, write_index
from .inputs import Item, UsageError, collect_items, load_truth, truth_parameters_from
from .segments import generator_widths
from .shards import ShardWriter, next_task_number, shard_path

# Local clusters run one worker process with a thread per core: with the native calls
# releasing the interpreter lock, started clusters of threads measured 1.8x faster than a
# process per core, and whole runs (which include starting the processes) 4x to 6x faster
# (bench/corpus.py).
LOCAL_PROCESSES = False
# A task's files make its shards, so tasks are as large as a shard (SHARD_ITEMS files, or
# MAX_BATCH_BYTES of source files) once the corpus is large enough to keep every worker busy
# with several of them; smaller corpora get smaller tasks, and so smaller shards.
MAX_BATCH_BYTES = 64 << 20
BATCHES_PER_WORKER = 4  # at least, when there are enough files
MIN_SHARD_ITEMS = 64  # three objects a shard: at most 0.05 objects per item
IN_FLIGHT_PER_THREAD = 2  # submitted batches per worker thread; bounds the client's memory


class Record(NamedTuple):
    """What a worker sends back for one item."""

    key: str
    source: str
    status: str  # "done" or "failed"
    seconds: float  # audio after resampling; 0 unless done
    error: str = ""


@dataclass(frozen=True)
class Failure:
    source: str
    key: str
    message: str


@dataclass
class Report:
    """The outcome of one run."""

    done: int = 0
    skipped: int = 0  # already in the store
    failures: list[Failure] = field(default_factory=list)
    audio_seconds: float = 0.0  # of the files done in this run, after resampling
    wall_seconds: float = 0.0
    passed_over: dict[str, int] = field(default_factory=dict)  # files folder scans left out, by reason

    @property
    def failed(self) -> int:
        return len(self.failures)

    @property
    def real_time_factor(self) -> float:
        return self.audio_seconds / self.wall_seconds if self.wall_seconds > 0 else 0.0

    def add(self, record: Record) -> None:
        if record.status == "done":
            self.done += 1
            self.audio_seconds += record.seconds
        else:
            self.failures.append(Failure(record.source, record.key, record.error))

    def __str__(self) -> str:
        lines = [f"{self.done} done, {self.skipped} skipped (already in the store), {self.failed} failed"]
        if self.done:
            lines.append(f"{self.audio_seconds / 3600:.3f} h of audio in {self.wall_seconds:.1f} s "
                         f"({self.real_time_factor:.0f}x real time)")
        elif not self.failures:
            lines.append(f"nothing to do ({self.wall_seconds:.1f} s)")
        if self.passed_over:
            reasons = ", ".join(f"{count} {reason}" for reason, count in sorted(self.passed_over.items()))
            lines.append(f"passed over in folders: {reasons}")
        lines += [f"failed: {f.source} ({f.key}): {f.message}" for f in self.failures]
        return "\n".join(lines)


class Computed(NamedTuple):
    features: np.ndarray
    truth: dict | None
    attrs: dict


class BadTruth(ValueError):
    """Truth that does not fit its item."""


def check_truth(truth_in: dict | None, config: dict | None, frames: int, hop: int, samples: int) -> None:
    """Every configured parameter present, and frame truth with one row per transform frame:
    the generator would otherwise cut the features to the truth's rows."""
    for category, params in (config or {}).items():
        for name in params:
            if name not in (truth_in or {}).get(category, {}):
                raise BadTruth(f"the store's truth parameter {category}:{name} is missing")
            value = truth_in[category][name]
            if not isinstance(value, str) and value.shape[0] != frames:
                raise BadTruth(f"{category}:{name} has {value.shape[0]} rows, the audio has {frames} frames "
                               f"(hop {hop}, {samples} samples after resampling)")


def compute_item(generator: rs.FeatureGenerator, settings: store_io.Settings, item: Item) -> Computed | Record:
    """Features, truth and record fields of one file, or the record of its failure. The file
    is read once, at its own rate, then resampled: the samples equal `read_audio`'s."""
    stage = "read"
    try:
        info = rs.get_audio_info(item.source)
        samples, rate = rs.raw_read_audio(item.source)
        audio = samples if rate == settings.sample_rate else rs.resample(
            samples, rate, settings.sample_rate, settings.resample_mode)
        stage = "truth"
        truth_in = (load_truth(item, settings.truth_parameters, audio.size, settings.sample_rate,
                               generator.ftransform_overlap) if item.truth else None)
        hop = generator.ftransform_overlap
        check_truth(truth_in, settings.truth_parameters, -(-audio.size // hop), hop, audio.size)
        stage = "features"
        generator.reset()
        features, truth = generator.execute_all(audio, truth_in)
    except (ValueError, TypeError, RuntimeError, OSError) as exc:
        return Record(item.key, item.source, "failed", 0.0, f"{stage}: {exc}")
    return Computed(features, truth, {"source": item.source, "source_sample_rate": rate,
                                      "source_channels": info.channels, "num_samples": int(audio.size),
                                      "duration": audio.size / settings.sample_rate})


class TaskResult(NamedTuple):
    records: list[Record]
    shards: list[tuple[str, dict]]  # (name, record) of the shards committed


def process_batch(url: str, settings: store_io.Settings, task: int, items: list[Item]) -> TaskResult:
    """Runs on a worker: one generator for the batch, reset before every file; the items go
    into shards named after the task, each committed by its last write."""
    generator = rs.FeatureGenerator(settings.feature_mode, generator_widths(settings.truth_parameters))
    text = [(c, p) for c, params in (settings.truth_parameters or {}).items() for p, w in params.items() if w is None]
    writer = ShardWriter(store_io.Keys(url), str(task), settings.dtype, text)
    records = []
    for item in items:
        computed = compute_item(generator, settings, item)
        if isinstance(computed, Record):
            records.append(computed)
            continue
        writer.add(item.key, *computed)
        records.append(Record(item.key, item.source, "done", computed.attrs["duration"]))
    writer.commit()
    return TaskResult(records, writer.written)


def _file_size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:  # seen only by the workers, or gone: its read will tell
        return 0


def batches(items: list[Item], threads: int) -> Iterator[list[Item]]:
    """Consecutive items, up to a count that leaves every worker several batches and up to
    MAX_BATCH_BYTES of files, so that long recordings travel alone and progress stays live."""
    # At least MIN_SHARD_ITEMS files a task (fewer only to give every thread one), so that
    # even mid-sized corpora keep their objects per item low.
    least = min(MIN_SHARD_ITEMS, -(-len(items) // threads))
    count = max(1, least, min(store_io.SHARD_ITEMS, len(items) // (threads * BATCHES_PER_WORKER)))
    batch: list[Item] = []
    size = 0
    for item in items:
        batch.append(item)
        size += _file_size(item.source)
        if len(batch) >= count or size >= MAX_BATCH_BYTES:
            yield batch
            batch, size = [], 0
    if batch:
        yield batch


def checked_settings(feature_mode: str, sample_rate: int, resample_mode, truth_parameters, dtype) -> store_io.Settings:
    mode = str(resample_mode) if resample_mode is not None else "soxr_hq"
    if mode not in store_io.RESAMPLE_MODES:
        raise UsageError(f"unknown resample mode {mode!r} (one of {', '.join(store_io.RESAMPLE_MODES)})")
    if isinstance(sample_rate, bool) or not isinstance(sample_rate, (int, np.integer)) or sample_rate <= 0:
        raise UsageError(f"the sample rate must be a positive whole number of Hz, not {sample_rate!r}")
    if dtype not in store_io.DTYPES:
        raise UsageError(f"unknown feature dtype {dtype!r} (one of {', '.join(store_io.DTYPES)})")
    try:
        generator = rs.FeatureGenerator(feature_mode, generator_widths(truth_parameters))
        # A mode can parse and still be impossible to extract (an unsupported band window):
        # find that out on a little silence, not on every file of the corpus.
        generator.execute_all(np.zeros(generator.samples_per_feature * 2, np.float32), None)
    except (ValueError, TypeError) as exc:
        raise UsageError(f"feature mode {feature_mode!r}: {exc}") from None
    return store_io.Settings(feature_mode, int(sample_rate), mode, truth_parameters, dtype)


@contextlib.contextmanager
def _interrupts_ignored():
    """Worker processes started inside inherit an ignored SIGINT, so that Ctrl-C reaches only
    the client, which cancels the work and closes the cluster in order (instead of every
    process printing its own traceback)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


@contextlib.contextmanager
def _interrupts_deferred():
    """Ctrl-C during a store operation of the client takes effect when it ends: Zarr runs it
    on its own event-loop thread, which an interrupt would leave running with the store half
    changed."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    interrupted = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: interrupted.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if interrupted:
        raise KeyboardInterrupt


def local_cluster(workers: int, processes: bool):
    """A Dask cluster on this machine, without a dashboard (its health page on a free loopback
    port): `workers` processes of one thread reachable on loopback only, or one process of
    `workers` threads."""
    from distributed import LocalCluster

    common = dict(dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                  silence_logs=logging.ERROR)
    if not processes:  # one process: the workers talk to the scheduler in memory
        return LocalCluster(processes=False, n_workers=1, threads_per_worker=workers, **common)
    with _interrupts_ignored():
        return LocalCluster(processes=True, n_workers=workers, threads_per_worker=1, host="127.0.0.1", **common)


class _Cluster:
    """A client on the given scheduler, or on a local cluster that lives as long as the run."""

    def __init__(self, scheduler: str | None, workers: int | None, security=None):
        from distributed import Client

        self.local = None
        if scheduler is not None:
            if workers is not None:
                raise UsageError("workers apply to the local cluster only; an existing cluster has its own")
            self.client = connect_client(scheduler, security)
            return
        if security is not None:
            raise UsageError("TLS settings apply to an existing cluster only (a scheduler address)")
        n = (os.cpu_count() or 1) if workers is None else workers
        if isinstance(n, bool) or not isinstance(n, int) or n < 1:
            raise UsageError(f"workers must be a positive whole number, not {workers!r}")
        self.local = local_cluster(n, LOCAL_PROCESSES)
        self.client = Client(self.local)

    def threads(self) -> int:
        return max(1, sum(self.client.nthreads().values()))

    def close(self) -> None:
        self.client.close()
        if self.local is not None:
            self.local.close()


def _progress_bar(total: int, progress: bool):
    from tqdm import tqdm

    return tqdm(total=total, unit="file", file=sys.stderr, dynamic_ncols=True, smoothing=0.1,
                disable=not (progress and sys.stderr.isatty()))


def _show(bar, report: Report, started: float, refresh: bool = False) -> None:
    """The bar's figures, in the report's own units."""
    rate = report.audio_seconds / max(time.perf_counter() - started, 1e-9)
    bar.set_postfix_str(f"{report.audio_seconds / 3600:.3f} h of audio, {rate:.0f}x real time, "
                        f"{report.failed} failed", refresh=refresh)


class _Run:
    """The client's side of a run: tasks out, records and shard records back."""

    def __init__(self, cluster: _Cluster, url: str, settings: store_io.Settings, first_task: int):
        self.cluster, self.url, self.settings = cluster, url, settings
        self.next_task = first_task
        self.shards: list[Index] = []  # one compact part per shard committed in this run

    def run(self, items: list[Item], report: Report, bar, started: float) -> None:
        from distributed import as_completed

        threads = self.cluster.threads()
        pending = batches(items, threads)
        in_flight: dict = {}  # future -> its batch
        running = as_completed()

        def submit(count: int) -> None:
            for batch in itertools.islice(pending, count):
                future = self.cluster.client.submit(process_batch, self.url, self.settings, self.next_task, batch,
                                                    pure=False)
                self.next_task += 1
                in_flight[future] = batch
                running.add(future)

        submit(threads * IN_FLIGHT_PER_THREAD)
        try:
            for future in running:
                batch = in_flight.pop(future)
                try:
                    result = future.result()
                except Exception as exc:  # a worker died (or was killed) while it held this batch
                    result = TaskResult([Record(i.key, i.source, "failed", 0.0, f"worker: {type(exc).__name__}: {exc}")
                                         for i in batch], [])
                self.shards += (Index.of_shard(name, record) for name, record in result.shards)
                for record in result.records:
                    report.add(record)
                bar.update(len(result.records))
                _show(bar, report, started)
                submit(1)
        except BaseException:
            self.cluster.client.cancel(list(in_flight))
            raise
        finally:
            _show(bar, report, started, refresh=True)


def extract_features(inputs: Iterable[str] | str, feature_mode: str, store: str | os.PathLike, *,
                     sample_rate: int = 16000, resample_mode: str = "soxr_hq",
                     truth_parameters: dict | None = None, workers: int | None = None,
                     scheduler: str | None = None, security=None, resume: bool = True, progress: bool = True,
                     key_root: str | os.PathLike | None = None, dtype: str = "float32") -> Report:
    """Features (and truth) of every file of `inputs` into the Zarr store `store` (a
    local path or a URL Zarr opens).

    inputs: audio files, folders (searched recursively for audio formats) and `.jsonl`
    manifests. Keys are paths relative to the store's key root: `key_root` when the store is
    made, else the common folder of the first run's inputs; later runs keep it. Files that
    fail are recorded in the report and the store's failures table; the run goes on. Raises
    UsageError, before any work, for requests that cannot run.

    security: a `distributed.security.Security` for the scheduler (mutual TLS); None leaves
    it to Dask's configuration.
    """
    started = time.perf_counter()
    url = store_io.resolve(store)
    keys = store_io.Keys(url)
    given_root = None if key_root is None else os.path.abspath(os.fspath(key_root))
    root = _resumed_key_root(keys) if resume else None
    collected = collect_items(inputs, skip=url, key_root=root or given_root)
    if truth_parameters is None:
        truth_parameters = truth_parameters_from(collected.items)
    settings = checked_settings(feature_mode, sample_rate, resample_mode, truth_parameters, dtype)
    fresh = store_io.check(keys, settings, resume, given_root) is None

    report = Report(passed_over={reason: n for reason, n in collected.passed_over.items() if n})
    cluster = _Cluster(scheduler, workers, security)
    try:
        with store_io.WriterLock(keys):
            with _interrupts_deferred():
                if fresh:
                    store_io.create(keys, settings, collected.key_root)
                index, unfinished = current_index(keys)
                for name in unfinished:  # left by a stopped run: their items are redone
                    keys.delete_dir(shard_path(name))
            done = set(index.key.tolist())
            items = [item for item in collected.items if item.key not in done]
            report.skipped = len(collected.items) - len(items)
            run = _Run(cluster, url, settings, next_task_number(index.shards + unfinished))
            try:
                with _progress_bar(len(items), progress) as bar:
                    run.run(items, report, bar, started)
            finally:
                with _interrupts_deferred():
                    write_index(keys, Index.merge([index, *run.shards]))
                    write_failures(keys, [{"source": f.source, "key": f.key, "error": f.message}
                                          for f in report.failures])
    finally:
        cluster.close()
    report.wall_seconds = time.perf_counter() - started
    return report


def _resumed_key_root(keys: store_io.Keys) -> str | None:
    """The key root of the store to resume; None when there is none (errors are check's)."""
    try:
        attrs = store_io.root_attributes(keys)
    except UsageError:
        return None
    return None if attrs is None else attrs["key_root"]
