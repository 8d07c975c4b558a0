"""`dazeruzaz mix`: examples of a mixture loader written out to be heard and seen before
training: each example's mixture, clean speech and noise as WAV files, and a picture of the
mixture's and the target's features as spectrograms."""

from __future__ import annotations

import os
import struct

import numpy as np

from .. import rs


def write_float_wav(path: str, audio: np.ndarray, rate: int) -> None:
    """A mono 32-bit float WAV: the samples exactly as the loader made them, so that clean
    plus noise equals the mixture in the files too (16-bit PCM would round each apart)."""
    data = np.ascontiguousarray(audio, "<f4").tobytes()
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, 3, 1, rate,
                         rate * 4, 4, 32, b"data", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def magnitude_db(features: np.ndarray, feature_mode: str) -> tuple[np.ndarray, str]:
    """(frames, bins) image of the features and what its values are: the spectral magnitude
    in dB for the complex-spectrum families (raw, or power-law compressed with the phase kept
    as real/imaginary parts or as angles), the feature values themselves for the others."""
    generator = rs.FeatureGenerator(feature_mode)
    frames = rs.sov2nov(np.ascontiguousarray(features, np.float32), feature_mode).astype(np.float64)
    bins = generator.bin_end - generator.bin_start + 1
    family = feature_mode[0]
    if family not in "chp":
        return frames, "feature value"
    if family == "p":
        magnitude = np.abs(frames[:, :bins]) ** (10 / 3)
    elif frames.shape[1] == 2 * bins:
        magnitude = np.hypot(frames[:, :bins], frames[:, bins:])
        magnitude = magnitude ** (10 / 3) if family == "h" else magnitude
    else:  # a real-only transform
        magnitude = np.abs(frames)
    return 20 * np.log10(np.maximum(magnitude, 1e-6)), "magnitude (dB)"


def spectrogram_png(path: str, title: str, panels: dict[str, np.ndarray], feature_mode: str) -> None:
    """One image per panel, time across and frequency up, on one colour scale."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    images = {name: magnitude_db(f, feature_mode) for name, f in panels.items()}
    top = max(float(np.max(image)) for image, _ in images.values())
    bottom = top - 80 if next(iter(images.values()))[1].endswith("(dB)") else \
        min(float(np.min(image)) for image, _ in images.values())
    figure, axes = plt.subplots(len(images), 1, figsize=(9, 2.6 * len(images)), sharex=True, squeeze=False)
    for ax, (name, (image, unit)) in zip(axes[:, 0], images.items()):
        shown = ax.imshow(image.T, origin="lower", aspect="auto", cmap="magma", vmin=bottom, vmax=top,
                          interpolation="nearest")
        ax.set_title(name, fontsize=9)
        ax.set_ylabel("bin")
        figure.colorbar(shown, ax=ax, label=unit)
    axes[-1, 0].set_xlabel("frame")
    figure.suptitle(title, fontsize=9)
    figure.savefig(path, dpi=80)
    plt.close(figure)


def write_examples(loader, out: str, count: int) -> list[str]:
    """The first `count` examples of the loader (its batches in order, epoch after epoch
    when there are fewer speech items) into `out`; returns one line per example."""
    os.makedirs(out, exist_ok=True)
    source = loader.source
    rate, mode = source.settings.sample_rate, source.settings.feature_mode
    lines: list[str] = []
    while len(lines) < count:
        before = len(lines)
        for number in range(len(loader)):
            for example in loader.examples(number)[:count - len(lines)]:
                lines.append(_write_example(example, os.path.join(out, str(len(lines))), rate, mode, source))
            if len(lines) == count:
                break
        if len(lines) == before:  # no speech file could be read
            break
        loader.set_epoch(loader.epoch + 1)
    return lines


def _write_example(example, stem: str, rate: int, mode: str, source) -> str:
    for part, name in (("mixture", "mixture"), ("speech", "clean"), ("noise", "noise")):
        write_float_wav(f"{stem}_{name}.wav", getattr(example, part), rate)
    snr = "silent speech" if example.silent else f"SNR {example.snr_db:.2f} dB"
    text = (f"{os.path.basename(stem)}: {example.speech_key} @ {example.speech_offset} + {example.noise_key} @ "
            f"{example.noise_offset}, {snr}, gain {example.gain:.3f}, {len(example.mixture) / rate:.2f} s")
    spectrogram_png(f"{stem}.png", text, {"mixture (features)": source.features(example.mixture),
                                         "target: clean speech (features)": source.features(example.speech)}, mode)
    return text
