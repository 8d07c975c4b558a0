"""The feature store: a Zarr v3 group whose root attributes fix the settings and which holds
one group per input file, listed as complete only once everything of it is written."""

from __future__ import annotations

import asyncio
import json
import os
from dataclasses import asdict, dataclass
from typing import Any, Iterator

import numpy as np
import zarr
import zarr.errors
import zarr.api.asynchronous as zarr_async
from zarr.core.buffer import default_buffer_prototype
from zarr.core.sync import sync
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
    except FileNotFoundError:
        return None
    except (zarr.errors.NodeTypeValidationError, zarr.errors.ContainsArrayError):
        raise UsageError(f"{url} holds a Zarr array, not a feature store") from None
    except (ImportError, ValueError, OSError) as exc:  # an unknown protocol, a missing fsspec backend
        raise UsageError(f"cannot open the store {url}: {exc}") from None


def check(url: str, settings: Settings, resume: bool) -> bool:
    """Whether the store must be (re)created: False for a store to resume. Refuses a store
    made with other settings (unless not resuming) and anything that is not a feature store,
    which is never deleted."""
    root = _existing_root(url)
    if root is not None:
        attrs = root.attrs.asdict()
        if "feature_mode" not in attrs:
            raise UsageError(f"{url} holds a Zarr group that is not a dazeruzaz feature store")
        if resume:
            if differences := settings.differences(attrs):
                raise UsageError(f"{url} was made with other settings: {', '.join(differences)}; "
                                 "rewrite it with --no-resume (resume=False) or choose another store")
            return False
    elif "://" not in url and os.path.isdir(url) and os.listdir(url):
        raise UsageError(f"{url} is a folder with files in it but no feature store")
    return True


def create(url: str, settings: Settings) -> None:
    """An empty store with the settings as root attributes (replacing one that was there)."""
    zarr.open_group(url, mode="w", attributes=settings.root_attributes())


def open_root(url: str, mode: str = "r+") -> zarr.Group:
    return zarr.open_group(url, mode=mode)


def complete_among(root: zarr.Group, keys: list[str]) -> set[str]:
    """The keys whose item is complete: its last write (the attributes with `complete`)
    happened. Missing, half-written or unreadable groups are not complete. One pass through
    Zarr's event loop for all the keys."""
    async def read(key: str) -> Any:
        return await root.store.get(f"{root.path}/{key}/zarr.json".lstrip("/"), default_buffer_prototype())

    async def read_all() -> list[Any]:
        return await asyncio.gather(*(read(key) for key in keys))

    return {key for key, meta in zip(keys, sync(read_all())) if _complete(meta)}


def _complete(meta) -> bool:
    try:
        return meta is not None and json.loads(meta.to_bytes()).get("attributes", {}).get("complete") is True
    except (ValueError, AttributeError):
        return False


def chunks_of(data: np.ndarray) -> tuple[int, ...]:
    row_bytes = max(1, data[:1].nbytes)
    return (max(1, min(data.shape[0], CHUNK_BYTES // row_bytes)), *(max(1, n) for n in data.shape[1:]))


async def _write_array(group, name: str, data: np.ndarray) -> None:
    array = await group.create_array(name, shape=data.shape, dtype=np.float32, chunks=chunks_of(data),
                                     compressors=COMPRESSORS, fill_value=0.0)
    await array.setitem(..., data)


async def _write_item(root: zarr.Group, key: str, features: np.ndarray,
                      truth: dict[str, dict[str, np.ndarray | str]] | None, attrs: dict[str, Any]) -> None:
    group = await zarr_async.open_group(store=root.store, path=f"{root.path}/{key}".lstrip("/"), mode="w")
    writes = [_write_array(group, "features", features)]
    texts: dict[str, dict[str, str]] = {}
    for category, params in (truth or {}).items():
        for name, value in params.items():
            if isinstance(value, str):
                texts.setdefault(category, {})[name] = value
            else:
                writes.append(_write_array(group, f"truth/{category}/{name}", value))
    await asyncio.gather(*writes)
    await group.update_attributes({**attrs, **({"truth": texts} if texts else {}), "complete": True})


def write_item(root: zarr.Group, key: str, features: np.ndarray,
               truth: dict[str, dict[str, np.ndarray | str]] | None, attrs: dict[str, Any]) -> None:
    """Replace whatever is at `key` (an item left incomplete by an earlier run) with the new
    arrays, then write the attributes with `complete: true` as the very last step. One pass
    through Zarr's event loop per item: its per-call hand-over costs more than small writes."""
    sync(_write_item(root, key, features, truth, attrs))


def _child_names(group: zarr.Group) -> list[str]:
    async def names() -> list[str]:
        return [name async for name in group.store.list_dir(group.path)]
    return sorted(name for name in sync(names()) if name != "zarr.json")


def _open_child(group: zarr.Group, path: str) -> zarr.Group | None:
    try:
        return zarr.open_group(store=group.store, path=path, mode="r")
    except (FileNotFoundError, ValueError, zarr.errors.ContainsArrayError, zarr.errors.NodeTypeValidationError):
        return None  # an array, or an item whose metadata a stopped run left unreadable


def complete_keys(group: zarr.Group, prefix: str = "") -> Iterator[str]:
    """Keys of the complete items below `group`, depth first in name order. Groups without
    `complete` are folders (or items still being written) and are searched further. Each
    child is opened on its own, so that one unreadable item hides only itself."""
    for name in _child_names(group):
        node = _open_child(group, f"{group.path}/{name}".lstrip("/"))
        if node is None:
            continue
        key = f"{prefix}{name}"
        if node.attrs.get("complete") is True:
            yield key
        else:
            yield from complete_keys(node, key + "/")


def record_failures(url: str, failures: list[dict[str, str]]) -> None:
    open_root(url).attrs.update({"failed": failures})
