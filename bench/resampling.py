"""Resampling against the soxr package, and decoding and reading-with-resampling against
soundfile, PyAV and librosa."""

from __future__ import annotations

import numpy as np

from . import inputs
from .runner import Case, Scale, Setup, close, librosa_peer, rs
from .wav_io import soundfile_read

# Our mode name and the soxr package's quality name for the same libsoxr recipe.
QUALITIES = (("soxr_vhq", "VHQ"), ("soxr_hq", "HQ"), ("soxr_mq", "MQ"), ("soxr_lq", "LQ"))


def agree_resampled(ours, peer, name: str) -> None:
    """Both sides run libsoxr with one recipe; they may differ in the number of flushed samples
    at the end. The reference peer's filter differs near the band edge, so it only has to
    match the same signal coarsely."""
    close(ours, peer, name, tol=5e-2 if name.startswith("scipy") else 1e-4, prefix=True)


def pyav_read(path: str) -> np.ndarray:
    """Channel 0 of every decoded frame, as float32."""
    import av

    parts = []
    with av.open(path) as container:
        for frame in container.decode(audio=0):
            a = frame.to_ndarray()
            parts.append(a[0] if frame.format.is_planar else a[0, ::len(frame.layout.channels)])
    a = np.concatenate(parts)
    if a.dtype == np.int16:
        return a.astype(np.float32) * np.float32(2.0 ** -15)
    if a.dtype == np.int32:
        return a.astype(np.float32) * np.float32(2.0 ** -31)
    return a.astype(np.float32, copy=False)


def _resample(scale: Scale, mode: str, quality: str) -> Setup:
    import soxr

    x = inputs.mono(scale.audio_seconds, 48000)
    setup = Setup(ours=lambda: rs.resample(x, 48000, 16000, mode),
                  peers={f"soxr {quality}": lambda: soxr.resample(x, 48000, 16000, quality=quality)},
                  agree=agree_resampled)
    if mode == "soxr_hq":
        from scipy.signal import resample_poly

        setup.references["scipy resample_poly"] = lambda: resample_poly(x, 1, 3)
    return setup


def _decode(scale: Scale, ext: str) -> Setup:
    path = inputs.encoded(scale.workdir, scale.audio_seconds, ext)
    # MP3 decoders differ in their float rounding; FLAC is lossless and decodes exactly.
    tol = 1e-3 if ext == "mp3" else 0.0
    return Setup(ours=lambda: rs.raw_read_audio(path)[0],
                 peers={"soundfile": lambda: soundfile_read(path), "PyAV": lambda: pyav_read(path)},
                 agree=lambda a, b, name: close(a, b, name, tol=tol, prefix=ext == "mp3"))


def _read_to_16k(scale: Scale) -> Setup:
    import soxr

    # Both channels hold the same samples, so librosa's mono mix-down equals channel 0.
    path = inputs.stereo_wav(scale.workdir, scale.audio_seconds, same_channels=True)

    def soundfile_soxr():
        return soxr.resample(soundfile_read(path), 48000, 16000, quality="HQ")

    peers = {"soundfile+soxr HQ": soundfile_soxr}
    librosa = librosa_peer(scale)
    if librosa:
        peers["librosa.load"] = lambda: librosa.load(path, sr=16000)[0]
    return Setup(ours=lambda: rs.read_audio(path, 16000, None), peers=peers, agree=agree_resampled)


def cases(scale: Scale) -> list[Case]:
    audio = f"{scale.label()} 48 kHz"
    out = [Case(f"resample {mode} 48k->16k {audio} mono", ("resample",),
                lambda mode=mode, q=q: _resample(scale, mode, q), goal=0.95,
                goal_text=">= 1x (0.95, same libsoxr)")
           for mode, q in QUALITIES]
    if inputs.have_ffmpeg():
        out += [Case(f"raw_read_audio {ext.upper()} channel 0, {audio} stereo", ("raw_read_audio",),
                     lambda ext=ext: _decode(scale, ext), goal=1.2)
                for ext in ("flac", "mp3")]
    else:
        print("note: ffmpeg not found; the FLAC and MP3 reading cases are left out")
    out.append(Case(f"read_audio WAV -> 16 kHz mono, {audio} stereo 16-bit", ("read_audio",),
                    lambda: _read_to_16k(scale), goal=1.2))
    return out
