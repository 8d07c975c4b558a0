"""`FeatureLoader`: batches for training, from a store, from audio on the fly, or from speech
and noise mixed on the fly.

The batches of an epoch are fixed before any data is read, by the plan (plan.py) of this
(seed, epoch, rank, world_size) over the index columns; threads only fill batches that are
already decided, and DataLoader workers take every k-th batch of the same plan. So the batches
are the same for any number of threads and workers, every item is in exactly one batch of
one rank, and resuming is a batch number."""

from __future__ import annotations

import concurrent.futures
import os
from collections import deque
from typing import Any, Iterable, Iterator

import numpy as np

from ..corpus.extract import Failure
from . import plan as plans
from .sources import AudioSource, Batch, StoreSource

SHORT_ITEMS = ("pad", "skip")


def _whole(name: str, value, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < least:
        raise ValueError(f"{name} must be a whole number of at least {least}, not {value!r}")
    return int(value)


class FeatureLoader:
    """An iterable of batches over a feature store (a FeatureStore or its path/URL).

    Batches are cut one of three ways: `max_frames` (whole items of alike lengths, as many
    as fit a budget of padded frames), `batch_size` (whole items), or `batch_size` with
    `crop_frames` (a random window of that many frames of each item; items shorter than it
    are zero-padded, or left out with short_items="skip"). The order is shuffled per (seed,
    epoch): call `set_epoch(e)` before each epoch. `rank` and `world_size` give each rank
    its own items and the same number of batches. `threads`: background threads filling the
    next batches (0: filled in the iterating thread)."""

    def __init__(self, store, *, max_frames: int | None = None, batch_size: int | None = None,
                 crop_frames: int | None = None, short_items: str = "pad", shuffle: bool = True, seed: int = 0,
                 rank: int = 0, world_size: int = 1, drop_last: bool = False, threads: int = 1):
        self._setup(StoreSource(store), max_frames=max_frames, batch_size=batch_size, crop_frames=crop_frames,
                    short_items=short_items, shuffle=shuffle, seed=seed, rank=rank, world_size=world_size,
                    drop_last=drop_last, threads=threads)

    @classmethod
    def from_audio(cls, inputs: Iterable[str] | str, feature_mode: str, *, sample_rate: int = 16000,
                   resample_mode: str = "soxr_hq", truth_parameters: dict | None = None,
                   threads: int | None = None, max_frames: int | None = None, batch_size: int | None = None,
                   crop_frames: int | None = None, short_items: str = "pad", shuffle: bool = True,
                   seed: int = 0, rank: int = 0, world_size: int = 1, drop_last: bool = False) -> FeatureLoader:
        """The same batches from audio files (`extract_features` inputs), read and turned into
        features in `threads` background threads (default: one per core); no store is written.

        Batches that need lengths before reading (`max_frames`, short_items="skip") take them
        from one pass over the file headers."""
        loader = cls.__new__(cls)
        loader._setup(AudioSource(inputs, feature_mode, sample_rate, resample_mode, truth_parameters),
                      max_frames=max_frames, batch_size=batch_size, crop_frames=crop_frames, short_items=short_items,
                      shuffle=shuffle, seed=seed, rank=rank, world_size=world_size, drop_last=drop_last,
                      threads=(os.cpu_count() or 1) if threads is None else threads)
        return loader

    @classmethod
    def mixtures(cls, speech: Iterable[str] | str, noise: Iterable[str] | str, feature_mode: str, *,
                 batch_size: int, snr_db: tuple[float, float] | list[float] = (-5.0, 20.0), crop_seconds: float = 3.0,
                 gain_db: tuple[float, float] | list[float] | None = None, noise_features: bool = False,
                 shuffle: bool = True, seed: int = 0, rank: int = 0, world_size: int = 1, drop_last: bool = False,
                 sample_rate: int = 16000, resample_mode: str = "soxr_hq", truth_parameters: dict | None = None,
                 threads: int | None = None) -> FeatureLoader:
        """Pairs for models that clean up speech: each speech item (a random crop of
        `crop_seconds`) mixed with a random crop of a random noise file at an SNR drawn from
        `snr_db` (uniform in a (low, high) range, or one of a list), made anew every epoch.
        Batches are MixtureBatch: the mixture's features, the clean speech part's (`target`),
        with noise_features the noise part's, and what rebuilds each example exactly.
        `gain_db`: a random level for the whole example (range or list); mixtures that would
        clip are scaled down with both parts. Speech given by manifests with truth (or with
        `truth_parameters`) brings its truth over each crop, segments moved with the crop."""
        from .mixtures import MixtureSource

        loader = cls.__new__(cls)
        loader._setup(MixtureSource(speech, noise, feature_mode, sample_rate, resample_mode, snr_db=snr_db,
                                    crop_seconds=crop_seconds, gain_db=gain_db, noise_features=noise_features,
                                    truth_parameters=truth_parameters),
                      max_frames=None, batch_size=batch_size, crop_frames=None, short_items="pad", shuffle=shuffle,
                      seed=seed, rank=rank, world_size=world_size, drop_last=drop_last,
                      threads=(os.cpu_count() or 1) if threads is None else threads)
        return loader

    def _setup(self, source, *, max_frames, batch_size, crop_frames, short_items, shuffle, seed, rank,
               world_size, drop_last, threads) -> None:
        if (max_frames is None) == (batch_size is None):
            raise ValueError("give exactly one of max_frames (a budget of frames per batch) and batch_size")
        if crop_frames is not None and batch_size is None:
            raise ValueError("crop_frames needs batch_size: crops make batches of a fixed size")
        if short_items not in SHORT_ITEMS:
            raise ValueError(f"short_items must be one of {', '.join(SHORT_ITEMS)}, not {short_items!r}")
        self.source = source
        self.max_frames = None if max_frames is None else _whole("max_frames", max_frames, 1)
        self.batch_size = None if batch_size is None else _whole("batch_size", batch_size, 1)
        self.crop_frames = None if crop_frames is None else _whole("crop_frames", crop_frames, 1)
        self.short_items = short_items
        self.shuffle = bool(shuffle)
        self.seed = _whole("seed", seed, 0)
        self.world_size = _whole("world_size", world_size, 1)
        self.rank = _whole("rank", rank, 0)
        if self.rank >= self.world_size:
            raise ValueError(f"rank {rank} is not below world_size {world_size}")
        self.drop_last = bool(drop_last)
        self.threads = _whole("threads", threads, 0)
        self.epoch = 0
        self.position = 0  # the next batch of this epoch
        self.failures: dict[str, Any] = {}  # source -> Failure: files passed over in this process
        self._plan: tuple[int, plans.Plan, Any] | None = None

    # ---- the plan --------------------------------------------------------------------------

    def _candidates(self) -> np.ndarray:
        every = np.arange(self.source.count, dtype=np.int64)
        if self.crop_frames is not None and self.short_items == "skip":
            return every[self.source.lengths() >= self.crop_frames]
        return every

    def plan(self) -> plans.Plan:
        """This rank's batches of the current epoch (item numbers)."""
        if self._plan is None or self._plan[0] != self.epoch:
            order = plans.epoch_order(self._candidates(), self.seed, self.epoch, self.shuffle)
            if self.max_frames is not None:
                whole = plans.budget_batches(order, self.source.lengths(), self.max_frames, self.seed, self.epoch,
                                             self.shuffle)
            else:
                whole = plans.fixed_batches(order, self.batch_size)
                if self.drop_last and len(order) % self.batch_size:
                    whole = plans.Plan(whole.items[:whole.bounds[-2]], whole.bounds[:-1])
            share = plans.rank_share(whole, self.rank, self.world_size, self.drop_last)
            self._plan = (self.epoch, share, self._draws())
        return self._plan[1]

    def _draws(self) -> Any:
        if self.crop_frames is not None:
            return plans.rng(self.seed, self.epoch, plans.CROP_STREAM).random(self.source.count)
        return self.source.epoch_draws(self.seed, self.epoch)

    def __len__(self) -> int:
        return len(self.plan())

    # ---- epochs and resuming ---------------------------------------------------------------

    def set_epoch(self, epoch: int) -> None:
        """Order the next iteration as epoch `epoch`; a new epoch starts at its first batch
        (the same epoch again keeps a position restored by load_state_dict)."""
        epoch = _whole("epoch", epoch, 0)
        if epoch != self.epoch:
            self.epoch, self.position = epoch, 0

    def state_dict(self, after: Batch | dict | None = None) -> dict[str, Any]:
        """Where to resume: after the last batch this loader's iterator yielded, or after the
        given batch (the one the model consumed last, when DataLoader workers made it)."""
        if after is None:
            epoch, position = self.epoch, self.position
        elif isinstance(after, dict):  # as the torch adapter delivers batches
            epoch, position = after["epoch"], after["number"] + 1
        else:
            epoch, position = after.epoch, after.number + 1
        return {"epoch": epoch, "batch": position, "plan": self._fingerprint()}

    def load_state_dict(self, state: dict[str, Any]) -> None:
        """Continue at the batch after the one the state was taken at; a state taken with
        other batching settings is refused, since its batch number would point elsewhere."""
        if state.get("plan") != self._fingerprint():
            raise ValueError(f"the state belongs to another plan: {state.get('plan')} (this loader: {self._fingerprint()})")
        self.epoch, self.position = _whole("epoch", state["epoch"], 0), _whole("batch", state["batch"], 0)

    def _fingerprint(self) -> dict[str, Any]:
        return {"items": self.source.count, "seed": self.seed, "rank": self.rank, "world_size": self.world_size,
                "max_frames": self.max_frames, "batch_size": self.batch_size, "crop_frames": self.crop_frames,
                "short_items": self.short_items, "shuffle": self.shuffle, "drop_last": self.drop_last}

    # ---- batches ---------------------------------------------------------------------------

    def make_batch(self, number: int) -> Batch:
        """Batch `number` of this rank's current epoch, made in this thread."""
        items, draws = self.plan().batch(number), self._plan[2]
        if hasattr(self.source, "prepare"):
            prepared = [self.source.prepare(int(i), draws) for i in items]
            return self._numbered(self.source.assemble(items, prepared, self.crop_frames, draws), number)
        return self._numbered(self.source.batch(items, self.crop_frames, draws), number)

    def examples(self, number: int) -> list:
        """The audio of the examples of mixture batch `number` (mixtures only): each mixture
        with its speech and noise parts, exactly as the batch's features were made from."""
        if not hasattr(self.source, "example"):
            raise TypeError("examples are made by mixture loaders (FeatureLoader.mixtures)")
        items, draws = self.plan().batch(number), self._plan[2]
        made = []
        for example, _, passed_over in (self.source.prepare(int(i), draws) for i in items):
            for failure in passed_over + ([example] if isinstance(example, Failure) else []):
                self.failures[failure.source] = failure
            if not isinstance(example, Failure):
                made.append(example)
        return made

    def _numbered(self, batch, number: int):
        batch.epoch, batch.number = self.epoch, number
        return batch

    def batches(self, numbers: Iterable[int]) -> Iterator[Batch]:
        """The given batches of the current epoch in order, made `threads` at a time ahead
        of the consumer: whole batches read from a store, single items of audio (whose batch
        is put together here once its items are done)."""
        numbers = iter(numbers)
        self.plan()  # decided here, before any thread reads it
        if self.threads == 0:
            for number in numbers:
                yield self._record(self.make_batch(number))
            return
        pool = concurrent.futures.ThreadPoolExecutor(self.threads, thread_name_prefix="dazeruzaz-loader")
        pending: deque = deque()
        try:
            if hasattr(self.source, "prepare"):
                yield from self._item_jobs(numbers, pool, pending)
                return
            for number in numbers:
                pending.append(pool.submit(self.make_batch, number))
                if len(pending) > 2 * self.threads:
                    yield self._record(pending.popleft().result())
            while pending:
                yield self._record(pending.popleft().result())
        finally:
            for job in pending:
                for future in job[2] if isinstance(job, tuple) else [job]:
                    future.cancel()
            pool.shutdown(wait=True)

    def _item_jobs(self, numbers: Iterator[int], pool, pending: deque) -> Iterator[Batch]:
        """Items of the next batches on the pool; a batch is put together once the batches
        behind it hold enough items to keep every thread busy meanwhile."""
        draws = self._plan[2]

        def finish() -> Batch:
            number, items, futures = pending.popleft()
            prepared = [f.result() for f in futures]
            return self._record(self._numbered(self.source.assemble(items, prepared, self.crop_frames, draws), number))

        for number in numbers:
            items = self.plan().batch(number)
            pending.append((number, items, [pool.submit(self.source.prepare, int(i), draws) for i in items]))
            while len(pending) > 1 and sum(len(job[1]) for job in pending) - len(pending[0][1]) >= 2 * self.threads:
                yield finish()
        while pending:
            yield finish()

    def _record(self, batch: Batch) -> Batch:
        for failure in batch.failures:
            self.failures[failure.source] = failure
        return batch

    @property
    def failed(self) -> int:
        """Files passed over because they could not be read or used (in this process)."""
        return len(self.failures)

    def __iter__(self) -> Iterator[Batch]:
        for batch in self.batches(range(self.position, len(self))):
            self.position = batch.number + 1
            yield batch
        self.position = 0  # the epoch is complete; iterating again repeats it

    def torch(self):
        """This loader as a torch IterableDataset for DataLoader(dataset, batch_size=None, ...):
        worker w of k takes batches w, w + k, ... so that the DataLoader yields them in order."""
        from .torch import TorchBatches

        return TorchBatches(self)

    def __getstate__(self) -> dict:
        return {**self.__dict__, "_plan": None}

    def __repr__(self) -> str:
        cut = (f"max_frames={self.max_frames}" if self.max_frames is not None else
               f"batch_size={self.batch_size}" + (f", crop_frames={self.crop_frames}" if self.crop_frames else ""))
        return (f"FeatureLoader({self.source.count} items, {cut}, seed={self.seed}, epoch={self.epoch}, "
                f"rank {self.rank} of {self.world_size})")
