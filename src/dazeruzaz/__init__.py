"""dazeruzaz: fast, exact audio preparation for machine-learning models.

The numeric work lives in the native module :mod:`dazeruzaz.rs`; :class:`FeatureStream` feeds
its feature generator audio chunks of any size. The dict types of the API are importable from
here for annotations.
"""

from . import rs
from ._typing import ForwardTransformConfig, InverseTransformConfig, TruthIn, TruthOut, TruthParameters
from .stream import FeatureStream

__version__ = rs.__version__

__all__ = [
    "rs",
    "FeatureStream",
    "ForwardTransformConfig",
    "InverseTransformConfig",
    "TruthIn",
    "TruthOut",
    "TruthParameters",
    "__version__",
]
