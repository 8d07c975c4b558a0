"""The index: one table of every committed item (sorted by key), one array per field, and the
failures table. Text fields are two arrays, the UTF-8 bytes of all values one after another
(`utf8`) and where each value starts (`offsets`, one more than there are values), so that a
million keys are two objects and no Python string is made until one is asked for.

    index/zarr.json                attributes: items, shards (the shard names it covers), text
    index/key/{utf8,offsets}       index/source/{utf8,offsets}
    index/shard                    int32, a position in the attribute `shards`
    index/first_row, rows, num_samples, source_sample_rate, source_channels   int64
    index/duration                 float64, seconds after resampling
    index/text/{category}/{parameter}/{utf8,offsets}   text truth
    failures/{source,key,error}/{utf8,offsets}
"""

from __future__ import annotations

import bisect
from typing import Any, Iterable

import numpy as np

from . import shards as shard_io
from .store import Keys, group_document, read_document, read_table_array, table_array

NUMBERS = {"first_row": "int64", "rows": "int64", "num_samples": "int64", "source_sample_rate": "int64",
           "source_channels": "int64", "duration": "float64"}


class Strings:
    """A column of text values kept as UTF-8 bytes and offsets; decoded one at a time."""

    def __init__(self, utf8: bytes, offsets: np.ndarray):
        self.utf8 = utf8
        self.offsets = offsets

    @classmethod
    def of(cls, values: Iterable[str]) -> "Strings":
        encoded = [v.encode() for v in values]
        offsets = np.zeros(len(encoded) + 1, np.int64)
        np.cumsum([len(e) for e in encoded], out=offsets[1:])
        return cls(b"".join(encoded), offsets)

    def __len__(self) -> int:
        return len(self.offsets) - 1

    def raw(self, i: int) -> bytes:
        return self.utf8[self.offsets[i]:self.offsets[i + 1]]

    def __getitem__(self, i: int) -> str:
        return self.raw(i).decode()

    def tolist(self) -> list[str]:
        bounds = self.offsets.tolist()
        text = self.utf8.decode()
        if len(text) == len(self.utf8):  # ASCII: character and byte offsets agree
            return [text[a:b] for a, b in zip(bounds, bounds[1:])]
        return [self.utf8[a:b].decode() for a, b in zip(bounds, bounds[1:])]

    def take(self, order: np.ndarray) -> "Strings":
        bounds = self.offsets
        return Strings.of_bytes(self.utf8[bounds[i]:bounds[i + 1]] for i in order.tolist())

    @classmethod
    def of_bytes(cls, values: Iterable[bytes]) -> "Strings":
        values = list(values)
        offsets = np.zeros(len(values) + 1, np.int64)
        np.cumsum([len(v) for v in values], out=offsets[1:])
        return cls(b"".join(values), offsets)

    def entries(self, path: str) -> dict[str, bytes]:
        return {f"{path}/zarr.json": group_document({}),
                **table_array(f"{path}/utf8", np.frombuffer(self.utf8, np.uint8)),
                **table_array(f"{path}/offsets", self.offsets)}

    @classmethod
    def read(cls, keys: Keys, path: str, count: int) -> "Strings":
        offsets = read_table_array(keys, f"{path}/offsets", "int64", count + 1)
        utf8 = read_table_array(keys, f"{path}/utf8", "uint8", int(offsets[-1])).tobytes()
        return cls(utf8, offsets)


class Index:
    """The committed items as columns: `key`, `source` and the text truth as Strings, the rest
    as NumPy arrays, all in key order; `shard[i]` is a position in `shards`."""

    def __init__(self, shards: list[str], key: Strings, source: Strings, shard: np.ndarray,
                 numbers: dict[str, np.ndarray], text: dict[tuple[str, str], Strings]):
        self.shards = shards
        self.key = key
        self.source = source
        self.shard = shard
        self.numbers = numbers
        self.text = text

    def __len__(self) -> int:
        return len(self.shard)

    @classmethod
    def empty(cls) -> "Index":
        return cls([], Strings.of([]), Strings.of([]), np.zeros(0, np.int32),
                   {name: np.zeros(0, dtype) for name, dtype in NUMBERS.items()}, {})

    @classmethod
    def of_shard(cls, name: str, record: dict[str, Any]) -> "Index":
        """The items of one shard, in its row order: compact columns made as soon as a task's
        record arrives, so that a run's client holds no Python object per item."""
        n = len(record["key"])
        text = {(c, p): Strings.of(values) for c, params in record.get("text", {}).items() for p, values in params.items()}
        return cls([name], Strings.of(record["key"]), Strings.of(record["source"]), np.zeros(n, np.int32),
                   {field: np.asarray(record[field], dtype) for field, dtype in NUMBERS.items()}, text)

    @classmethod
    def merge(cls, parts: list["Index"]) -> "Index":
        """One index of all the parts' items, sorted by key."""
        parts = [p for p in parts if len(p) or p.shards]
        if not parts:
            return cls.empty()
        if len(parts) == 1 and _is_sorted(parts[0].key):
            return parts[0]
        shards = [name for p in parts for name in p.shards]
        starts = np.cumsum([0] + [len(p.shards) for p in parts[:-1]])
        shard = np.concatenate([p.shard + start for p, start in zip(parts, starts)]).astype(np.int32)
        raw = [p.key.raw(i) for p in parts for i in range(len(p))]
        order = np.array(sorted(range(len(raw)), key=raw.__getitem__), dtype=np.int64)
        every = lambda strings: [s.raw(i) for s in strings for i in range(len(s))]
        text = {}
        for tp in sorted({tp for p in parts for tp in p.text}):
            text[tp] = Strings.of_bytes(every([p.text.get(tp, Strings.of([""] * len(p))) for p in parts])).take(order)
        return cls(shards, Strings.of_bytes(raw[i] for i in order.tolist()),
                   Strings.of_bytes(every([p.source for p in parts])).take(order), shard[order],
                   {name: np.concatenate([p.numbers[name] for p in parts])[order] for name in NUMBERS}, text)

    def find(self, key: str) -> int | None:
        """The position of `key`, by bisection over the sorted UTF-8 keys (whose byte order is
        the order of their code points, as Python sorts strings)."""
        target = key.encode()
        raw = _Raw(self.key)
        i = bisect.bisect_left(raw, target)
        return i if i < len(raw) and raw[i] == target else None

    def entries(self) -> dict[str, bytes]:
        out: dict[str, bytes] = {}
        out.update(self.key.entries("index/key"))
        out.update(self.source.entries("index/source"))
        out.update(table_array("index/shard", self.shard))
        for name, column in self.numbers.items():
            out.update(table_array(f"index/{name}", column))
        if self.text:
            out["index/text/zarr.json"] = group_document({})
        for (category, name), column in self.text.items():
            out[f"index/text/{category}/zarr.json"] = group_document({})
            out.update(column.entries(f"index/text/{category}/{name}"))
        return out

    def attributes(self) -> dict[str, Any]:
        return {"items": len(self), "shards": self.shards, "text": [list(tp) for tp in self.text]}


def _is_sorted(strings: Strings) -> bool:
    raw = _Raw(strings)
    return all(raw[i] <= raw[i + 1] for i in range(len(raw) - 1))


class _Raw:
    """The keys as bytes, for bisect."""

    def __init__(self, strings: Strings):
        self.strings = strings

    def __len__(self) -> int:
        return len(self.strings)

    def __getitem__(self, i: int) -> bytes:
        return self.strings.raw(i)


def write_index(keys: Keys, index: Index) -> None:
    """Replaces the index: its document goes first (a reader finding none rebuilds the index
    from the shards) and comes back last, once every column is written."""
    keys.delete_dir("index")
    keys.set_many(index.entries())
    keys.set("index/zarr.json", group_document(index.attributes()))


def read_index(keys: Keys) -> Index | None:
    """The stored index, or None when it is missing or was cut short."""
    doc = read_document(keys, "index")
    attrs = (doc or {}).get("attributes", {})
    if not isinstance(attrs.get("items"), int) or not isinstance(attrs.get("shards"), list):
        return None
    n = attrs["items"]
    try:
        return Index(attrs["shards"], Strings.read(keys, "index/key", n), Strings.read(keys, "index/source", n),
                     read_table_array(keys, "index/shard", "int32", n),
                     {name: read_table_array(keys, f"index/{name}", dtype, n) for name, dtype in NUMBERS.items()},
                     {(c, p): Strings.read(keys, f"index/text/{c}/{p}", n) for c, p in attrs.get("text", [])})
    except (OSError, ValueError, RuntimeError):  # a column cut short: rebuilt from the shards
        return None


def current_index(keys: Keys) -> tuple[Index, list[str]]:
    """The index of every committed shard, and the names of the shard folders never committed
    (left by a stopped run). The stored index is used as far as it goes; shards committed after
    it was written (a run killed before its end) are read from their own records."""
    names = shard_io.shard_names(keys)
    index = read_index(keys)
    if index is not None and not set(index.shards) <= set(names):
        index = None  # it names shards that are gone: not this store's index
    known = set(index.shards) if index is not None else set()
    records = shard_io.read_records(keys, [n for n in names if n not in known])
    parts = [Index.of_shard(name, record) for name, record in records.items() if record is not None]
    index = Index.merge([index or Index.empty(), *parts])
    return index, [name for name, record in records.items() if record is None]


def write_failures(keys: Keys, failures: list[dict[str, str]]) -> None:
    keys.delete_dir("failures")
    entries = {}
    for field in ("source", "key", "error"):
        entries.update(Strings.of(f[field] for f in failures).entries(f"failures/{field}"))
    keys.set_many(entries)
    keys.set("failures/zarr.json", group_document({"count": len(failures)}))


def read_failures(keys: Keys) -> list[dict[str, str]]:
    doc = read_document(keys, "failures")
    count = (doc or {}).get("attributes", {}).get("count")
    if not isinstance(count, int):
        return []
    columns = {field: Strings.read(keys, f"failures/{field}", count).tolist() for field in ("source", "key", "error")}
    return [{field: columns[field][i] for field in columns} for i in range(count)]
