"""Types of the dicts that cross the API, importable at run time (``from dazeruzaz import ...``)."""
from typing import TypedDict

import numpy as np
import numpy.typing as npt


class ForwardTransformConfig(TypedDict):
    """``rs.feature_forward_transform_config(mode)``; ``ForwardTransform(**config)`` takes it."""

    length: int
    overlap: int
    bin_start: int
    bin_end: int
    ttype: str


class InverseTransformConfig(TypedDict):
    """``rs.feature_inverse_transform_config(mode)``; it has no ``trim``, so build the transform
    as ``InverseTransform(**config, trim=True)``."""

    length: int
    overlap: int
    bin_start: int
    bin_end: int
    ttype: str
    gain: int


# {category: {parameter: width}}; a width of None marks a text (non-frame) parameter.
TruthParameters = dict[str, dict[str, int | None]]
# {category: {parameter: float32 array (frames, width) or str}}.
TruthIn = dict[str, dict[str, npt.NDArray[np.float32] | str]]
# As TruthIn, with each array shaped like the features: (N, stride, width).
TruthOut = dict[str, dict[str, npt.NDArray[np.float32] | str]]
