"""The feature store: a Zarr v3 group whose root attributes fix the settings and which holds
one group per input file, listed as complete only once everything of it is written."""

from __future__ import annotations

import os
from dataclasses import asdict, dataclass
from typing import Any, Iterator

import numpy as np
import zarr
import zarr.errors
from zarr.codecs import BloscCodec

from .. import __version__, rs
from .inputs import UsageError

# Uncompressed bytes per chunk of a feature array: large enough that a long recording is a
# few dozen chunks, small enough that reading a slice of it stays cheap.
CHUNK_BYTES = 1 << 20
# Chosen by bench/corpus.py (speed against size on features of several modes).
COMPRESSORS = (BloscCodec(cname="lz4", clevel=5, shuffle="shuffle"),)

RESAMPLE_MODES = tuple(str(getattr(rs.ResampleMode, m)) for m in ("SoxrVhq", "SoxrHq", "SoxrMq", "SoxrLq"))


@dataclass(frozen=True)
class Settings:
    """What every item of a store is made with; a store made with other settings is refused."""

    feature_mode: str
    sample_rate: int
    resample_mode: str
    truth_parameters: dict[str, dict[str, int | None]] | None

    def root_attributes(self) -> dict[str, Any]:
        generator = rs.FeatureGenerator(self.feature_mode)
        return {**asdict(self), "feature_parameters": generator.feature_parameters,
                "stride": generator.stride, "dazeruzaz_version": __version__}

    def differences(self, attrs: dict[str, Any]) -> list[str]:
        return [f"{name}={attrs.get(name)!r} (now {value!r})" for name, value in asdict(self).items()
                if attrs.get(name) != value]


def resolve(store: str | os.PathLike) -> str:
    """A URL as given; a local path made absolute, so that workers started elsewhere find it."""
    text = os.fspath(store)
    return text if "://" in text else os.path.abspath(text)


def _existing_root(url: str) -> zarr.Group | None:
    try:
        return zarr.open_group(url, mode="r")
    except (FileNotFoundError, zarr.errors.NodeTypeValidationError, zarr.errors.ContainsArrayError) as exc:
        if isinstance(exc, FileNotFoundError):
            return None
        raise UsageError(f"{url} holds a Zarr array, not a feature store") from None


def prepare(url: str, settings: Settings, resume: bool) -> None:
    """Check an existing store against the settings, or (re)create it. Never deletes
    anything that is not a feature store."""
    root = _existing_root(url)
    if root is not None:
        attrs = root.attrs.asdict()
        if "feature_mode" not in attrs:
            raise UsageError(f"{url} holds a Zarr group that is not a dazeruzaz feature store")
        if resume:
            if differences := settings.differences(attrs):
                raise UsageError(f"{url} was made with other settings: {', '.join(differences)}; "
                                 "rewrite it with --no-resume (resume=False) or choose another store")
            return
    elif "://" not in url and os.path.isdir(url) and os.listdir(url):
        raise UsageError(f"{url} is a folder with files in it but no feature store")
    zarr.open_group(url, mode="w", attributes=settings.root_attributes())


def open_root(url: str, mode: str = "r+") -> zarr.Group:
    return zarr.open_group(url, mode=mode)


def is_complete(root: zarr.Group, key: str) -> bool:
    """True only for an item whose last write (the attributes with `complete`) happened; a
    missing, half-written or unreadable group is not complete."""
    try:
        node = root[key]
    except (KeyError, FileNotFoundError, ValueError):
        return False
    return isinstance(node, zarr.Group) and node.attrs.get("complete") is True


def _write_array(group: zarr.Group, name: str, data: np.ndarray) -> None:
    row_bytes = max(1, data[:1].nbytes) if data.shape[0] else 1
    chunks = (max(1, min(data.shape[0], CHUNK_BYTES // row_bytes)), *(max(1, n) for n in data.shape[1:]))
    array = group.create_array(name, shape=data.shape, dtype=np.float32, chunks=chunks,
                               compressors=COMPRESSORS, fill_value=0.0)
    array[...] = data


def write_item(root: zarr.Group, key: str, features: np.ndarray,
               truth: dict[str, dict[str, np.ndarray | str]] | None, attrs: dict[str, Any]) -> None:
    """Replace whatever is at `key` (an item left incomplete by an earlier run) with the new
    arrays, then write the attributes with `complete: true` as the very last step."""
    group = root.create_group(key, overwrite=True)
    _write_array(group, "features", features)
    texts: dict[str, dict[str, str]] = {}
    for category, params in (truth or {}).items():
        for name, value in params.items():
            if isinstance(value, str):
                texts.setdefault(category, {})[name] = value
            else:
                _write_array(group.require_group("truth").require_group(category), name, value)
    group.attrs.update({**attrs, **({"truth": texts} if texts else {}), "complete": True})


def complete_keys(group: zarr.Group, prefix: str = "") -> Iterator[str]:
    """Keys of the complete items below `group`, depth first in name order. Groups without
    `complete` are folders (or items still being written) and are searched further."""
    for name, node in sorted(group.members(), key=lambda member: member[0]):
        if not isinstance(node, zarr.Group):
            continue
        key = f"{prefix}{name}"
        if node.attrs.get("complete") is True:
            yield key
        else:
            yield from complete_keys(node, key + "/")


def record_failures(url: str, failures: list[dict[str, str]]) -> None:
    open_root(url).attrs.update({"failed": failures})
