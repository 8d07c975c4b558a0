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
from .inputs import Item, UsageError, collect_items, load_truth, truth_parameters_from

# Local clusters run one worker process with a thread per core: with the native calls
# releasing the interpreter lock, started clusters of threads measured 1.8x faster than a
# process per core, and whole runs (which include starting the processes) 4x to 6x faster
# (bench/corpus.py).
LOCAL_PROCESSES = False
# At most this many files share one task: enough to make the per-task cost of the scheduler
# small against the files' own work, few enough to keep every worker busy to the end.
MAX_BATCH_FILES = 32
MAX_BATCH_BYTES = 16 << 20
BATCHES_PER_WORKER = 4  # at least, when there are enough files
IN_FLIGHT_PER_THREAD = 2  # submitted batches per worker thread; bounds the client's memory


class Record(NamedTuple):
    """What a worker sends back for one item."""

    key: str
    source: str
    status: str  # "done", "skipped" (already complete) or "failed"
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
    skipped: int = 0  # already complete in the store
    failures: list[Failure] = field(default_factory=list)
    audio_seconds: float = 0.0  # of the files done in this run, after resampling
    wall_seconds: float = 0.0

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
        elif record.status == "skipped":
            self.skipped += 1
        else:
            self.failures.append(Failure(record.source, record.key, record.error))

    def __str__(self) -> str:
        lines = [f"{self.done} done, {self.skipped} skipped (already complete), {self.failed} failed",
                 f"{self.audio_seconds / 3600:.3f} h of audio in {self.wall_seconds:.1f} s "
                 f"({self.real_time_factor:.0f}x real time)"]
        lines += [f"failed: {f.source} ({f.key}): {f.message}" for f in self.failures]
        return "\n".join(lines)


class Computed(NamedTuple):
    features: np.ndarray
    truth: dict | None
    attrs: dict


def compute_item(generator: rs.FeatureGenerator, settings: store_io.Settings, item: Item) -> Computed | Record:
    """Features, truth and attributes of one file, or the record of its failure."""
    stage = "read"
    try:
        audio = rs.read_audio(item.source, settings.sample_rate, settings.resample_mode)
        info = rs.get_audio_info(item.source)
        stage = "truth"
        truth_in = load_truth(item, settings.truth_parameters) if item.truth else None
        stage = "features"
        generator.reset()
        features, truth = generator.execute_all(audio, truth_in)
    except (ValueError, TypeError, RuntimeError, OSError) as exc:
        return Record(item.key, item.source, "failed", 0.0, f"{stage}: {exc}")
    return Computed(features, truth, {"source": item.source, "source_sample_rate": info.sample_rate,
                                       "source_channels": info.channels, "num_samples": int(audio.size),
                                       "duration": audio.size / settings.sample_rate})


def process_batch(url: str, settings: store_io.Settings, items: list[Item]) -> list[Record]:
    """Runs on a worker: one generator for the batch, reset before every file; each file's
    item is written before the next file is read."""
    root = store_io.open_root(url)
    generator = rs.FeatureGenerator(settings.feature_mode, settings.truth_parameters)
    complete = store_io.complete_among(root, [item.key for item in items])
    parents_made: set[str] = set()
    records = []
    for item in items:
        if item.key in complete:
            records.append(Record(item.key, item.source, "skipped", 0.0))
            continue
        computed = compute_item(generator, settings, item)
        if isinstance(computed, Record):
            records.append(computed)
            continue
        try:
            store_io.write_item(root, item.key, *computed, parents_made)
        except (ValueError, RuntimeError, OSError) as exc:
            records.append(Record(item.key, item.source, "failed", 0.0, f"write: {exc}"))
        else:
            records.append(Record(item.key, item.source, "done", computed.attrs["duration"]))
    return records


def _file_size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:  # seen only by the workers, or gone: its read will tell
        return 0


def batches(items: list[Item], threads: int) -> Iterator[list[Item]]:
    """Consecutive items, up to a count that leaves every worker several batches and up to
    MAX_BATCH_BYTES of files, so that long recordings travel alone and progress stays live."""
    count = max(1, min(MAX_BATCH_FILES, len(items) // (threads * BATCHES_PER_WORKER)))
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


def _settings(feature_mode: str, sample_rate: int, resample_mode, truth_parameters) -> store_io.Settings:
    mode = str(resample_mode) if resample_mode is not None else "soxr_hq"
    if mode not in store_io.RESAMPLE_MODES:
        raise UsageError(f"unknown resample mode {mode!r} (one of {', '.join(store_io.RESAMPLE_MODES)})")
    if isinstance(sample_rate, bool) or not isinstance(sample_rate, (int, np.integer)) or sample_rate <= 0:
        raise UsageError(f"the sample rate must be a positive whole number of Hz, not {sample_rate!r}")
    try:
        generator = rs.FeatureGenerator(feature_mode, truth_parameters)
        # A mode can parse and still be impossible to extract (an unsupported band window):
        # find that out on a little silence, not on every file of the corpus.
        generator.execute_all(np.zeros(generator.samples_per_feature * 2, np.float32), None)
    except (ValueError, TypeError) as exc:
        raise UsageError(f"feature mode {feature_mode!r}: {exc}") from None
    return store_io.Settings(feature_mode, int(sample_rate), mode, truth_parameters)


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


def _show(bar, report: Report, started: float) -> None:
    rate = report.audio_seconds / max(time.perf_counter() - started, 1e-9)
    bar.set_postfix_str(f"{report.audio_seconds / 3600:.2f} h audio, {rate:.0f}x real time, "
                        f"{report.failed} failed", refresh=False)


def _run(cluster: _Cluster, url: str, settings: store_io.Settings, items: list[Item], report: Report,
         bar, started: float) -> None:
    from distributed import as_completed

    threads = cluster.threads()
    pending = batches(items, threads)
    in_flight: dict = {}  # future -> its batch
    running = as_completed()

    def submit(count: int) -> None:
        for batch in itertools.islice(pending, count):
            future = cluster.client.submit(process_batch, url, settings, batch, pure=False)
            in_flight[future] = batch
            running.add(future)

    submit(threads * IN_FLIGHT_PER_THREAD)
    try:
        for future in running:
            batch = in_flight.pop(future)
            try:
                records = future.result()
            except Exception as exc:  # a worker died (or was killed) while it held this batch
                records = [Record(i.key, i.source, "failed", 0.0, f"worker: {type(exc).__name__}: {exc}")
                           for i in batch]
            for record in records:
                report.add(record)
            bar.update(len(records))
            _show(bar, report, started)
            submit(1)
    except BaseException:
        cluster.client.cancel(list(in_flight))
        raise


def extract_features(inputs: Iterable[str] | str, feature_mode: str, store: str | os.PathLike, *,
                     sample_rate: int = 16000, resample_mode: str = "soxr_hq",
                     truth_parameters: dict | None = None, workers: int | None = None,
                     scheduler: str | None = None, security=None, resume: bool = True,
                     progress: bool = True) -> Report:
    """Features (and truth) of every file of `inputs` into the Zarr store `store` (a
    local path or a URL Zarr opens).

    inputs: audio files, folders (searched recursively for supported formats) and `.jsonl`
    manifests. Files that fail are recorded in the report and the store's `failed` attribute;
    the run goes on. Raises UsageError, before any work, for requests that cannot run.

    security: a `distributed.security.Security` for the scheduler (mutual TLS); None leaves
    it to Dask's configuration.
    """
    started = time.perf_counter()
    url = store_io.resolve(store)
    items = collect_items(inputs, skip=url)
    if truth_parameters is None:
        truth_parameters = truth_parameters_from(items)
    settings = _settings(feature_mode, sample_rate, resample_mode, truth_parameters)
    fresh = store_io.check(url, settings, resume)

    report = Report()
    cluster = _Cluster(scheduler, workers, security)
    try:
        if fresh:
            with _interrupts_deferred():
                store_io.create(url, settings)
        with _progress_bar(len(items), progress) as bar:
            _run(cluster, url, settings, items, report, bar, started)
    finally:
        cluster.close()
    with _interrupts_deferred():
        store_io.record_failures(url, [{"source": f.source, "key": f.key, "error": f.message}
                                       for f in report.failures])
    report.wall_seconds = time.perf_counter() - started
    return report
