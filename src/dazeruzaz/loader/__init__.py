"""Training batches: `FeatureLoader` over a feature store, over audio on the fly
(`FeatureLoader.from_audio`), or over speech and noise mixed on the fly
(`FeatureLoader.mixtures`). Batches are NumPy arrays; `loader.torch()` gives a torch
IterableDataset (torch itself is not a dependency).

Needs the `corpus` extra, as the stores and inputs it reads do."""

from ..corpus.extract import Failure
from .loader import FeatureLoader
from .mixtures import Example, MixtureBatch, mix
from .sources import Batch

__all__ = ["FeatureLoader", "Batch", "MixtureBatch", "Example", "Failure", "mix"]
