"""The feature store: a Zarr v3 group whose root attributes fix the settings. Items live in
shards, many items each, written by one task and committed by their last write; one index
table lists every committed item, so that opening a store never reads the shards.

    zarr.json                          root group: the settings (attributes)
    shards/{name}/zarr.json            a shard's group; its attribute "items" (the record of its
                                       items, one list per field) is written last: the commit
    shards/{name}/features             (rows, stride, feature_parameters), uncompressed
    shards/{name}/truth/{cat}/{param}  frame truth over the same rows, float32
    index/                             the committed items, one array per field (see index.py)
    failures/                          the last run's failures (source, key, error)

Arrays are written from metadata documents that Zarr itself produces: a few key writes per
shard instead of Zarr's per-node bookkeeping. Uncompressed, a shard's rows lie one after the
other in a single object (row r at byte r * row_bytes), so an item is one byte range: local
reads map it, remote reads fetch that range."""

from __future__ import annotations

import asyncio
import functools
import json
import os
import shutil
import socket
import threading
import time
from dataclasses import asdict, dataclass
from typing import Any

import numpy as np
import zarr
import zarr.storage
from zarr.codecs import BytesCodec, ShardingCodec, ZstdCodec
from zarr.core.buffer import default_buffer_prototype
from zarr.core.sync import sync

from .. import __version__, rs
from .inputs import UsageError

LAYOUT = 2  # the version of the layout above, in the root attributes
SHARD_BYTES = 64 << 20  # a shard is committed once its features reach this size...
SHARD_ITEMS = 1000  # ...or it holds this many items
INNER_CHUNK_BYTES = 1 << 20  # Zarr reads a shard's features in pieces of about this size
DTYPES = ("float32", "float16")
LOCK = "writer.lock"

RESAMPLE_MODES = tuple(str(getattr(rs.ResampleMode, m)) for m in ("SoxrVhq", "SoxrHq", "SoxrMq", "SoxrLq"))


@dataclass(frozen=True)
class Settings:
    """What every item of a store is made with; a store made with other settings is refused."""

    feature_mode: str
    sample_rate: int
    resample_mode: str
    truth_parameters: dict[str, dict[str, Any]] | None
    dtype: str = "float32"

    def root_attributes(self, key_root: str) -> dict[str, Any]:
        generator = rs.FeatureGenerator(self.feature_mode)
        return {**asdict(self), "key_root": key_root, "feature_parameters": generator.feature_parameters,
                "stride": generator.stride, "layout": LAYOUT, "dazeruzaz_version": __version__}

    def differences(self, attrs: dict[str, Any]) -> list[str]:
        return [f"{name}={attrs.get(name)!r} (now {value!r})" for name, value in asdict(self).items()
                if attrs.get(name) != value]


def resolve(store: str | os.PathLike) -> str:
    """A URL as given; a local path made absolute, so that workers started elsewhere find it."""
    text = os.fspath(store)
    return text if "://" in text else os.path.abspath(text)


def is_local(url: str) -> bool:
    return "://" not in url


# ---- keys --------------------------------------------------------------------------------------

class Keys:
    """Whole objects and byte ranges of a store by key. A local store is plain files, written
    under a temporary name and renamed (a reader never sees half an object); other stores go
    through Zarr's store interface, several keys at once."""

    def __init__(self, url: str):
        self.url = url
        self.folder = url if is_local(url) else None
        self._store = None

    @property
    def store(self):
        if self._store is None:
            try:
                self._store = zarr.storage.FsspecStore.from_url(self.url, read_only=False)
            except (ImportError, ValueError, OSError) as exc:  # an unknown protocol, a missing backend
                raise UsageError(f"cannot open the store {self.url}: {exc}") from None
        return self._store

    def _path(self, key: str) -> str:
        return os.path.join(self.folder, key)

    def get(self, key: str) -> bytes | None:
        if self.folder is not None:
            try:
                with open(self._path(key), "rb") as f:
                    return f.read()
            except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
                return None
        found = sync(self.store.get(key, default_buffer_prototype()))
        return None if found is None else found.to_bytes()

    def get_many(self, keys: list[str]) -> list[bytes | None]:
        if self.folder is not None:
            return [self.get(key) for key in keys]

        async def fetch():
            found = await asyncio.gather(*(self.store.get(k, default_buffer_prototype()) for k in keys))
            return [None if f is None else f.to_bytes() for f in found]
        return sync(fetch())

    def get_range(self, key: str, start: int, stop: int) -> bytes:
        from zarr.abc.store import RangeByteRequest

        found = sync(self.store.get(key, default_buffer_prototype(), byte_range=RangeByteRequest(start, stop)))
        if found is None:
            raise FileNotFoundError(f"{self.url}: {key} is missing")
        return found.to_bytes()

    def set_many(self, entries: dict[str, Any]) -> None:
        """Objects by key; an object is bytes or a list of buffers that follow one another."""
        pieces = lambda data: data if isinstance(data, list) else [data]
        if self.folder is not None:
            for key in sorted({os.path.dirname(k) for k in entries}, reverse=True):
                os.makedirs(self._path(key), exist_ok=True)  # the deepest first makes the rest
            for key, data in entries.items():
                temporary = f"{self._path(key)}.{os.getpid()}.{threading.get_ident()}.partial"
                with open(temporary, "wb") as f:
                    for piece in pieces(data):
                        f.write(piece)
                os.replace(temporary, self._path(key))
            return
        buffer = default_buffer_prototype().buffer.from_bytes

        async def put():
            await asyncio.gather(*(self.store.set(k, buffer(b"".join(pieces(v)))) for k, v in entries.items()))
        sync(put())

    def set(self, key: str, data: bytes) -> None:
        self.set_many({key: data})

    def list_dir(self, prefix: str) -> list[str]:
        if self.folder is not None:
            try:
                return sorted(os.listdir(self._path(prefix)))
            except (FileNotFoundError, NotADirectoryError):
                return []

        async def names():
            return [name async for name in self.store.list_dir(prefix)]
        self.store.fs.invalidate_cache()  # listings cached by an earlier look miss what was written since
        return sorted(sync(names()))

    def delete_dir(self, prefix: str) -> None:
        if self.folder is not None:
            path = self._path(prefix)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
            return
        sync(self.store.delete_dir(prefix))


# ---- metadata documents -------------------------------------------------------------------------

def _document(node) -> dict[str, Any]:
    return json.loads(node.metadata.to_buffer_dict(default_buffer_prototype())["zarr.json"].to_bytes())


@functools.cache
def _group_template() -> str:
    return json.dumps(_document(zarr.open_group(zarr.storage.MemoryStore(), mode="w")))


def group_document(attributes: dict[str, Any]) -> bytes:
    return json.dumps({**json.loads(_group_template()), "attributes": attributes}).encode()


@functools.cache
def _array_template(dtype: str, ndim: int, kind: str) -> str:
    """The document Zarr writes for an array of one chunk: `rows` (sharded, uncompressed: the
    shard's rows), or `table` (zstd-compressed: the index columns)."""
    group = zarr.open_group(zarr.storage.MemoryStore(), mode="w")
    shape = (2,) * ndim
    if kind == "rows":
        array = group.create_array("a", shape=shape, chunks=shape, dtype=dtype, fill_value=0,
                                   serializer=ShardingCodec(chunk_shape=(1,) * ndim, codecs=[BytesCodec()],
                                                            index_codecs=[BytesCodec()]),
                                   compressors=None, chunk_key_encoding={"name": "default", "separator": "."})
    else:
        array = group.create_array("a", shape=shape, chunks=shape, dtype=dtype, fill_value=0,
                                   compressors=ZstdCodec(level=1),
                                   chunk_key_encoding={"name": "default", "separator": "."})
    doc = _document(array)
    expected = ({"name": "sharding_indexed", "configuration": {
        "chunk_shape": [1] * ndim, "codecs": [{"name": "bytes", "configuration": {"endian": "little"}}],
        "index_codecs": [{"name": "bytes", "configuration": {"endian": "little"}}], "index_location": "end"}}
        if kind == "rows" else None)
    # The writers below encode exactly this; a Zarr that describes it otherwise would be misread.
    if (doc["chunk_key_encoding"] != {"name": "default", "configuration": {"separator": "."}}
            or (expected is not None and doc["codecs"] != [expected])):
        raise RuntimeError(f"this Zarr describes arrays differently than the store writer expects: {doc}")
    return json.dumps(doc)


def chunk_key(path: str, ndim: int) -> str:
    return f"{path}/c" + ".0" * ndim


def inner_rows(row_bytes: int) -> int:
    return max(1, INNER_CHUNK_BYTES // max(1, row_bytes))


def rows_array(path: str, parts: list[np.ndarray]) -> dict[str, Any]:
    """Document and the one shard object of an array of rows, the `parts` one after another:
    inner chunks of whole rows in order, uncompressed (the last padded with zeros), then their
    (offset, size) table. The object is a list of buffers, written without joining them."""
    shape, dtype = parts[0].shape[1:], np.dtype(parts[0].dtype).newbyteorder("<")
    rows = sum(len(p) for p in parts)
    row_bytes = dtype.itemsize * int(np.prod(shape, dtype=np.int64))
    inner = inner_rows(row_bytes)
    count = -(-rows // inner)
    doc = json.loads(_array_template(dtype.name, len(shape) + 1, "rows"))
    doc["shape"] = [rows, *shape]
    doc["chunk_grid"]["configuration"]["chunk_shape"] = [max(inner, count * inner), *shape]
    doc["codecs"][0]["configuration"]["chunk_shape"] = [inner, *shape]
    entries: dict[str, Any] = {f"{path}/zarr.json": json.dumps(doc).encode()}
    if rows and row_bytes:
        table = np.empty((count, 2), "<u8")
        table[:, 0] = np.arange(count, dtype=np.uint64) * (inner * row_bytes)
        table[:, 1] = inner * row_bytes
        body = [memoryview(np.ascontiguousarray(p, dtype)).cast("B") for p in parts if len(p)]
        entries[chunk_key(path, len(shape) + 1)] = [*body, bytes((count * inner - rows) * row_bytes), table.tobytes()]
    return entries


def table_array(path: str, data: np.ndarray) -> dict[str, bytes]:
    """Document and the one zstd-compressed chunk of an index column."""
    from numcodecs import Zstd

    doc = json.loads(_array_template(data.dtype.name, 1, "table"))
    doc["shape"] = [int(data.size)]
    doc["chunk_grid"]["configuration"]["chunk_shape"] = [max(1, int(data.size))]
    entries = {f"{path}/zarr.json": json.dumps(doc).encode()}
    if data.size:
        entries[chunk_key(path, 1)] = Zstd(level=1).encode(np.ascontiguousarray(data, data.dtype.newbyteorder("<")))
    return entries


def read_table_array(keys: Keys, path: str, dtype: str, size: int) -> np.ndarray:
    from numcodecs import Zstd

    if size == 0:
        return np.zeros(0, dtype)
    raw = keys.get(chunk_key(path, 1))
    if raw is None:
        raise FileNotFoundError(f"{keys.url}: {path} is missing")
    return np.frombuffer(Zstd().decode(raw), "<" + np.dtype(dtype).str[1:]).astype(dtype, copy=False)


def read_document(keys: Keys, path: str) -> dict[str, Any] | None:
    """The zarr.json of the node at `path`; None when missing or unreadable (cut short)."""
    raw = keys.get(f"{path}/zarr.json".lstrip("/"))
    return parse_document(raw)


def parse_document(raw: bytes | None) -> dict[str, Any] | None:
    try:
        doc = json.loads(raw) if raw is not None else None
    except ValueError:
        return None
    return doc if isinstance(doc, dict) else None


# ---- the root -----------------------------------------------------------------------------------

def root_attributes(keys: Keys, earlier_layout: bool = False) -> dict[str, Any] | None:
    """The settings of the store at `keys`: None when there is no store; UsageError for what
    is not a feature store of this layout (of any layout, with `earlier_layout`: one that is
    about to be rewritten)."""
    try:
        raw = keys.get("zarr.json")
    except (ImportError, ValueError, OSError) as exc:
        raise UsageError(f"cannot open the store {keys.url}: {exc}") from None
    if raw is None:
        return None
    doc = parse_document(raw)
    if doc is None or doc.get("node_type") != "group":
        raise UsageError(f"{keys.url} holds a Zarr {doc.get('node_type') if doc else 'node'}, not a feature store")
    attrs = doc.get("attributes", {})
    if "feature_mode" not in attrs:
        raise UsageError(f"{keys.url} holds a Zarr group that is not a dazeruzaz feature store")
    if attrs.get("layout") != LAYOUT and not earlier_layout:
        raise UsageError(f"{keys.url} is a feature store of an earlier layout (one group per file); "
                         "rewrite it with --no-resume (resume=False)")
    return attrs


def check(keys: Keys, settings: Settings, resume: bool, key_root: str | None) -> dict[str, Any] | None:
    """The attributes of the store to resume, or None when it must be (re)created. Refuses a
    store made with other settings (unless not resuming), a key root other than its own, and
    anything that is not a feature store, which is never deleted."""
    attrs = root_attributes(keys, earlier_layout=not resume)
    if attrs is None:
        if keys.folder is not None and os.path.isfile(keys.folder):
            raise UsageError(f"{keys.url} is a file, not a feature store")
        # A lock alone is what a run stopped before creating the store leaves behind.
        if keys.folder is not None and os.path.isdir(keys.folder) and set(os.listdir(keys.folder)) - {LOCK}:
            raise UsageError(f"{keys.url} is a folder with files in it but no feature store")
        return None
    if not resume:
        return None
    if differences := settings.differences(attrs):
        raise UsageError(f"{keys.url} was made with other settings: {', '.join(differences)}; "
                         "rewrite it with --no-resume (resume=False) or choose another store")
    if key_root is not None and key_root != attrs["key_root"]:
        raise UsageError(f"{keys.url} has the key root {attrs['key_root']}, fixed when it was made, not "
                         f"{key_root}; rewrite it with --no-resume (resume=False) to change it")
    return attrs


def create(keys: Keys, settings: Settings, key_root: str) -> None:
    """An empty store with the settings as root attributes, replacing the feature store that
    `check` found there (the writer's lock stays)."""
    if keys.folder is not None:
        if os.path.isdir(keys.folder):
            for name in os.listdir(keys.folder):
                if name != LOCK:
                    keys.delete_dir(name)  # Zarr would remove a store file by file, far slower
    else:
        for name in ("shards", "index", "failures"):
            keys.delete_dir(name)
    keys.set_many({"shards/zarr.json": group_document({})})
    keys.set("zarr.json", group_document(settings.root_attributes(key_root)))


# ---- one writer at a time -----------------------------------------------------------------------

class WriterLock:
    """A local store is written by one run at a time: the lock file names the host and process
    of the run that holds it; a lock whose process is gone (on this host) is taken over. Other
    stores have no lock (object stores cannot create a key exclusively everywhere)."""

    def __init__(self, keys: Keys):
        self.path = None if keys.folder is None else os.path.join(keys.folder, LOCK)
        self.url = keys.url

    def __enter__(self) -> "WriterLock":
        if self.path is None:
            return self
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        me = json.dumps({"host": socket.gethostname(), "pid": os.getpid(), "since": time.time()}).encode()
        for _ in range(2):
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            except FileExistsError:
                self._refuse_or_take_over()
                continue
            with os.fdopen(fd, "wb") as f:
                f.write(me)
            return self
        raise UsageError(f"{self.url} is being locked by another run at the same moment; try again")

    def _refuse_or_take_over(self) -> None:
        try:
            with open(self.path, "rb") as f:
                holder = json.loads(f.read() or b"{}")
        except (OSError, ValueError):
            holder = {}
        host, pid = holder.get("host"), holder.get("pid")
        if host == socket.gethostname() and isinstance(pid, int) and not _alive(pid):
            os.remove(self.path)  # its run is gone: the store is free
            return
        since = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(holder.get("since", 0)))
        raise UsageError(f"{self.url} is being written by another run (process {pid} on {host}, since "
                         f"{since}); wait for it to end, or remove {self.path} if that run is gone")

    def __exit__(self, *exc) -> None:
        if self.path is not None:
            try:
                os.remove(self.path)
            except FileNotFoundError:
                pass


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True
