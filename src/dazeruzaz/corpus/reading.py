"""`open_features`: a feature store as a read-only mapping from key to item, for training code.
Arrays stay on disk until sliced; only complete items are listed."""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any, Iterator

import zarr

from . import store as store_io


class FeatureItem:
    """One input file's features, truth and attributes. `features` and the frame-truth
    values are Zarr arrays: `item.features[:]` (or any slice) reads them as NumPy arrays."""

    def __init__(self, key: str, group: zarr.Group):
        self.key = key
        self._group = group

    @property
    def attrs(self) -> dict[str, Any]:
        return self._group.attrs.asdict()

    @property
    def features(self) -> zarr.Array:
        return self._group["features"]

    @property
    def truth(self) -> dict[str, dict[str, Any]]:
        """category -> parameter -> frame-truth array (N, stride, width) or text value, as
        the feature generator returned it; empty when the item has no truth."""
        out: dict[str, dict[str, Any]] = {}
        if "truth" in self._group:
            for category, params in self._group["truth"].groups():
                out[category] = dict(params.arrays())
        for category, params in self.attrs.get("truth", {}).items():
            out.setdefault(category, {}).update(params)
        return out

    def __repr__(self) -> str:
        return f"FeatureItem({self.key!r}, features {self.features.shape})"


class FeatureStore(Mapping):
    """Key -> FeatureItem over the complete items of a store; `attrs` holds the settings the
    store was made with and the failures of its last run."""

    def __init__(self, store: str | os.PathLike):
        self._root = store_io.open_root(store_io.resolve(store), mode="r")
        if "feature_mode" not in self._root.attrs:
            raise ValueError(f"{os.fspath(store)} is not a dazeruzaz feature store")
        self._keys = store_io.complete_keys(self._root)
        self._known = set(self._keys)

    @property
    def attrs(self) -> dict[str, Any]:
        return self._root.attrs.asdict()

    def __getitem__(self, key: str) -> FeatureItem:
        if key not in self._known:
            raise KeyError(key)
        return FeatureItem(key, self._root[key])

    def __iter__(self) -> Iterator[str]:
        return iter(self._keys)

    def __len__(self) -> int:
        return len(self._keys)

    def __repr__(self) -> str:
        return f"FeatureStore({self._root.store!r}, {len(self)} items, mode {self.attrs['feature_mode']})"


def open_features(store: str | os.PathLike) -> FeatureStore:
    """The complete items of a feature store (local path or URL), read-only and lazy."""
    return FeatureStore(store)
