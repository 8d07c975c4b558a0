"""Features from audio that arrives in chunks of any size."""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

from . import rs
from ._typing import TruthIn, TruthOut, TruthParameters

_F32 = npt.NDArray[np.float32]


class FeatureStream:
    """Model features of a stream of audio chunks of any size, equal to the one-shot result.

    ``process(chunk)`` returns the features that the audio received so far completes;
    ``process(chunk, last=True)`` ends the stream like the one-shot call ends its input. The
    features of all calls of one stream, concatenated, equal
    ``rs.get_feature_from_audio(all_audio, feature_mode)`` exactly, whatever the chunk sizes
    (1-sample and empty chunks included). After ``last=True`` the stream starts over.

    A ``FeatureGenerator`` pads every ``execute_all`` input to whole hops and steps, so feeding
    it arbitrary pieces inserts padding in the middle of the stream. This class keeps back the
    samples that do not yet complete a feature and hands the generator whole multiples of
    ``samples_per_feature`` (hop x decimation x step); only the ``last=True`` call pads.

    Truth (``truth_parameters`` given): frame truth is a stream of its own, one row per hop of
    ``ftransform_overlap`` samples; row j belongs to samples ``j * hop`` to ``(j + 1) * hop``.
    Each call passes ``truth_in`` with the rows that arrived since the last call, as
    ``(rows, width)`` float32 arrays (any number of rows, zero included, not tied to the chunk's
    length), and the text (non-frame) values, which are passed through in that call's result.
    A feature is returned once both its samples and its truth rows have arrived. Over the whole
    stream pass ``ceil(len(all_audio) / hop)`` rows, as ``FeatureGenerator.execute_all`` takes
    them; the results then equal ``FeatureGenerator(feature_mode, truth_parameters)
    .execute_all(all_audio, all_truth)``, and as there, only whole groups of
    ``decimation x step`` frames make features (no padding with truth).
    """

    def __init__(self, feature_mode: str, truth_parameters: TruthParameters | None = None) -> None:
        self._generator = rs.FeatureGenerator(feature_mode, truth_parameters)
        g = self._generator
        self._hop = g.ftransform_overlap
        self._group = g.decimation * g.step
        self._empty_features = np.zeros((0, g.stride, g.feature_parameters), np.float32)
        self._truth = truth_parameters
        # Frame-truth parameters and their widths, in the configuration's order.
        self._widths = {(c, p): w for c, params in (truth_parameters or {}).items()
                        for p, w in params.items() if w is not None}
        self.reset()

    @property
    def generator(self) -> rs.FeatureGenerator:
        """The generator doing the work; its attributes describe the mode."""
        return self._generator

    def reset(self) -> None:
        """Drop the kept samples and rows and start a new stream."""
        self._generator.reset()
        self._audio = np.zeros(0, np.float32)
        self._rows = {key: np.zeros((0, w), np.float32) for key, w in self._widths.items()}
        self._fed = False  # whether the generator has seen audio of this stream

    def process(self, audio: _F32, truth_in: TruthIn | None = None,
                last: bool = False) -> tuple[_F32, TruthOut | None]:
        """Features (N, stride, feature_parameters) float32 completed by this chunk, and truth.

        audio is a 1-D float32 array of any length. truth is None without truth_parameters,
        else the truth dict of the returned features (see the class). With last=True the kept
        samples are padded and processed as the one-shot call would, and the stream starts over.
        Raises TypeError for audio of another dtype or rank, and ValueError for truth that does
        not match truth_parameters and for the errors of the generator (for example 'too few
        frames to produce output' when the whole stream holds no feature).
        """
        if not isinstance(audio, np.ndarray) or audio.dtype != np.float32 or audio.ndim != 1:
            got = f"{audio.dtype} with {audio.ndim} dimensions" if isinstance(audio, np.ndarray) \
                else type(audio).__name__
            raise TypeError(f"argument 'audio' must be a 1-dimensional float32 numpy.ndarray, got {got}")
        texts = self._check_truth(truth_in)
        # A stream fed whole features keeps nothing back, and the chunk is read in place.
        pending = np.concatenate([self._audio, audio]) if len(self._audio) else audio
        rows = {key: np.concatenate([kept, truth_in[key[0]][key[1]]])  # type: ignore[index]
                for key, kept in self._rows.items()}
        count = self._samples_to_feed(len(pending), rows, last)
        frames = len(pending) if last else count // self._hop
        if count == 0 and not (last and not self._fed):
            features, truth = self._empty_features.copy(), self._empty_truth(texts)
        else:
            # Unless the whole stream holds no feature (then the generator's own error is
            # raised), only calls that complete a feature reach the generator.
            fed_truth = None if self._truth is None else self._truth_in(rows, frames if not last else None, texts)
            features, truth = self._generator.execute_all(pending[:count] if not last else pending, fed_truth)
            self._fed = True
        if last:
            self.reset()
        else:
            self._audio = pending[count:].copy()
            self._rows = {key: r[count // self._hop:].copy() for key, r in rows.items()}
        return features, truth

    def _samples_to_feed(self, samples: int, rows: dict[tuple[str, str], _F32], last: bool) -> int:
        """Samples the generator gets now: whole features only, or on the last call all of
        them when they make at least one feature."""
        frames = -(-samples // self._hop) if last else samples // self._hop
        if self._truth is None:
            step = self._generator.step
            usable = -(-frames // step) * step if last else frames
        else:
            usable = min([frames, *(len(r) for r in rows.values())])
        groups = usable // self._group
        if last:
            return samples if groups else 0
        return groups * self._group * self._hop

    def _check_truth(self, truth_in: TruthIn | None) -> dict[tuple[str, str], str]:
        """The text values of this call's truth; frame arrays must be (rows, width) float32."""
        if self._truth is None:
            if truth_in is not None:
                raise ValueError("truth_in given to a FeatureStream made without truth_parameters")
            return {}
        if not isinstance(truth_in, dict):
            raise ValueError("truth_in must be a dictionary on every call of a stream with truth_parameters")
        texts: dict[tuple[str, str], str] = {}
        for category, widths in self._truth.items():
            given = truth_in.get(category)
            if not isinstance(given, dict):
                raise ValueError(f"Missing truth category: {category}")
            for parameter, width in widths.items():
                if parameter not in given:
                    raise ValueError(f"Missing truth parameter: {category}:{parameter}")
                value = given[parameter]
                if width is None and isinstance(value, str):
                    texts[(category, parameter)] = value
                elif width is None:
                    # A stream has no frame count for a width-0 array to match.
                    raise ValueError(f"Parameter {category}.{parameter} has unsupported type")
                elif isinstance(value, str):
                    raise ValueError(f"Expected frame truth for {category}:{parameter} but got non-frame")
                elif not (isinstance(value, np.ndarray) and value.dtype == np.float32 and value.ndim == 2):
                    raise ValueError(f"Parameter {category}.{parameter} has unsupported type")
                elif value.shape[1] != width:
                    raise ValueError(f"Truth parameter {category}:{parameter} has incorrect width: "
                                     f"{value.shape[1]} != {width}")
        for category, given_params in truth_in.items():
            if category not in self._truth:
                raise ValueError(f"Unknown truth category: {category}")
            for parameter in given_params:
                if parameter not in self._truth[category]:
                    raise ValueError(f"Unknown truth parameter in category {category}: {parameter}")
        return texts

    def _truth_in(self, rows: dict[tuple[str, str], _F32], frames: int | None,
                  texts: dict[tuple[str, str], str]) -> TruthIn:
        """The truth_in of one generator call: the first `frames` kept rows (all when None)."""
        truth: TruthIn = {category: {} for category in self._truth or {}}
        for (category, parameter), r in rows.items():
            truth[category][parameter] = r if frames is None else r[:frames]
        for (category, parameter), text in texts.items():
            truth[category][parameter] = text
        return truth

    def _empty_truth(self, texts: dict[tuple[str, str], str]) -> TruthOut | None:
        if self._truth is None:
            return None
        stride = self._generator.stride
        empty = {key: np.zeros((0, stride, w), np.float32) for key, w in self._widths.items()}
        return self._truth_in(empty, None, texts)
