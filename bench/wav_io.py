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


def pcm16(audio: np.ndarray) -> np.ndarray:
    """The 16-bit samples a writer scaling by 32767 and truncating toward zero produces."""
    return np.trunc(np.clip(audio, -1.0, 1.0) * np.float32(32767.0)).astype(np.int16)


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

    def agree(ours_file: str, peer_file: str, name: str) -> None:
        """Read back, both files hold the same layout; soundfile scales by 32768 and rounds,
        so its samples may differ by up to two steps, and ours must equal the truncated
        32767-scaled samples exactly."""
        a, ra = soundfile.read(ours_file, dtype="int16", always_2d=True)
        b, rb = soundfile.read(peer_file, dtype="int16", always_2d=True)
        if ra != rb or a.shape != b.shape:
            raise Disagreement(f"{name}: {a.shape} at {ra} Hz vs {b.shape} at {rb} Hz")
        worst = int(np.max(np.abs(a.astype(np.int32) - b)))
        if worst > 2:
            raise Disagreement(f"{name}: samples differ by up to {worst} steps")
        equal(a, pcm16(channel_by_frame), "truncated 32767-scaled samples")

    return Setup(ours=ours, peers={"soundfile PCM_16": peer}, agree=agree)


def cases(scale: Scale) -> list:
    what = f"{scale.label()} 48 kHz stereo 16-bit"
    return [
        Case(f"raw_read_audio WAV channel 0, {what}", ("raw_read_audio",), lambda: _read(scale), goal=1.5),
        _read_memory(scale),
        Case(f"write_wav {what}", ("write_wav",), lambda: _write(scale), goal=1.0),
    ]
