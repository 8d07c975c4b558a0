"""Frame truth from time segments, as labels are kept (voice activity, sound events, speaker
turns): inline lists of [start, end, label], CSV/TSV tables and RTTM files, turned into one
row per hop of the feature mode.

The frame rule, the same for every source: frame t covers the samples [t*hop, (t+1)*hop) of
the audio after resampling, and its value for a label is the fraction of those hop samples
that lie inside a segment with that label. A time of s seconds is the position s*rate, a real
number (not rounded to a sample), computed exactly from the decimal time as written, so a
boundary splits a frame in the exact ratio at any rate and a segment ending on a frame edge
leaves the next frame at exactly 0. Segments of one label are merged first, so overlapping
ones count once and values stay within [0, 1]. Segments are cut at the end of the audio; the
last frame (ceil(samples/hop) frames in all, as many as the feature generator makes) is
padded with silence like the audio, so its value is divided by the whole hop too.
"""

from __future__ import annotations

import csv
import functools
import math
import numbers
import os
from fractions import Fraction
from typing import Any, Iterable, Sequence

import numpy as np

SEGMENT_FILE_SUFFIXES = (".csv", ".tsv", ".rttm")

# A segment before its checks, with the place it came from ("file:line" or "segment i").
Located = tuple[str, Any]


def is_segment_file(value: str) -> bool:
    return value.lower().endswith(SEGMENT_FILE_SUFFIXES)


def label_names(entry: Any) -> list[str] | None:
    """The labels of the columns of a frame-truth parameter given as segments: a list of names
    gives one column per name in its order; a width of 1 is one column that every segment
    fills, whatever its label."""
    if isinstance(entry, list):
        return check_label_list(entry)
    if entry == 1 and not isinstance(entry, bool):
        return None
    raise ValueError(f"segments need the truth parameter to be 1 (any segment counts) "
                     f"or a list of label names, not {entry!r}")


def check_label_list(labels: list) -> list[str]:
    if not labels or not all(isinstance(n, str) for n in labels) or len(set(labels)) != len(labels):
        raise ValueError(f"a list of label names must hold one or more distinct strings, not {labels!r}")
    return labels


def generator_widths(truth_parameters: Any) -> Any:
    """The truth configuration as the feature generator takes it: a list of label names is as
    wide as the list. Widths, None (text) and anything malformed pass as given, for the
    generator's own conversion to judge."""
    if not isinstance(truth_parameters, dict):
        return truth_parameters
    widths: dict[Any, Any] = {}
    for category, params in truth_parameters.items():
        if not isinstance(params, dict):
            widths[category] = params
            continue
        widths[category] = {}
        for name, entry in params.items():
            try:
                widths[category][name] = len(check_label_list(entry)) if isinstance(entry, list) else entry
            except ValueError as exc:
                raise ValueError(f"truth parameter {category}:{name}: {exc}") from None
    return widths


def _time(value: Any, what: str) -> Fraction:
    """A time in seconds as an exact rational: a float counts as the shortest decimal that
    prints it (0.1 is 1/10, not the binary value just above), as it was written."""
    if isinstance(value, str):
        try:
            t = Fraction(value.strip())
        except (ValueError, ZeroDivisionError):
            raise ValueError(f"{what} {value!r} is not a number") from None
    elif isinstance(value, numbers.Rational) and not isinstance(value, bool):
        t = Fraction(value)
    elif isinstance(value, numbers.Real) and not isinstance(value, bool) and math.isfinite(value):
        t = Fraction(repr(float(value)))
    else:
        raise ValueError(f"{what} {value!r} is not a number")
    if t < 0:
        raise ValueError(f"{what} {value} is negative")
    return t


def _checked(segment: Any, labels: Sequence[str] | None) -> tuple[Fraction, Fraction, int]:
    """Start and end (exact seconds) and the column of one segment, or the reason it is bad."""
    if isinstance(segment, (str, bytes)) or not isinstance(segment, Sequence) or len(segment) != 3:
        raise ValueError(f"expected [start, end, label], not {segment!r}")
    start, end, label = segment
    start, end = _time(start, "start"), _time(end, "end")
    if end <= start:
        raise ValueError(f"end {float(end)} is not after start {float(start)}")
    if not isinstance(label, str):
        raise ValueError(f"label {label!r} is not a string")
    if labels is None:
        return start, end, 0
    if label not in labels:
        raise ValueError(f"unknown label {label!r} (the labels are {', '.join(labels)})")
    return start, end, labels.index(label)


def _merged(spans: list[tuple[Fraction, Fraction]]) -> Iterable[tuple[Fraction, Fraction]]:
    """The union of the spans, as disjoint spans in order."""
    spans = sorted(spans)
    i = 0
    while i < len(spans):
        a, b = spans[i]
        i += 1
        while i < len(spans) and spans[i][0] <= b:
            b = max(b, spans[i][1])
            i += 1
        yield a, b


def _cover(column: np.ndarray, spans: list[tuple[Fraction, Fraction]], hop: int) -> None:
    """Writes the covered fraction of every frame: 1 inside a span, the exact share at its
    boundary frames (summed as rationals where two spans share a frame)."""
    partial: dict[int, Fraction] = {}
    for a, b in _merged(spans):
        first, last = math.floor(a / hop), math.ceil(b / hop) - 1
        if first == last:
            partial[first] = partial.get(first, 0) + b - a
            continue
        partial[first] = partial.get(first, 0) + (first + 1) * hop - a
        column[first + 1:last] = 1.0
        partial[last] = partial.get(last, 0) + b - last * hop
    for t, covered in partial.items():
        column[t] = float(covered / hop)


def located_to_frames(located: Iterable[Located], num_samples: int, sample_rate: int, hop: int,
                      labels: Sequence[str] | None) -> np.ndarray:
    """Frame truth (ceil(num_samples / hop), width) float32 of segments that carry their
    place; a bad segment raises ValueError naming its place and the reason."""
    num_samples, sample_rate, hop = int(num_samples), int(sample_rate), int(hop)
    labels = list(labels) if labels is not None else None
    spans: list[list[tuple[Fraction, Fraction]]] = [[] for _ in range(len(labels) if labels is not None else 1)]
    end_of_audio = Fraction(num_samples)
    for where, segment in located:
        try:
            start, end, column = _checked(segment, labels)
        except ValueError as exc:
            raise ValueError(f"{where}: {exc}") from None
        a, b = start * sample_rate, min(end * sample_rate, end_of_audio)
        if a < b:
            spans[column].append((a, b))
    frames = np.zeros((-(-num_samples // hop), len(spans)), np.float32)
    for column, found in enumerate(spans):
        _cover(frames[:, column], found, hop)
    return frames


def inline_segments(segments: Any, where: str) -> list[Located]:
    if not isinstance(segments, (list, tuple)):
        raise ValueError(f"{where}expected a list of segments [start, end, label], not {segments!r}")
    return [(f"{where}segment {i}", segment) for i, segment in enumerate(segments)]


def segments_to_frames(segments: Iterable[Sequence[Any]], num_samples: int, sample_rate: int, hop: int,
                       labels: Sequence[str] | None = None) -> np.ndarray:
    """Frame truth from time segments (start and end in seconds, label), float32 of shape
    (ceil(num_samples / hop), width): one column per name of `labels` in its order, or, with
    `labels` None, one column that every segment fills. Frame t covers the samples
    [t*hop, (t+1)*hop) of audio at `sample_rate` with `num_samples` samples (after resampling);
    its value is the fraction of them inside a segment of the column's label. Raises
    ValueError naming the segment (by index) and the reason: end not after start, a negative
    or non-numeric time, a label not in `labels`."""
    return located_to_frames(inline_segments(list(segments), ""), num_samples, sample_rate, hop, labels)


def _is_number(text: str) -> bool:
    try:
        Fraction(text.strip())
    except (ValueError, ZeroDivisionError):
        return False
    return True


def _table(path: str, delimiter: str) -> list[Located]:
    """Rows of start, end, label; the first row may be a header (its start is not a number)."""
    located: list[Located] = []
    with open(path, encoding="utf-8-sig", newline="") as f:
        rows = csv.reader(f, delimiter=delimiter)
        first = True
        for row in rows:
            if not any(field.strip() for field in row):
                continue
            if first and not _is_number(row[0]):
                first = False
                continue
            first = False
            where = f"{path}:{rows.line_num}"
            if len(row) != 3:
                raise ValueError(f"{where}: expected 3 columns (start, end, label), found {len(row)}")
            located.append((where, (row[0], row[1], row[2].strip())))
    return located


@functools.lru_cache(maxsize=8)
def _rttm_turns(path: str, modified: int, size: int) -> dict[str, list[tuple[str, list[str]]]]:
    """The SPEAKER lines of an RTTM file by file id, as fields with their place; kept for the
    next items, since one RTTM file often labels a whole corpus (`modified` and `size` tell a
    changed file). Other line types (SPKR-INFO, LEXEME...) and ";;" comments are passed over;
    the lines of each file id are checked only when that file's truth is made."""
    turns: dict[str, list[tuple[str, list[str]]]] = {}
    with open(path, encoding="utf-8-sig") as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            if fields and fields[0] == "SPEAKER":
                turns.setdefault(fields[1] if len(fields) > 1 else "", []).append((f"{path}:{number}", fields))
    return turns


def _rttm(path: str, file_id: str) -> list[Located]:
    """The speaker turns of `file_id` as segments labelled with the speaker name. A shared
    file without a line for `file_id` is a fault (a file id that does not match the audio
    file's name), an RTTM file with no SPEAKER line at all is a recording without speech."""
    stat = os.stat(path)
    turns = _rttm_turns(path, stat.st_mtime_ns, stat.st_size)
    if turns and file_id not in turns:
        raise ValueError(f"{path}: no SPEAKER line has the file id {file_id!r} "
                         "(the audio file's name without its extension)")
    located: list[Located] = []
    for where, fields in turns.get(file_id, []):
        if len(fields) < 8:
            raise ValueError(f"{where}: expected the fields SPEAKER file channel onset duration ortho stype "
                             f"name, found {len(fields)}")
        try:
            onset, duration = _time(fields[3], "onset"), _time(fields[4], "duration")
        except ValueError as exc:
            raise ValueError(f"{where}: {exc}") from None
        located.append((where, (onset, onset + duration, fields[7])))
    return located


def read_segments(path: str, file_id: str) -> list[Located]:
    """The segments of a .csv (comma), .tsv (tab) or .rttm file, each with its "file:line";
    `file_id` picks an RTTM file's lines. An unreadable file raises ValueError naming it."""
    suffix = os.path.splitext(path)[1].lower()
    try:
        if suffix == ".rttm":
            return _rttm(path, file_id)
        return _table(path, "\t" if suffix == ".tsv" else ",")
    except OSError as exc:
        raise ValueError(f"{path}: cannot read it ({exc.strerror or exc})") from None
    except UnicodeDecodeError:
        raise ValueError(f"{path}: not UTF-8 text") from None
    except csv.Error as exc:
        raise ValueError(f"{path}: {exc}") from None
