# Type stubs for the native module dazeruzaz.rs.
from typing import ClassVar, final

import numpy as np
import numpy.typing as npt

__version__: str
POWER_COMPRESSION_EXPONENT: float

@final
class CompressionType:
    Cbrte: ClassVar[CompressionType]
    Loge: ClassVar[CompressionType]
    Plcd3: ClassVar[CompressionType]
    Plcd3p: ClassVar[CompressionType]
    # The member named "None" is reached with getattr(CompressionType, "None").
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...

@final
class OverlapType:
    Ola: ClassVar[OverlapType]
    Ols: ClassVar[OverlapType]
    Tdac: ClassVar[OverlapType]
    TdacCo: ClassVar[OverlapType]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...

@final
class ResampleMode:
    SoxrVhq: ClassVar[ResampleMode]
    SoxrHq: ClassVar[ResampleMode]
    SoxrMq: ClassVar[ResampleMode]
    SoxrLq: ClassVar[ResampleMode]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...

@final
class TransformType:
    StftOla: ClassVar[TransformType]
    StftOls: ClassVar[TransformType]
    StftOlsa: ClassVar[TransformType]
    StftOlsaHanns: ClassVar[TransformType]
    StftOlsaHammd: ClassVar[TransformType]
    StftOlsaHannd: ClassVar[TransformType]
    StftOlsaHann: ClassVar[TransformType]
    Tdac: ClassVar[TransformType]
    TdacCo: ClassVar[TransformType]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...

F32 = npt.NDArray[np.float32]
C64 = npt.NDArray[np.complex64]

# Feature modes
def feature_parameters(feature_mode: str) -> int: ...
def feature_forward_transform_config(feature_mode: str) -> dict[str, int | str]: ...
def feature_inverse_transform_config(feature_mode: str) -> dict[str, int | str]: ...

# Feature value utilities
def power_compress(feature: C64) -> C64: ...
def power_uncompress(compressed_features: C64, compression_type: CompressionType | str | None = None) -> C64: ...
def stack_complex(unstacked: C64) -> F32: ...
def unstack_complex(stacked: F32) -> C64: ...
def stacked_complex_real(stacked: F32) -> F32: ...
def stacked_complex_imag(stacked: F32) -> F32: ...
