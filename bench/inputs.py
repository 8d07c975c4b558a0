"""Seeded test signals and the audio files made from them (WAV by hand, FLAC and MP3 by ffmpeg)."""

from __future__ import annotations

import functools
import os
import shutil
import subprocess
import wave

import numpy as np

SEED = 20261213


def speechlike(seconds: float, rate: int, channels: int = 1, seed: int = SEED) -> np.ndarray:
    """float32 audio of shape (frames, channels): tones under a slowly varying envelope plus
    noise, peaking near 0.7 so that 16-bit conversion never clips."""
    rng = np.random.default_rng(seed)
    n = int(round(seconds * rate))
    t = np.arange(n, dtype=np.float64) / rate
    out = np.empty((n, channels), dtype=np.float32)
    for c in range(channels):
        freqs = rng.uniform(80.0, min(6000.0, rate / 3), size=6)
        tone = sum(np.sin(2 * np.pi * f * t + rng.uniform(0, 2 * np.pi)) for f in freqs) / 6
        env = 0.5 + 0.4 * np.sin(2 * np.pi * 0.37 * t + c)
        noise = rng.standard_normal(n) * 0.05
        out[:, c] = (tone * env * 0.8 + noise).clip(-0.95, 0.95) * 0.75
    return out


def mono(seconds: float, rate: int = 16000) -> np.ndarray:
    return np.ascontiguousarray(speechlike(seconds, rate)[:, 0])


def write_pcm16_wav(path: str, audio: np.ndarray, rate: int) -> None:
    """audio: (frames, channels) float32 in [-1, 1]."""
    pcm = np.round(audio * 32767.0).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(audio.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


@functools.cache
def stereo_wav(workdir: str, seconds: int, rate: int = 48000, same_channels: bool = False) -> str:
    """A 16-bit stereo WAV; with same_channels both channels hold identical samples, so that a
    mono mix-down equals channel 0 exactly."""
    tag = "same" if same_channels else "diff"
    path = os.path.join(workdir, f"stereo_{rate}_{seconds}s_{tag}.wav")
    if not os.path.exists(path):
        audio = speechlike(seconds, rate, channels=1 if same_channels else 2)
        if same_channels:
            audio = np.repeat(audio, 2, axis=1)
        write_pcm16_wav(path, audio, rate)
    return path


def have_ffmpeg() -> bool:
    return shutil.which("ffmpeg") is not None


@functools.cache
def encoded(workdir: str, seconds: int, ext: str) -> str:
    """The stereo 48 kHz test WAV encoded as FLAC (16-bit) or MP3 (192 kb/s) by ffmpeg."""
    src = stereo_wav(workdir, seconds)
    path = os.path.join(workdir, f"stereo_48000_{seconds}s.{ext}")
    if not os.path.exists(path):
        codec = {"flac": ["-c:a", "flac"], "mp3": ["-c:a", "libmp3lame", "-b:a", "192k"]}[ext]
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", src, *codec, path],
                       check=True)
    return path


def corpus_seconds(quick: bool) -> list[int]:
    """Durations of the 50 files of a corpus loop: 10 to 40 s (1 to 4 s for the quick run),
    varied so consecutive results differ in size as a real corpus's do."""
    return [(1 + i * 7 % 4) if quick else (10 + i * 7 % 31) for i in range(50)]


@functools.cache
def corpus(workdir: str, quick: bool) -> tuple[str, ...]:
    """50 WAV files, 48 kHz stereo 16-bit, cut from one long signal at varying offsets."""
    seconds = corpus_seconds(quick)
    paths = tuple(os.path.join(workdir, f"corpus_{'quick' if quick else 'full'}_{i:02d}.wav") for i in range(50))
    if all(os.path.exists(p) for p in paths):
        return paths
    source = speechlike(max(seconds) + 10, 48000, channels=2)
    for i, (path, s) in enumerate(zip(paths, seconds)):
        start = (i * 48000 * 3) % (10 * 48000)
        write_pcm16_wav(path, source[start:start + s * 48000], 48000)
    return paths
