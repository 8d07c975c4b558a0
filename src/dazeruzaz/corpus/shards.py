"""Shards: many items' features (and frame truth) concatenated along the rows, written by one
task and committed by the last write, the shard group's document with the record of its items."""

from __future__ import annotations

import re
from typing import Any

import numpy as np

from .store import SHARD_BYTES, SHARD_ITEMS, Keys, group_document, parse_document, rows_array

# The record of a shard's items: one list per field, in row order.
RECORD_FIELDS = ("key", "source", "first_row", "rows", "duration", "num_samples", "source_sample_rate",
                 "source_channels")
NAME = re.compile(r"^(\d+)(?:-(\d+))?$")  # "{task}" or "{task}-{part}"


def shard_path(name: str) -> str:
    return f"shards/{name}"


class ShardWriter:
    """Collects the items of one task and writes them as shards named `{base}`, `{base}-1`, ...:
    a new shard starts when the current one reaches SHARD_BYTES of features or SHARD_ITEMS."""

    def __init__(self, keys: Keys, base: str, dtype: str, text_parameters: list[tuple[str, str]]):
        self.keys = keys
        self.base = base
        self.dtype = np.dtype(dtype)
        self.text_parameters = text_parameters
        self.written: list[tuple[str, dict[str, Any]]] = []  # (name, record) of committed shards
        self._clear()

    def _clear(self) -> None:
        self.features: list[np.ndarray] = []
        self.truth: dict[tuple[str, str], list[np.ndarray]] = {}
        self.record: dict[str, Any] = {name: [] for name in RECORD_FIELDS}
        self.record["text"] = {}
        self.rows = 0
        self.bytes = 0

    def add(self, key: str, features: np.ndarray, truth: dict | None, attrs: dict[str, Any]) -> None:
        """One item: its features (N, stride, feature_parameters), its truth as the generator
        returned it (frame truth (N, stride, width) arrays, text values), its record fields."""
        self.features.append(features.astype(self.dtype, copy=False))
        for category, params in (truth or {}).items():
            for name, value in params.items():
                if not isinstance(value, str):
                    self.truth.setdefault((category, name), []).append(value)
        for category, name in self.text_parameters:
            self.record["text"].setdefault(category, {}).setdefault(name, []).append(truth[category][name])
        values = {"key": key, "first_row": self.rows, "rows": int(features.shape[0]), **attrs}
        for field in RECORD_FIELDS:
            self.record[field].append(values[field])
        self.rows += features.shape[0]
        self.bytes += features.nbytes
        if self.bytes >= SHARD_BYTES or len(self.record["key"]) >= SHARD_ITEMS:
            self.commit()

    def commit(self) -> None:
        """Writes the collected items as one shard: arrays first, the group document with the
        record last. Nothing to write, nothing written."""
        if not self.record["key"]:
            return
        name = self.base if not self.written else f"{self.base}-{len(self.written)}"
        path = shard_path(name)
        entries = rows_array(f"{path}/features", np.concatenate(self.features))
        if self.truth:
            entries[f"{path}/truth/zarr.json"] = group_document({})
        for (category, param), arrays in self.truth.items():
            entries[f"{path}/truth/{category}/zarr.json"] = group_document({})
            entries.update(rows_array(f"{path}/truth/{category}/{param}", np.concatenate(arrays)))
        self.keys.set_many(entries)
        self.keys.set(f"{path}/zarr.json", group_document({"rows": self.rows, "items": self.record}))
        self.written.append((name, self.record))
        self._clear()


def committed_record(raw: bytes | None) -> dict[str, Any] | None:
    """The record in a shard's group document, or None for a shard not (fully) committed."""
    doc = parse_document(raw)
    if doc is None or doc.get("node_type") != "group":
        return None
    record = doc.get("attributes", {}).get("items")
    return record if isinstance(record, dict) and "key" in record else None


def shard_names(keys: Keys) -> list[str]:
    """Every shard folder, committed or not, in the order of their task numbers."""
    names = [n for n in keys.list_dir("shards") if NAME.match(n)]
    return sorted(names, key=lambda n: tuple(int(x or 0) for x in NAME.match(n).groups()))


def next_task_number(names: list[str]) -> int:
    return 1 + max((int(NAME.match(n).group(1)) for n in names), default=-1)


def read_records(keys: Keys, names: list[str]) -> dict[str, dict[str, Any] | None]:
    """name -> record of the committed shards among `names`, None for the others."""
    raws = keys.get_many([f"{shard_path(n)}/zarr.json" for n in names])
    return {name: committed_record(raw) for name, raw in zip(names, raws)}
