"""`open_features`: a feature store as a read-only mapping from key to item, for training code.
Opening reads the index only; an item's rows are read when sliced, as one byte range of its
shard (a memory map of a local store, one ranged request to an object store)."""

from __future__ import annotations

import os
import threading
from collections.abc import Mapping
from typing import Any, Iterator

import numpy as np

from . import index as index_io
from .inputs import UsageError
from .segments import generator_widths
from .shards import shard_path
from .store import Keys, chunk_key, read_document, resolve, root_attributes


class StoreIndex:
    """Every item of a store as NumPy columns, item i in key order: `rows`, `shard`,
    `first_row`, `duration`, `num_samples`, `source_sample_rate`, `source_channels`; keys,
    sources and text truth decoded one at a time, never kept as a Python object per item."""

    def __init__(self, index: index_io.Index):
        self._index = index
        self.shard = index.shard
        self.shard_names = index.shards
        for name, column in index.numbers.items():
            setattr(self, name, column)

    def __len__(self) -> int:
        return len(self._index)

    def key(self, i: int) -> str:
        return self._index.key[i]

    def keys(self) -> list[str]:
        return self._index.key.tolist()

    def source(self, i: int) -> str:
        return self._index.source[i]

    def find(self, key: str) -> int | None:
        return self._index.find(key)

    def text_truth(self, i: int) -> dict[str, dict[str, str]]:
        out: dict[str, dict[str, str]] = {}
        for (category, name), column in self._index.text.items():
            out.setdefault(category, {})[name] = column[i]
        return out


class Rows:
    """An item's rows of one array of its shard, read when sliced: `rows[:]`, `rows[a:b]`,
    `np.asarray(rows)`."""

    def __init__(self, store: "FeatureStore", path: str, start: int, count: int, shape: tuple[int, ...], dtype):
        self._store, self._path, self._start = store, path, start
        self.shape = (count, *shape)
        self.dtype = np.dtype(dtype)

    @property
    def ndim(self) -> int:
        return len(self.shape)

    def __len__(self) -> int:
        return self.shape[0]

    def __getitem__(self, selection) -> np.ndarray:
        rows, rest = (selection, ()) if not isinstance(selection, tuple) else (selection[0], selection[1:])
        if isinstance(rows, slice) and rows.step in (None, 1):
            start, stop, _ = rows.indices(self.shape[0])
            data = self._store._read(self._path, self.shape[1:], self.dtype, self._start + start,
                                     self._start + max(start, stop))
            return data[(slice(None), *rest)] if rest else data
        return self[:][selection]

    def __array__(self, dtype=None, copy=None) -> np.ndarray:
        data = self[:]
        return data if dtype is None else data.astype(dtype)

    def __repr__(self) -> str:
        return f"Rows({self.shape}, {self.dtype})"


class FeatureItem:
    """One input file's features, truth and attributes. `features` and the frame-truth values
    are read when sliced: `item.features[:]` is the float32 (or float16) array (N, stride,
    feature_parameters)."""

    def __init__(self, store: "FeatureStore", i: int):
        index = store.index
        self.key = index.key(i)
        self._store = store
        self._i = i
        self._shard = shard_path(index.shard_names[index.shard[i]])
        self._first = int(index.first_row[i])
        self._rows = int(index.rows[i])

    @property
    def attrs(self) -> dict[str, Any]:
        index, i = self._store.index, self._i
        return {"source": index.source(i), "shard": index.shard_names[index.shard[i]], "first_row": self._first,
                "rows": self._rows, **{name: getattr(index, name)[i].item() for name in index_io.NUMBERS
                                       if name not in ("first_row", "rows")}}

    @property
    def features(self) -> Rows:
        return Rows(self._store, f"{self._shard}/features", self._first, self._rows, self._store.frame_shape,
                    self._store.dtype)

    @property
    def truth(self) -> dict[str, dict[str, Any]]:
        """category -> parameter -> frame truth (lazy, (N, stride, width)) or text value, as
        the feature generator returned it; empty when the item has no truth."""
        out: dict[str, dict[str, Any]] = {}
        for category, params in self._store.truth_widths.items():
            for name, width in params.items():
                out.setdefault(category, {})[name] = Rows(
                    self._store, f"{self._shard}/truth/{category}/{name}", self._first, self._rows,
                    (self._store.frame_shape[0], width), np.float32)
        for category, params in self._store.index.text_truth(self._i).items():
            out.setdefault(category, {}).update(params)
        return out

    def __repr__(self) -> str:
        return f"FeatureItem({self.key!r}, features {(self._rows, *self._store.frame_shape)})"


class FeatureStore(Mapping):
    """Key -> FeatureItem over the committed items of a store; `attrs` holds the settings it
    was made with, `failures` the failures of its last run, `index` the items as columns."""

    def __init__(self, store: str | os.PathLike):
        self.url = resolve(store)
        self._keys = Keys(self.url)
        if self._keys.folder is not None and not os.path.exists(self.url):
            raise FileNotFoundError(f"no feature store at {self.url}")
        try:
            attrs = root_attributes(self._keys)
        except UsageError as exc:
            raise ValueError(str(exc)) from None
        if attrs is None:
            raise (FileNotFoundError if self._keys.folder is None else ValueError)(
                f"{self.url} is not a feature store (no zarr.json)")
        self.attrs = attrs
        self.dtype = np.dtype(attrs["dtype"])
        self.frame_shape = (int(attrs["stride"]), int(attrs["feature_parameters"]))
        self.truth_widths = frame_truth_widths(attrs.get("truth_parameters"))
        self.index = StoreIndex(index_io.current_index(self._keys)[0])
        self._maps: dict[str, np.ndarray] = {}
        self._checked: set[str] = set()
        self._lock = threading.Lock()

    def __reduce__(self):
        return (FeatureStore, (self.url,))

    @property
    def failures(self) -> list[dict[str, str]]:
        """The failures of the last run: dictionaries with `source`, `key` and `error`."""
        return index_io.read_failures(self._keys)

    def __getitem__(self, key: str) -> FeatureItem:
        i = self.index.find(key)
        if i is None:
            raise KeyError(key)
        return FeatureItem(self, i)

    def __iter__(self) -> Iterator[str]:
        return iter(self.index.keys())

    def __len__(self) -> int:
        return len(self.index)

    def __contains__(self, key: object) -> bool:
        return isinstance(key, str) and self.index.find(key) is not None

    def __repr__(self) -> str:
        return f"FeatureStore({self.url!r}, {len(self)} items, mode {self.attrs['feature_mode']})"

    # ---- rows --------------------------------------------------------------------------------

    def read_rows(self, shard: int, start: int, stop: int, out: np.ndarray | None = None) -> np.ndarray:
        """Rows [start, stop) of a shard's features, in the store's dtype; into `out` (C-contiguous,
        of that shape and dtype) when given."""
        return self._read(f"{shard_path(self.index.shard_names[shard])}/features", self.frame_shape, self.dtype,
                          start, stop, out)

    def read_truth_rows(self, shard: int, category: str, parameter: str, start: int, stop: int,
                        out: np.ndarray | None = None) -> np.ndarray:
        width = self.truth_widths[category][parameter]
        return self._read(f"{shard_path(self.index.shard_names[shard])}/truth/{category}/{parameter}",
                          (self.frame_shape[0], width), np.float32, start, stop, out)

    def _read(self, path: str, shape: tuple[int, ...], dtype, start: int, stop: int,
              out: np.ndarray | None = None) -> np.ndarray:
        dtype = np.dtype(dtype)
        count = stop - start
        if out is None:
            out = np.empty((count, *shape), dtype)
        if count <= 0:
            return out
        self._check_layout(path, len(shape) + 1)
        key = chunk_key(path, len(shape) + 1)
        if self._keys.folder is not None:
            np.copyto(out, self._map(key, shape, dtype)[start:stop])
        else:
            row = dtype.itemsize * int(np.prod(shape))
            out[...] = np.frombuffer(self._keys.get_range(key, start * row, stop * row), dtype).reshape(out.shape)
        return out

    def _map(self, key: str, shape: tuple[int, ...], dtype) -> np.ndarray:
        found = self._maps.get(key)
        if found is None:
            path = os.path.join(self.url, key)
            row = dtype.itemsize * int(np.prod(shape))
            rows = os.path.getsize(path) // row  # the (offset, size) table at the end is never reached
            found = np.memmap(path, dtype=dtype, mode="r", shape=(rows, *shape))
            with self._lock:
                self._maps[key] = found
        return found

    def _check_layout(self, path: str, ndim: int) -> None:
        """Once per array: its document must still describe uncompressed rows in order, as the
        store writes them (a copy rewritten by other software may not)."""
        if path in self._checked:
            return
        doc = read_document(self._keys, path) or {}
        codecs = doc.get("codecs") or [{}]
        inner = codecs[0].get("configuration", {})
        if (codecs[0].get("name") != "sharding_indexed" or len(codecs) != 1 or inner.get("index_location") != "end"
                or [c.get("name") for c in inner.get("codecs", [])] != ["bytes"] or doc.get("shape", [None])[1:]
                != list(inner.get("chunk_shape", [None])[1:])):
            raise ValueError(f"{self.url}/{path} is not stored as this store's uncompressed rows")
        with self._lock:
            self._checked.add(path)


def frame_truth_widths(truth_parameters: dict | None) -> dict[str, dict[str, int]]:
    """category -> parameter -> width of the frame-truth parameters (text ones have none), a
    list of labels being as wide as the list."""
    out: dict[str, dict[str, int]] = {}
    for category, params in (generator_widths(truth_parameters) or {}).items():
        for name, width in params.items():
            if width is not None:
                out.setdefault(category, {})[name] = width
    return out


def open_features(store: str | os.PathLike) -> FeatureStore:
    """The committed items of a feature store (local path or URL), read-only; reads the index
    only, an item's arrays when sliced. FileNotFoundError when nothing is there, ValueError for
    what is not a feature store of this layout."""
    return FeatureStore(store)
