"""From the user's inputs (audio files, folders, manifests) to the list of items of a run:
the source file, its key in the store and its truth, checked before any work starts."""

from __future__ import annotations

import json
import os
from collections import Counter
from typing import Any, Iterable, NamedTuple

import numpy as np

from .. import rs
from .segments import inline_segments, is_segment_file, label_names, located_to_frames, read_segments

MANIFEST_SUFFIX = ".jsonl"


class UsageError(ValueError):
    """A request that cannot run as given (bad mode, clashing keys, a store made with other
    settings...): raised before any file is processed."""


class Item(NamedTuple):
    source: str  # absolute path of the audio file
    key: str  # group path in the store, "/"-separated
    # category -> parameter -> text value, or frame truth: the path of a .npy, .csv, .tsv or
    # .rttm file, or a list of segments [start, end, label]; None: no truth
    truth: dict[str, dict[str, str | list]] | None = None
    truth_dir: str = ""  # the folder relative truth paths start from (the manifest's)
    origin: str = ""  # "manifest:line" of the item, which messages about inline segments name


class _Entry(NamedTuple):
    source: str
    key: str | None  # given by a manifest, else derived from the common folder
    truth: dict[str, dict[str, str | list]] | None
    truth_dir: str
    origin: str = ""


# Containers FFmpeg decodes that the list of formats does not name; the readers take any of
# them, so folder scans do too.
MORE_AUDIO_EXTENSIONS = ("opus", "webm", "oga", "mka", "aifc", "au", "w64", "wma", "amr", "ac3", "wv", "spx")


def audio_extensions() -> frozenset[str]:
    return frozenset(ext.lower() for ext in (*rs.get_supported_formats(), *MORE_AUDIO_EXTENSIONS))


def _folder_files(folder: str, extensions: frozenset[str], skip: str, passed: Counter) -> Iterable[str]:
    """Audio files below `folder` in sorted order; hidden files and folders (".DS_Store",
    AppleDouble "._x.wav" twins, ".git") are not corpus content and are passed over, and so
    is the folder `skip` (the store, when it lies inside an input folder). `passed` counts
    the files passed over by reason."""
    for dirpath, dirnames, filenames in os.walk(folder):
        passed["hidden folders"] += sum(d.startswith(".") for d in dirnames)
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and os.path.join(dirpath, d) != skip)
        for name in sorted(filenames):
            if name.startswith("."):
                passed["hidden files"] += 1
                continue
            stem, dot, extension = name.rpartition(".")
            extension = extension.lower() if dot else ""
            if extension not in extensions:
                passed[f"not audio (.{extension})" if extension else "not audio (no extension)"] += 1
            else:
                yield dirpath + os.sep + name  # os.walk gives normalised folders


def _manifest_truth(value: Any, where: str) -> dict[str, dict[str, str | list]] | None:
    if value is None:
        return None
    if not isinstance(value, dict) or not all(isinstance(p, dict) for p in value.values()):
        raise UsageError(f"{where}: \"truth\" must map categories to objects of parameters")
    for category, params in value.items():
        for name, text in params.items():
            if not isinstance(text, (str, list)):
                raise UsageError(f"{where}: truth {category}:{name} must be a string (a text value, or the path "
                                 "of a .npy, .csv, .tsv or .rttm file of frame truth) or a list of segments "
                                 "[start, end, label]")
    return value


def _manifest_entries(path: str) -> Iterable[_Entry]:
    base = os.path.dirname(os.path.abspath(path))
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            where = f"{path}:{number}"
            try:
                record = json.loads(line)
            except json.JSONDecodeError as exc:
                raise UsageError(f"{where}: not JSON ({exc.msg})") from None
            if not isinstance(record, dict) or not isinstance(record.get("path"), str):
                raise UsageError(f"{where}: each line must be a JSON object with a \"path\" string")
            key = record.get("key")
            if key is not None and not isinstance(key, str):
                raise UsageError(f"{where}: \"key\" must be a string")
            yield _Entry(os.path.normpath(os.path.join(base, record["path"])), key,
                         _manifest_truth(record.get("truth"), where), base, where)


def _entries(inputs: Iterable[str], skip: str, passed: Counter) -> tuple[list[_Entry], list[str]]:
    """Every entry of the inputs, and the folders whose common ancestor anchors derived keys."""
    extensions = audio_extensions()
    entries: list[_Entry] = []
    anchors: list[str] = []
    for given in inputs:
        path = os.path.abspath(os.fspath(given))
        if os.path.isdir(path):
            anchors.append(path)
            entries += (_Entry(f, None, None, "") for f in _folder_files(path, extensions, skip, passed))
        elif not os.path.exists(path):
            raise UsageError(f"input not found: {given}")
        elif path.lower().endswith(MANIFEST_SUFFIX):
            found = list(_manifest_entries(path))
            entries += found
            anchors += (os.path.dirname(e.source) for e in found if e.key is None)
        else:
            anchors.append(os.path.dirname(path))
            entries.append(_Entry(os.path.normpath(path), None, None, ""))
    return entries, anchors


def check_key(key: str) -> None:
    """Keys become group paths: relative, "/"-separated, no empty, "." or ".." parts, and no
    part that Zarr reserves for itself."""
    parts = key.split("/")
    for part in parts:
        if part in ("", ".", "..") or part.startswith("__") or part == "zarr.json" or "\\" in part or "\0" in part:
            raise UsageError(f"invalid key {key!r}: keys are relative /-separated paths "
                             "without empty, '.', '..', '__*' or 'zarr.json' parts")


def _check_clashes(items: list[Item]) -> None:
    """Two sources under one key would overwrite each other; a key inside another item's
    group would nest one item in another."""
    owner: dict[str, str] = {}
    for item in items:
        if item.key in owner:
            raise UsageError(f"key clash: {item.source} and {owner[item.key]} both have the key {item.key!r}")
        owner[item.key] = item.source
    for item in items:
        parts = item.key.split("/")
        for i in range(1, len(parts)):
            prefix = "/".join(parts[:i])
            if prefix in owner:
                raise UsageError(f"key clash: {item.key!r} ({item.source}) lies inside the item "
                                 f"{prefix!r} ({owner[prefix]})")


class Collected(NamedTuple):
    items: list[Item]
    key_root: str  # the folder derived keys are relative to
    passed_over: Counter  # files that folder scans passed over, by reason


def collect_items(inputs: Iterable[str] | str, skip: str = "", key_root: str | None = None) -> Collected:
    """The items of a run, sorted by key. Keys not given by a manifest are the path relative
    to `key_root` (by default the common folder of all inputs), with the extension kept.
    `skip`: an absolute folder path that folder searches leave out."""
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    passed: Counter = Counter()
    entries, anchors = _entries(inputs, skip, passed)
    if not entries:
        raise UsageError("no audio files found in the inputs "
                         f"(searched for: {', '.join(sorted(audio_extensions()))})")
    root = key_root if key_root is not None else (os.path.commonpath(anchors) if anchors else "")
    items = []
    for e in entries:
        key = e.key if e.key is not None else _derived_key(e.source, root)
        check_key(key)
        items.append(Item(e.source, key, e.truth, e.truth_dir, e.origin))
    items.sort(key=lambda item: item.key)
    _check_clashes(items)
    return Collected(items, root, passed)


def _derived_key(source: str, root: str) -> str:
    """The path of `source` below `root`, "/"-separated; both are normalised absolute paths,
    so a prefix test decides (a hundred thousand files a second cannot afford relpath)."""
    prefix = root if root.endswith(os.sep) else root + os.sep
    if not root or not source.startswith(prefix):
        raise UsageError(f"{source} lies outside the key root {root or '(none: keys came from manifests)'}; "
                         "give a common --key-root (key_root=) when the store is made, or rewrite the store "
                         "(--no-resume)")
    return source[len(prefix):].replace(os.sep, "/")


def truth_parameters_from(items: list[Item]) -> dict[str, dict[str, int | None]] | None:
    """The truth configuration implied by the first item that has truth: a .npy value is
    frame truth as wide as the file's second axis, segments (a list, or a .csv, .tsv or .rttm
    file) are frame truth of width 1 that any segment fills (label columns need the truth
    parameters), any other value is text."""
    first = next((item for item in items if item.truth), None)
    if first is None:
        return None
    config: dict[str, dict[str, int | None]] = {}
    for category, params in first.truth.items():
        config[category] = {}
        for name, value in params.items():
            if isinstance(value, list) or is_segment_file(value):
                config[category][name] = 1
                continue
            if not value.endswith(".npy"):
                config[category][name] = None
                continue
            try:
                shape = np.load(os.path.join(first.truth_dir, value), mmap_mode="r").shape
            except (OSError, ValueError) as exc:
                raise UsageError(f"cannot take the truth configuration from {first.source}: "
                                 f"{category}:{name}: {exc}") from None
            if len(shape) != 2:
                raise UsageError(f"cannot take the truth configuration from {first.source}: "
                                 f"{category}:{name} holds shape {shape}, not (frames, width)")
            config[category][name] = int(shape[1])
    return config


def _npy_truth(path: str) -> np.ndarray:
    array = np.load(path, allow_pickle=False)
    if array.ndim != 2 or not (np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)
                               or array.dtype == np.bool_):
        raise ValueError(f"{path} holds {array.dtype} {array.shape}, not a real (frames, width) array")
    return np.ascontiguousarray(array, dtype=np.float32)


def _truth_value(item: Item, value: str | list, entry: Any, num_samples: int, sample_rate: int,
                 hop: int) -> np.ndarray | str:
    """One parameter's value for the generator, per its entry `entry` in the configuration:
    None (text), a width, or a list of label names."""
    listed_at = f"{item.origin}: " if item.origin else ""
    if entry is None:
        if isinstance(value, list):
            raise ValueError(f"{listed_at}segments are frame truth, but the truth parameters make this "
                             "parameter text (None) or leave it out")
        return value
    if isinstance(value, list):
        located = inline_segments(value, listed_at)
    elif is_segment_file(value):
        file_id = os.path.splitext(os.path.basename(item.source))[0]
        located = read_segments(os.path.join(item.truth_dir, value), file_id)
    elif value.endswith(".npy"):
        return _npy_truth(os.path.join(item.truth_dir, value))
    else:  # text where frame truth is configured: the generator's message names it
        return value
    return located_to_frames(located, num_samples, sample_rate, hop, label_names(entry))


def load_truth(item: Item, config: dict[str, dict[str, Any]] | None, num_samples: int, sample_rate: int,
               hop: int) -> dict[str, dict[str, np.ndarray | str]]:
    """The `truth_in` of the feature generator for audio of `num_samples` samples at
    `sample_rate` (after resampling) and a mode of hop `hop` samples. Frame-truth parameters
    (a width or a list of label names in the configuration) are read from their .npy file or
    made from segments by the frame rule of `segments_to_frames`; text values pass as they
    are. Bad segments raise ValueError naming the parameter, the file (or the manifest) and
    line, and the reason; mismatches of a .npy file with the configuration are left to the
    generator, whose messages name them."""
    out: dict[str, dict[str, np.ndarray | str]] = {}
    for category, params in item.truth.items():
        entries = (config or {}).get(category) or {}
        out[category] = {}
        for name, value in params.items():
            try:
                out[category][name] = _truth_value(item, value, entries.get(name), num_samples, sample_rate, hop)
            except ValueError as exc:
                raise ValueError(f"{category}:{name}: {exc}") from None
    return out
