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

# ---- Audio files ----------------------------------------------------------------------

@final
class AudioInfo:
    @property
    def num_samples(self) -> int: ...
    @property
    def duration(self) -> float: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def channels(self) -> int: ...

def get_audio_info(path: str) -> AudioInfo: ...
def get_supported_formats() -> list[str]: ...
def raw_read_audio(path: str) -> tuple[npt.NDArray[np.float32], int]: ...
def write_wav(name: str, audio: npt.NDArray[np.float32], sample_rate: int) -> None: ...
