"""Reading channel 0 of a 16-bit stereo WAV, and writing 16-bit WAV, against soundfile and the
standard library's wave module."""

from __future__ import annotations

import os
import wave

import numpy as np

from . import inputs
from .runner import Case, Disagreement, MemoryCase, Scale, Setup, equal, rs

# Peak memory beyond the result that a reader may use (staging buffers, file objects).
READ_SLACK_MIB = 4.0


def wave_read(path: str) -> np.ndarray:
    """Channel 0 of a 16-bit PCM WAV via the wave module and NumPy."""
    with wave.open(path, "rb") as w:
        channels = w.getnchannels()
        data = w.readframes(w.getnframes())
    return np.frombuffer(data, dtype="<i2")[::channels].astype(np.float32) * np.float32(2.0 ** -15)


def soundfile_read(path: str) -> np.ndarray:
    import soundfile

    return soundfile.read(path, dtype="float32", always_2d=True)[0][:, 0]


def _read(scale: Scale) -> Setup:
    path = inputs.stereo_wav(scale.workdir, scale.audio_seconds)
    return Setup(ours=lambda: rs.raw_read_audio(path)[0],
                 peers={"soundfile": lambda: soundfile_read(path), "wave+numpy": lambda: wave_read(path)},
                 agree=equal)


def _read_memory_prelude(scale: Scale) -> str:
    path = inputs.stereo_wav(scale.workdir, scale.audio_seconds)
    small = inputs.stereo_wav(scale.workdir, 1)
    return "\n".join([
        "from dazeruzaz import rs",
        "from bench.wav_io import soundfile_read, wave_read",
        f"small, path = {small!r}, {path!r}",
        "rs.raw_read_audio(small); soundfile_read(small); wave_read(small)  # load every library once",
    ])


def _read_memory(scale: Scale) -> MemoryCase:
    return MemoryCase(f"raw_read_audio WAV peak memory, {scale.label()} 48 kHz stereo 16-bit",
                      ("raw_read_audio",), lambda: _read_memory_prelude(scale), "rs.raw_read_audio(path)[0]",
                      {"soundfile": "soundfile_read(path)", "wave+numpy": "wave_read(path)"},
                      slack_mib=READ_SLACK_MIB)


def _agree_written(ours: str, peer: str, name: str) -> None:
    """Both files read back as 16-bit integers: same layout, samples within one step (the
    two writers round differently)."""
    import soundfile

    a, ra = soundfile.read(ours, dtype="int16", always_2d=True)
    b, rb = soundfile.read(peer, dtype="int16", always_2d=True)
    if ra != rb or a.shape != b.shape:
        raise Disagreement(f"{name}: {a.shape} at {ra} Hz vs {b.shape} at {rb} Hz")
    worst = int(np.max(np.abs(a.astype(np.int32) - b)))
    if worst > 1:
        raise Disagreement(f"{name}: samples differ by up to {worst} steps")


def _write(scale: Scale) -> Setup:
    import soundfile

    frames_by_channel = np.ascontiguousarray(inputs.speechlike(scale.audio_seconds, 48000, channels=2).T)
    channel_by_frame = np.ascontiguousarray(frames_by_channel.T)  # soundfile's layout, same values
    ours_path = os.path.join(scale.workdir, "written_ours.wav")
    peer_path = os.path.join(scale.workdir, "written_soundfile.wav")

    def ours():
        rs.write_wav(ours_path, frames_by_channel, 48000)
        return ours_path

    def peer():
        soundfile.write(peer_path, channel_by_frame, 48000, subtype="PCM_16")
        return peer_path

    return Setup(ours=ours, peers={"soundfile PCM_16": peer}, agree=_agree_written)


def cases(scale: Scale) -> list:
    what = f"{scale.label()} 48 kHz stereo 16-bit"
    return [
        Case(f"raw_read_audio WAV channel 0, {what}", ("raw_read_audio",), lambda: _read(scale), goal=1.5),
        _read_memory(scale),
        Case(f"write_wav {what}", ("write_wav",), lambda: _write(scale), goal=1.0),
    ]
