# Type stubs for the native module dazeruzaz.rs.
from collections.abc import Sequence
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
# --- detectors -------------------------------------------------------------------------

@final
class SED:
    def __init__(
        self,
        thresholds: Sequence[float] | None = None,
        index: Sequence[int] | None = None,
        frame_size: int = 64,
        num_classes: int = 1,
        mutex: bool = False,
    ) -> None: ...
    def execute(self, x: float) -> F32: ...
    def execute_all(self, x: F32) -> F32: ...
    def reset(self) -> None: ...
    @property
    def thresholds(self) -> list[float]: ...
    @property
    def index(self) -> list[int]: ...
    @property
    def frame_size(self) -> int: ...
    @property
    def num_classes(self) -> int: ...
    @property
    def mutex(self) -> bool: ...

@final
class NNPDetect:
    def __init__(
        self,
        channels: int = 1,
        classes: int = 1,
        risethresh: Sequence[float] | None = None,
        fallthresh: Sequence[float] | None = None,
        riseframes: Sequence[int] | None = None,
        fallframes: Sequence[int] | None = None,
        hold: Sequence[int] | None = None,
        smoothf: Sequence[float] | None = None,
    ) -> None: ...
    def execute(self, prob: F32, eof: bool) -> npt.NDArray[np.int32]: ...
    def execute_all(self, prob: F32, eof: npt.NDArray[np.bool_]) -> npt.NDArray[np.int32]: ...
    def reset(self) -> None: ...
    @property
    def channels(self) -> int: ...
    @property
    def classes(self) -> int: ...
    @property
    def risethresh(self) -> list[float]: ...
    @property
    def fallthresh(self) -> list[float]: ...
    @property
    def riseframes(self) -> list[int]: ...
    @property
    def fallframes(self) -> list[int]: ...
    @property
    def hold(self) -> list[int]: ...
    @property
    def smoothf(self) -> list[float]: ...
