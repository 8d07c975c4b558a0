"""The loader as a torch IterableDataset. Imported only when asked for: torch is not a
dependency of the package."""

from __future__ import annotations

import dataclasses
from typing import Any, Iterator

import torch.utils.data


class TorchBatches(torch.utils.data.IterableDataset):
    """Batches of a FeatureLoader for DataLoader(self, batch_size=None, num_workers=k): worker
    w of k makes batches position + w, position + w + k, ... of the loader's current epoch;
    the DataLoader takes one from each worker in turn, so the batches arrive in plan order,
    each exactly once, whatever k is. Each batch is a dict of its fields, whose NumPy arrays
    the DataLoader turns into tensors without a copy (and pins with pin_memory=True).

    Set the epoch (and load a state) on `loader` before iterating: workers start from a copy
    of it at every iteration (persistent_workers must stay off for set_epoch to reach them)."""

    def __init__(self, loader):
        self.loader = loader

    def __iter__(self) -> Iterator[dict[str, Any]]:
        info = torch.utils.data.get_worker_info()
        worker, workers = (0, 1) if info is None else (info.id, info.num_workers)
        loader = self.loader
        numbers = range(loader.position + worker, len(loader), workers)
        for batch in loader.batches(numbers):
            yield {f.name: getattr(batch, f.name) for f in dataclasses.fields(batch)}

    def __len__(self) -> int:
        return len(self.loader) - self.loader.position
