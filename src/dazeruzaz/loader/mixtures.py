"""Speech and noise mixed on the fly at a drawn SNR: the examples of models that clean up
speech, and the features of the mixture and of its clean parts.

Every random choice of an example (crop offsets, noise file, SNR, level) is drawn per epoch
for all speech items at once and looked up by item number, so an example depends on
(seed, epoch, item) alone: not on its batch, rank, thread or DataLoader worker."""

from __future__ import annotations

import threading
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import NamedTuple

import numpy as np

from .. import rs
from ..corpus.extract import Failure, check_truth, checked_settings
from ..corpus.index import Strings
from ..corpus.inputs import Item, collect_items, load_truth, truth_parameters_from
from ..corpus.segments import generator_widths
from .plan import MIX_STREAM, crop_starts, rng
from .sources import _padded, frames_for_samples, stacked_truth

# Decoded, resampled noise files kept in memory: noise corpora are reused by every example,
# and a long noise file would otherwise be read and resampled whole for a few seconds of it.
NOISE_CACHE_BYTES = 256 << 20


@dataclass
class MixtureBatch:
    """Features of B mixtures (B, T, stride, P), zero-padded past `lengths` frames, and
    `target`, the features of their clean speech parts (`noise`: of the noise parts, when
    asked for). Per example: `samples` (true length in samples: shorter speech is not padded
    in the audio), `snr_db` (the drawn SNR; NaN for silent speech, which gets no SNR scaling
    and has `silent` set), `gain` (the factor applied to the speech: the drawn level, lowered
    where the mixture would clip), `noise_gain` (the factor applied to the noise: its SNR
    scale times `gain`), and the keys and sample offsets of the speech and noise
    crops (noise reads on from its offset and wraps round to its start when shorter).
    With truth, speech crops start on a hop edge and `truth` holds the speech item's own
    frame truth over the crop (segments move with it) and its text truth."""

    features: np.ndarray
    target: np.ndarray
    noise: np.ndarray | None
    lengths: np.ndarray
    samples: np.ndarray
    snr_db: np.ndarray
    gain: np.ndarray
    noise_gain: np.ndarray
    silent: np.ndarray
    speech_keys: list[str]
    speech_offsets: np.ndarray
    noise_keys: list[str]
    noise_offsets: np.ndarray
    # The speech's truth over its crop: category -> parameter -> frame truth (B, T, stride,
    # width), zero-padded like the features, or a list of text values.
    truth: dict = field(default_factory=dict)
    epoch: int = 0
    number: int = 0
    failures: list[Failure] = field(default_factory=list)

    def __len__(self) -> int:
        return len(self.speech_keys)


class Example(NamedTuple):
    """One mixture and its parts (float32, mixture == speech + noise exactly), and what it
    was made from."""

    mixture: np.ndarray
    speech: np.ndarray
    noise: np.ndarray
    speech_key: str
    speech_offset: int
    noise_key: str
    noise_offset: int
    snr_db: float
    gain: float
    noise_gain: float
    silent: bool
    truth_in: dict | None = None  # the speech's truth over the crop, as the generator takes it


class Draws(NamedTuple):
    """One epoch's random choices, one entry per speech item."""

    speech: np.ndarray  # uniform [0, 1): crop offset
    noise_file: np.ndarray  # int64: index of the noise file
    noise: np.ndarray  # uniform [0, 1): noise offset
    snr_db: np.ndarray
    gain_db: np.ndarray


def _values(name: str, given) -> tuple[str, np.ndarray]:
    """("range", [low, high]) for a (low, high) tuple, ("list", values) for a list."""
    if isinstance(given, tuple):
        if len(given) != 2 or not all(np.isfinite(np.asarray(given, np.float64))) or given[0] > given[1]:
            raise ValueError(f"{name} must be a (low, high) range of finite dB values or a list, not {given!r}")
        return "range", np.asarray(given, np.float64)
    values = np.asarray(list(given), np.float64)
    if not values.size or not np.all(np.isfinite(values)):
        raise ValueError(f"{name} must be a (low, high) range or a non-empty list of finite dB values, not {given!r}")
    return "list", values


def _draw(generator: np.random.Generator, choice: tuple[str, np.ndarray], count: int) -> np.ndarray:
    kind, values = choice
    if kind == "range":
        return generator.uniform(values[0], values[1], count)
    return values[generator.integers(len(values), size=count)]


def mix(speech: np.ndarray, noise: np.ndarray, snr_db: float, gain_db: float
        ) -> tuple[np.ndarray, np.ndarray, np.ndarray, float, float, bool]:
    """(mixture, speech part, noise part, gain, noise gain, silent) of two crops of equal
    length: the noise scaled so that the energy ratio of the parts is snr_db, both parts by
    the level gain_db, and both lowered together until no mixture sample exceeds 1.0 in
    magnitude. ValueError for samples that are not finite (no level can be found for them).
    Scales are found in float64 and applied once to each part, rounding to float32 last:
    speech part = float32(speech * gain), noise part = float32(noise * noise gain), both
    products in float64."""
    s = speech.astype(np.float64)
    n = noise.astype(np.float64)
    # einsum: BLAS dot products wake a thread pool, costlier than the sum itself here.
    speech_energy, noise_energy = float(np.einsum("i,i->", s, s)), float(np.einsum("i,i->", n, n))
    silent = speech_energy == 0.0
    scale = 1.0 if silent or noise_energy == 0.0 else np.sqrt(speech_energy / (noise_energy * 10.0 ** (snr_db / 10.0)))
    gain = 10.0 ** (gain_db / 20.0)
    while True:
        speech_part = (s * gain).astype(np.float32)
        noise_part = (n * (scale * gain)).astype(np.float32)
        mixture = speech_part + noise_part
        peak = float(np.max(np.abs(mixture), initial=0.0))
        if not np.isfinite(peak):
            raise ValueError("the speech or the noise holds samples that are not finite")
        if peak <= 1.0:
            return mixture, speech_part, noise_part, gain, scale * gain, silent
        # float32 rounding can leave the peak a hair above 1 after the exact division.
        gain = gain / peak * (1.0 - 2.0 ** -20)


class _Column:
    """Sources and keys of some audio inputs, as string columns; the items that have truth
    are kept whole."""

    def __init__(self, inputs):
        items = collect_items(inputs).items
        self.sources = Strings.of(item.source for item in items)
        self.keys = Strings.of(item.key for item in items)
        self.with_truth: dict[int, Item] = {i: item for i, item in enumerate(items) if item.truth}

    def __len__(self) -> int:
        return len(self.keys)


class MixtureSource:
    def __init__(self, speech, noise, feature_mode: str, sample_rate: int, resample_mode: str, *, snr_db,
                 crop_seconds: float, gain_db, noise_features: bool, truth_parameters: dict | None = None):
        self.speech = _Column(speech)
        if truth_parameters is None and self.speech.with_truth:
            truth_parameters = truth_parameters_from(list(self.speech.with_truth.values()))
        self.settings = checked_settings(feature_mode, sample_rate, resample_mode, truth_parameters, "float32")
        self.noise = _Column(noise)
        self.count = len(self.speech)
        if not (np.isfinite(crop_seconds) and crop_seconds > 0):
            raise ValueError(f"crop_seconds must be a positive number of seconds, not {crop_seconds!r}")
        self.crop_samples = max(1, round(crop_seconds * self.settings.sample_rate))
        self.snr_db = _values("snr_db", snr_db)
        self.gain_db = None if gain_db is None else _values("gain_db", gain_db)
        self.noise_features = bool(noise_features)
        generator = rs.FeatureGenerator(feature_mode)
        self.frame_shape = (generator.stride, generator.feature_parameters)
        self.frames = int(frames_for_samples(self.crop_samples, generator))
        self.hop = generator.ftransform_overlap
        self._cache_setup()

    def _cache_setup(self) -> None:
        self._lock = threading.Lock()
        self._cache: OrderedDict[int, np.ndarray] = OrderedDict()
        self._cached_bytes = 0
        self._bad_noise: dict[int, str] = {}

    def __getstate__(self) -> dict:
        return {k: v for k, v in self.__dict__.items() if k not in ("_lock", "_cache", "_cached_bytes", "_bad_noise")}

    def __setstate__(self, state: dict) -> None:
        self.__dict__.update(state)
        self._cache_setup()

    def lengths(self) -> np.ndarray:
        raise ValueError("mixtures are cut into crops of a fixed length and batched by batch_size")

    def epoch_draws(self, seed: int, epoch: int) -> Draws:
        generator = rng(seed, epoch, MIX_STREAM)
        n = self.count
        return Draws(generator.random(n), generator.integers(len(self.noise), size=n), generator.random(n),
                     _draw(generator, self.snr_db, n),
                     _draw(generator, self.gain_db, n) if self.gain_db is not None else np.zeros(n))

    def _read(self, path: str) -> np.ndarray:
        return rs.read_audio(path, self.settings.sample_rate, self.settings.resample_mode)

    def _noise_audio(self, k: int) -> np.ndarray | None:
        """Noise file k, resampled (from the cache when there); None when it cannot be read."""
        with self._lock:
            if k in self._cache:
                self._cache.move_to_end(k)
                return self._cache[k]
            if k in self._bad_noise:
                return None
        try:
            audio = self._read(self.noise.sources[k])
            if not audio.size:
                raise ValueError("no samples")
        except (ValueError, RuntimeError, OSError) as exc:
            with self._lock:
                self._bad_noise[k] = str(exc)
            return None
        with self._lock:
            if audio.nbytes <= NOISE_CACHE_BYTES and k not in self._cache:
                self._cache[k] = audio
                self._cached_bytes += audio.nbytes
                while self._cached_bytes > NOISE_CACHE_BYTES:
                    self._cached_bytes -= self._cache.popitem(last=False)[1].nbytes
        return audio

    def example(self, i: int, draws: Draws, passed_over: list[Failure] | None = None) -> Example | Failure:
        """The example of speech item i. A noise file that cannot be read is passed over for
        the next one (in file order), so the choice stays a function of the files alone; it
        is added to `passed_over`."""
        key = self.speech.keys[i]
        try:
            speech = self._read(self.speech.sources[i])
        except (ValueError, RuntimeError, OSError) as exc:
            return Failure(self.speech.sources[i], key, f"read: {exc}")
        offset = int(crop_starts(len(speech), self.crop_samples, draws.speech[i]))
        truth_in = None
        if self.settings.truth_parameters:
            offset -= offset % self.hop  # the item's truth rows then cover the crop's frames
            try:
                truth_in = self._crop_truth(i, speech.size, offset, min(self.crop_samples, speech.size - offset))
            except ValueError as exc:
                return Failure(self.speech.sources[i], key, f"truth: {exc}")
        speech = speech[offset:offset + self.crop_samples]
        for k in (int(draws.noise_file[i]) + j for j in range(len(self.noise))):
            noise = self._noise_audio(k % len(self.noise))
            if noise is not None:
                break
            if passed_over is not None:
                k %= len(self.noise)
                passed_over.append(Failure(self.noise.sources[k], self.noise.keys[k], f"read: {self._bad_noise[k]}"))
        else:
            return Failure(self.speech.sources[i], key, "noise: no noise file could be read")
        k %= len(self.noise)
        noise_offset = int(crop_starts(len(noise), len(speech), draws.noise[i])) if len(noise) >= len(speech) \
            else min(int(draws.noise[i] * len(noise)), len(noise) - 1)
        noise = np.take(noise, np.arange(noise_offset, noise_offset + len(speech)), mode="wrap")
        snr = float(draws.snr_db[i])
        try:
            mixture, speech_part, noise_part, gain, noise_gain, silent = mix(speech, noise, snr, float(draws.gain_db[i]))
        except ValueError as exc:
            return Failure(self.speech.sources[i], key, f"mix: {exc}")
        return Example(mixture, speech_part, noise_part, key, offset, self.noise.keys[k], noise_offset,
                       float("nan") if silent else snr, gain, noise_gain, silent, truth_in)

    def _crop_truth(self, i: int, samples: int, offset: int, length: int) -> dict:
        """Speech item i's truth for the crop [offset, offset + length) of its `samples`
        samples: its frame truth made for the whole item (so segments keep their frame rule),
        the rows of the crop's frames taken; text values as they are."""
        item = self.speech.with_truth.get(i)
        config = self.settings.truth_parameters
        whole = load_truth(item, config, samples, self.settings.sample_rate, self.hop) if item else None
        check_truth(whole, config, -(-samples // self.hop), self.hop, samples)
        first, rows = offset // self.hop, -(-length // self.hop)
        return {category: {name: value if isinstance(value, str) else value[first:first + rows]
                           for name, value in params.items()} for category, params in whole.items()}

    def features(self, audio: np.ndarray) -> np.ndarray:
        return rs.get_feature_from_audio(audio, self.settings.feature_mode)

    def prepare(self, i: int, draws: Draws) -> tuple[Example | Failure, tuple[np.ndarray, ...], list[Failure]]:
        """The example of speech item i and its features (mixture, speech, and noise when
        asked for): the slow part, run on any thread. Noise files passed over come last."""
        passed_over: list[Failure] = []
        made = self.example(i, draws, passed_over)
        if isinstance(made, Failure):
            return made, (), passed_over
        parts = (made.mixture, made.speech) + ((made.noise,) if self.noise_features else ())
        try:
            features = tuple(self.features(part) for part in parts)
            if made.truth_in is not None:  # the truth as the generator splits it into features
                generator = rs.FeatureGenerator(self.settings.feature_mode,
                                                generator_widths(self.settings.truth_parameters))
                made = made._replace(truth_in=generator.execute_all(made.speech, made.truth_in)[1])
            return made, features, passed_over
        except ValueError as exc:  # speech too short for one feature
            return Failure(self.speech.sources[i], made.speech_key, f"features: {exc}"), (), passed_over

    def assemble(self, items: np.ndarray, prepared: list, crop_frames: None, draws: Draws) -> MixtureBatch:
        examples = [(e, f) for e, f, _ in prepared if not isinstance(e, Failure)]
        failures = [f for e, _, passed_over in prepared for f in passed_over + ([e] if isinstance(e, Failure) else [])]
        lengths = np.array([len(f[0]) for _, f in examples], np.int64)
        shape = (len(examples), self.frames, *self.frame_shape)

        def padded(part: int) -> np.ndarray:
            out = _padded(shape, np.float32, lengths)
            for j, (_, f) in enumerate(examples):
                out[j, :len(f[part])] = f[part]
            return out

        column = lambda name, dtype: np.array([getattr(e, name) for e, _ in examples], dtype)
        truth = stacked_truth([e.truth_in for e, _ in examples], [slice(None)] * len(examples), self.frames)
        return MixtureBatch(padded(0), padded(1), padded(2) if self.noise_features else None, lengths,
                            np.array([len(e.mixture) for e, _ in examples], np.int64), column("snr_db", np.float64),
                            column("gain", np.float64), column("noise_gain", np.float64), column("silent", bool),
                            [e.speech_key for e, _ in examples], column("speech_offset", np.int64),
                            [e.noise_key for e, _ in examples], column("noise_offset", np.int64),
                            truth, failures=failures)
