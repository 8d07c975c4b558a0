"""Where the rows of a batch come from: a feature store (one copy per item out of its shard,
straight into the batch) or audio files turned into features on the fly with the corpus job's
own per-file extraction, so that both give the same numbers."""

from __future__ import annotations

import json
import os
import threading
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .. import rs
from ..corpus.extract import Computed, Failure, Record, checked_settings, compute_item
from ..corpus.index import Strings
from ..corpus.inputs import Item, collect_items, truth_parameters_from
from ..corpus.reading import FeatureStore, frame_truth_widths, open_features
from ..corpus.segments import generator_widths
from .plan import crop_starts


@dataclass
class Batch:
    """Rows of features and truth, zero-padded to the longest row (or the crop length).

    `lengths`: the true frames of each row; `starts`: the first frame of each row inside its
    item (the crop offset; 0 for whole items); `truth`: category -> parameter -> frame truth
    (B, T, stride, width) padded like the features, or a list of B text values (None where an
    item has none); `failures`: the items of this batch that could not be read and were
    passed over (their rows are absent); `number`: the batch's place in this rank's epoch."""

    features: np.ndarray
    lengths: np.ndarray
    truth: dict[str, dict[str, Any]]
    keys: list[str]
    starts: np.ndarray
    epoch: int = 0
    number: int = 0
    failures: list[Failure] = field(default_factory=list)

    def __len__(self) -> int:
        return len(self.keys)


def frames_for_samples(samples: np.ndarray, generator: rs.FeatureGenerator, frame_truth: bool = False) -> np.ndarray:
    """Features that the extractor makes of this many samples: blocks of the transform hop
    (the last one padded), padded to whole steps (not with frame truth, whose rows fix the
    frame count), grouped by decimation and step."""
    frames = -(-np.asarray(samples, np.int64) // generator.ftransform_overlap)
    if not frame_truth:
        frames = -(-frames // generator.step) * generator.step
    return frames // (generator.decimation * generator.step)


def resampled_samples(samples: np.ndarray, rate: np.ndarray, target: int) -> np.ndarray:
    """The sample count the resampler yields, rounded half up as libsoxr's output with its
    flush comes out; the count itself where the rates agree."""
    samples = np.asarray(samples, np.int64)
    rate = np.asarray(rate, np.int64)
    scaled = np.floor(samples * (target / np.maximum(rate, 1)) + 0.5).astype(np.int64)
    return np.where(rate == target, samples, scaled)


def _text_lists(texts: list[dict[str, dict[str, str]]]) -> dict[str, dict[str, list[str | None]]]:
    names = sorted({(c, p) for t in texts for c, params in t.items() for p in params})
    out: dict[str, dict[str, list[str | None]]] = {}
    for category, parameter in names:
        out.setdefault(category, {})[parameter] = [t.get(category, {}).get(parameter) for t in texts]
    return out


def stacked_truth(truths: list[dict | None], windows: list[slice], width: int) -> dict[str, dict[str, Any]]:
    """The truth of a batch from each row's truth as the generator gives it: frame truth rows
    `windows[j]` of row j, zero-padded to `width` frames; text values as lists."""
    truth: dict[str, dict[str, Any]] = {}
    texts: list[dict[str, dict[str, str]]] = []
    for j, (item_truth, window) in enumerate(zip(truths, windows)):
        texts.append({})
        for category, params in (item_truth or {}).items():
            for parameter, value in params.items():
                if isinstance(value, str):
                    texts[-1].setdefault(category, {})[parameter] = value
                    continue
                column = truth.setdefault(category, {})
                if parameter not in column:
                    column[parameter] = np.zeros((len(truths), width, *value.shape[1:]), np.float32)
                rows = value[window]
                column[parameter][j, :len(rows)] = rows
    for category, params in _text_lists(texts).items():
        truth.setdefault(category, {}).update(params)
    return truth


def _padded(shape: tuple[int, ...], dtype, lengths: np.ndarray) -> np.ndarray:
    """An uninitialised batch whose padding (past each row's length) is already zero; the
    rows themselves are written once, by the reader."""
    out = np.empty(shape, dtype)
    for j, n in enumerate(lengths):
        out[j, n:] = 0
    return out


class StoreSource:
    """Rows out of a store's shards, addressed by the index columns."""

    def __init__(self, store: FeatureStore | str | os.PathLike):
        self.store = store if isinstance(store, FeatureStore) else open_features(store)
        index = self.store.index
        self.index = index
        self.rows = np.asarray(index.rows, np.int64)
        self.shard = np.asarray(index.shard)
        self.first_row = np.asarray(index.first_row, np.int64)
        self.count = len(self.rows)
        self.frame_shape = tuple(self.store.frame_shape)
        self.dtype = np.dtype(self.store.dtype)
        self.truth_widths = self.store.truth_widths

    def __reduce__(self):
        # The store pickles by its URL and reopens its index in the receiving process; the
        # columns are taken from there, not sent a second time.
        return (StoreSource, (self.store,))

    def lengths(self) -> np.ndarray:
        return self.rows

    def epoch_draws(self, seed: int, epoch: int) -> None:
        return None

    def batch(self, items: np.ndarray, crop_frames: int | None, draws: np.ndarray | None) -> Batch:
        full = self.rows[items]
        if crop_frames is None:
            starts, lengths = np.zeros(len(items), np.int64), full
            width = int(lengths.max(initial=0))
        else:
            starts = crop_starts(full, crop_frames, draws[items])
            lengths, width = np.minimum(full, crop_frames), crop_frames
        features = _padded((len(items), width, *self.frame_shape), self.dtype, lengths)
        truth: dict[str, dict[str, Any]] = {}
        for category, params in self.truth_widths.items():
            for parameter, w in params.items():
                truth.setdefault(category, {})[parameter] = _padded(
                    (len(items), width, self.frame_shape[0], w), np.float32, lengths)
        for j, i in enumerate(items):
            shard, first, n = int(self.shard[i]), int(self.first_row[i] + starts[j]), int(lengths[j])
            self.store.read_rows(shard, first, first + n, out=features[j, :n])
            for category, params in self.truth_widths.items():
                for parameter in params:
                    self.store.read_truth_rows(shard, category, parameter, first, first + n,
                                               out=truth[category][parameter][j, :n])
        texts = [self.index.text_truth(int(i)) for i in items]
        for category, params in _text_lists(texts).items():
            truth.setdefault(category, {}).update(params)
        return Batch(features, lengths, truth, [self.index.key(int(i)) for i in items], starts)


class AudioSource:
    """Items of `extract_features` inputs, each read, resampled and turned into features
    when its batch is made, by the corpus job's `compute_item`: bit for bit what a store
    made with the same settings holds. One feature generator per thread."""

    def __init__(self, inputs, feature_mode: str, sample_rate: int, resample_mode: str,
                 truth_parameters: dict | None):
        items = collect_items(inputs).items
        if truth_parameters is None:
            truth_parameters = truth_parameters_from(items)
        self.settings = checked_settings(feature_mode, sample_rate, resample_mode, truth_parameters, "float32")
        self.count = len(items)
        # Columns of text, not a Python object per item (they also pickle in one piece).
        self.sources = Strings.of(item.source for item in items)
        self.keys = Strings.of(item.key for item in items)
        # Truth (with the folder its paths start from and the manifest line) as JSON text, when
        # any item has it.
        self.truths = (Strings.of(json.dumps([item.truth, item.truth_dir, item.origin]) for item in items)
                       if any(item.truth for item in items) else None)
        generator = rs.FeatureGenerator(feature_mode, generator_widths(self.settings.truth_parameters))
        self.frame_shape = (generator.stride, generator.feature_parameters)
        self.dtype = np.dtype(np.float32)
        self._lengths: np.ndarray | None = None
        self._local = threading.local()

    def __getstate__(self) -> dict:
        return {k: v for k, v in self.__dict__.items() if k != "_local"}

    def __setstate__(self, state: dict) -> None:
        self.__dict__.update(state, _local=threading.local())

    def item(self, i: int) -> Item:
        truth, truth_dir, origin = json.loads(self.truths[i]) if self.truths is not None else (None, "", "")
        return Item(self.sources[i], self.keys[i], truth, truth_dir, origin)

    def generator(self) -> rs.FeatureGenerator:
        """This thread's generator (a generator serves one thread at a time)."""
        if not hasattr(self._local, "generator"):
            self._local.generator = rs.FeatureGenerator(self.settings.feature_mode,
                                                          generator_widths(self.settings.truth_parameters))
        return self._local.generator

    def lengths(self) -> np.ndarray:
        """Frames per item from the files' headers (one pass, on first need): exact where the
        header's sample count is (PCM, and the resampler's count follows from it); items whose
        header cannot be read count as empty, and their read reports them."""
        if self._lengths is None:
            samples = np.zeros(self.count, np.int64)
            rates = np.full(self.count, self.settings.sample_rate, np.int64)
            for i in range(self.count):
                try:
                    info = rs.get_audio_info(self.sources[i])
                except (RuntimeError, ValueError, OSError):
                    continue
                samples[i], rates[i] = info.num_samples, info.sample_rate
            counts = resampled_samples(samples, rates, self.settings.sample_rate)
            frame_truth = bool(frame_truth_widths(self.settings.truth_parameters))
            self._lengths = np.where(counts > 0, frames_for_samples(counts, self.generator(), frame_truth), 0)
        return self._lengths

    def epoch_draws(self, seed: int, epoch: int) -> None:
        return None

    def prepare(self, i: int, draws: np.ndarray | None) -> Computed | Failure:
        """The features and truth of item i (the slow part, run on any thread)."""
        item = self.item(i)
        done = compute_item(self.generator(), self.settings, item)
        if isinstance(done, Record):
            return Failure(item.source, item.key, done.error)
        return done

    def assemble(self, items: np.ndarray, prepared: list[Computed | Failure], crop_frames: int | None,
                 draws: np.ndarray | None) -> Batch:
        computed = [c for c in prepared if not isinstance(c, Failure)]
        kept = [int(i) for i, c in zip(items, prepared) if not isinstance(c, Failure)]
        full = np.array([len(c.features) for c in computed], np.int64)
        if crop_frames is None:
            starts, lengths = np.zeros(len(kept), np.int64), full
            width = int(lengths.max(initial=0))
        else:
            starts = crop_starts(full, crop_frames, draws[np.asarray(kept, np.int64)])
            lengths, width = np.minimum(full, crop_frames), crop_frames
        features = _padded((len(kept), width, *self.frame_shape), self.dtype, lengths)
        windows = [slice(int(start), int(start + n)) for start, n in zip(starts, lengths)]
        for j, c in enumerate(computed):
            features[j, :lengths[j]] = c.features[windows[j]]
        truth = stacked_truth([c.truth for c in computed], windows, width)
        failures = [c for c in prepared if isinstance(c, Failure)]
        return Batch(features, lengths, truth, [self.keys[i] for i in kept], starts, failures=failures)
