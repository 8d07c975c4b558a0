"""The feature store: a Zarr v3 group whose root attributes fix the settings and which holds
one group per input file, listed as complete only once everything of it is written."""

from __future__ import annotations

import asyncio
import functools
import json
import os
import shutil
import threading
from dataclasses import asdict, dataclass
from typing import Any, NamedTuple

import numpy as np
import zarr
import zarr.errors
import zarr.storage
from zarr.core.buffer import default_buffer_prototype
from zarr.core.sync import sync

from .. import __version__, rs
from .inputs import UsageError

# Uncompressed bytes per chunk of a feature array: large enough that a long recording is a
# few dozen chunks, small enough that reading a slice of it stays cheap.
CHUNK_BYTES = 1 << 20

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
    """An empty store with the settings as root attributes (replacing the feature store that
    `check` found there)."""
    if "://" not in url and os.path.isdir(url):
        shutil.rmtree(url)  # Zarr would remove a local store file by file, a hundred times slower
    zarr.open_group(url, mode="w", attributes=settings.root_attributes())


def open_root(url: str, mode: str = "r+") -> zarr.Group:
    return zarr.open_group(url, mode=mode)


async def _metadata(root: zarr.Group, path: str) -> dict[str, Any] | None:
    """The zarr.json document of the node at `path` below the root; None when it is missing
    or unreadable (cut short by a stopped run)."""
    raw = await root.store.get(f"{root.path}/{path}/zarr.json".lstrip("/"), default_buffer_prototype())
    try:
        meta = json.loads(raw.to_bytes()) if raw is not None else None
    except ValueError:
        return None
    return meta if isinstance(meta, dict) else None


def _is_complete_item(meta: dict[str, Any] | None) -> bool:
    return (meta is not None and meta.get("node_type") == "group"
            and meta.get("attributes", {}).get("complete") is True)


def complete_among(root: zarr.Group, keys: list[str]) -> set[str]:
    """The keys whose item is complete: its last write (the attributes with `complete`)
    happened. Missing, half-written or unreadable groups are not complete. One pass through
    Zarr's event loop for all the keys."""
    async def read_all() -> list[dict[str, Any] | None]:
        return await asyncio.gather(*(_metadata(root, key) for key in keys))

    return {key for key, meta in zip(keys, sync(read_all())) if _is_complete_item(meta)}


def chunks_of(data: np.ndarray) -> tuple[int, ...]:
    """Chunks of whole rows (features), as few as keep each near CHUNK_BYTES, and equal in
    size so that the padded last chunk wastes less than one row per chunk."""
    count = max(1, -(-data.nbytes // CHUNK_BYTES))
    return (max(1, -(-data.shape[0] // count)), *(max(1, n) for n in data.shape[1:]))


def _document(node) -> dict[str, Any]:
    return json.loads(node.metadata.to_buffer_dict(default_buffer_prototype())["zarr.json"].to_bytes())


@functools.cache
def _templates() -> tuple[dict[str, Any], dict[str, Any]]:
    """The metadata documents of an empty group and of an uncompressed float32 array, as
    Zarr itself writes them; items are written from these (shape and chunk shape filled in),
    which costs a few key writes instead of Zarr's several milliseconds of bookkeeping per
    node."""
    group = zarr.open_group(zarr.storage.MemoryStore(), mode="w")
    # Chunk keys c.i.j.k keep an item's chunks in one folder (c/i/j/k would add three).
    array = group.create_array("a", shape=(1,), chunks=(1,), dtype=np.float32, compressors=None, fill_value=0.0,
                               chunk_key_encoding={"name": "default", "separator": "."})
    array_doc = _document(array)
    # The chunk writer below encodes exactly this: raw little-endian chunks under c.i.j.k.
    if (array_doc["codecs"] != [{"name": "bytes", "configuration": {"endian": "little"}}]
            or array_doc["chunk_key_encoding"] != {"name": "default", "configuration": {"separator": "."}}):
        raise RuntimeError(f"this Zarr writes arrays differently than the item writer expects: {array_doc}")
    return _document(group), array_doc


def _group_entry(path: str, attributes: dict[str, Any]) -> tuple[str, bytes]:
    return f"{path}/zarr.json", json.dumps({**_templates()[0], "attributes": attributes}).encode()


def _array_entries(path: str, data: np.ndarray) -> dict[str, bytes | memoryview]:
    """Metadata document and chunks of a float32 array: whole-width chunks of rows, the last
    one padded with the fill value as the format stores edge chunks."""
    chunks = chunks_of(data)
    doc = {**_templates()[1], "shape": list(data.shape),
           "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": list(chunks)}}}
    entries = {f"{path}/zarr.json": json.dumps(doc).encode()}
    if data.size:
        rows = chunks[0]
        tail = ".0" * (data.ndim - 1)
        for index, start in enumerate(range(0, data.shape[0], rows)):
            block = np.ascontiguousarray(data[start:start + rows], "<f4")
            if len(block) < rows:
                block = np.concatenate([block, np.zeros((rows - len(block), *data.shape[1:]), "<f4")])
            entries[f"{path}/c.{index}{tail}"] = memoryview(block).cast("B")
    return entries


class _ItemWrite(NamedTuple):
    """The keys of one item: the old item to remove, folder groups that may be missing, the
    arrays, and the group's own document (with `complete`), which goes last."""

    path: str
    parents: list[tuple[str, bytes]]
    entries: dict[str, bytes | memoryview]
    last: tuple[str, bytes]


def _item_write(root: zarr.Group, key: str, features: np.ndarray,
                truth: dict[str, dict[str, np.ndarray | str]] | None, attrs: dict[str, Any],
                parents_made: set[str]) -> _ItemWrite:
    path = f"{root.path}/{key}".strip("/")
    entries = _array_entries(f"{path}/features", features)
    texts: dict[str, dict[str, str]] = {}
    for category, params in (truth or {}).items():
        for name, value in params.items():
            if isinstance(value, str):
                texts.setdefault(category, {})[name] = value
            else:
                entries.update([_group_entry(f"{path}/truth", {}), _group_entry(f"{path}/truth/{category}", {})])
                entries.update(_array_entries(f"{path}/truth/{category}/{name}", value))
    parents = ["/".join(path.split("/")[:i]) for i in range(1, path.count("/") + 1)]
    last = _group_entry(path, {**attrs, **({"truth": texts} if texts else {}), "complete": True})
    return _ItemWrite(path, [_group_entry(p, {}) for p in parents if p not in parents_made], entries, last)


def _write_file(path: str, data: bytes | memoryview, exclusive: bool = False) -> None:
    """Written under a temporary name and renamed: a reader never sees half a document."""
    if exclusive and os.path.exists(path):
        return
    temporary = f"{path}.{os.getpid()}.{threading.get_ident()}.partial"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def _write_local(folder: str, write: _ItemWrite) -> None:
    shutil.rmtree(os.path.join(folder, write.path), ignore_errors=True)  # an earlier, stopped attempt
    for key in sorted({os.path.dirname(k) for k in write.entries}, reverse=True):
        os.makedirs(os.path.join(folder, key), exist_ok=True)  # the deepest first makes the rest
    for key, data in write.parents:
        _write_file(os.path.join(folder, key), data, exclusive=True)
    for key, data in write.entries.items():
        _write_file(os.path.join(folder, key), data)
    _write_file(os.path.join(folder, write.last[0]), write.last[1])


async def _write_store(store, write: _ItemWrite) -> None:
    buffer = default_buffer_prototype().buffer.from_bytes
    await store.delete_dir(write.path)  # an earlier, stopped attempt
    await asyncio.gather(*(store.set_if_not_exists(k, buffer(v)) for k, v in write.parents),
                         *(store.set(k, buffer(v)) for k, v in write.entries.items()))
    await store.set(write.last[0], buffer(write.last[1]))


def write_item(root: zarr.Group, key: str, features: np.ndarray,
               truth: dict[str, dict[str, np.ndarray | str]] | None, attrs: dict[str, Any],
               parents_made: set[str]) -> None:
    """Replace whatever is at `key` (an item left incomplete by an earlier run) with the new
    arrays, then write the group's attributes with `complete: true` as the very last step.
    `parents_made`: folder groups this caller already wrote, which need no second write.

    A local store is written with plain file operations in this thread: handing each key
    to Zarr's event-loop thread cost more than the writes themselves (about 2 ms an item on
    a busy machine). Other stores go through Zarr's store interface."""
    write = _item_write(root, key, features, truth, attrs, parents_made)
    if isinstance(root.store, zarr.storage.LocalStore):
        _write_local(str(root.store.root), write)
    else:
        sync(_write_store(root.store, write))
    parents_made.update(k.rsplit("/", 1)[0] for k, _ in write.parents)


LISTING_SLICE = 4096  # metadata documents read concurrently while listing a store


def complete_keys(root: zarr.Group) -> list[str]:
    """Keys of the complete items of a store, sorted. Searched level by level with the
    metadata documents read concurrently, not one node object at a time: a store may hold
    millions of items. Groups without `complete` are folders (or items still being written)
    and are searched further; arrays and unreadable nodes are passed over."""
    async def children(path: str) -> list[str]:
        prefix = f"{root.path}/{path}".strip("/")
        return [f"{path}/{name}".lstrip("/") async for name in root.store.list_dir(prefix) if name != "zarr.json"]

    async def walk() -> list[str]:
        keys: list[str] = []
        level = [""]
        while level:
            paths = [p for found in await asyncio.gather(*(children(p) for p in level)) for p in found]
            level = []
            for start in range(0, len(paths), LISTING_SLICE):
                part = paths[start:start + LISTING_SLICE]
                for path, meta in zip(part, await asyncio.gather(*(_metadata(root, p) for p in part))):
                    if _is_complete_item(meta):
                        keys.append(path)
                    elif meta is not None and meta.get("node_type") == "group":
                        level.append(path)
        return sorted(keys)

    return sync(walk())


def record_failures(url: str, failures: list[dict[str, str]]) -> None:
    open_root(url).attrs.update({"failed": failures})
