"""`dazeruzaz demo [DIR]`: the corpus job from end to end on a small speech corpus made on the
spot (espeak-ng, converted by ffmpeg into several formats and rates, plus one damaged file),
or on the user's own folder; then one item read back and its audio rebuilt, one training
batch drawn from the store, and the speech mixed with noise made on the spot into two
training examples written out to be heard and seen."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile

import numpy as np

from . import rs

MODE = "hun00ns1"
RATE = 16000

SENTENCES = [
    "Turn features into training data, one corpus at a time.",
    "The quick brown fox jumps over the lazy dog.",
    "Every file is read, resampled and cut into frames.",
    "A damaged file is reported, and the run goes on.",
    "Progress is shown while the workers write the store.",
    "Stop at any time; the next run resumes.",
]

# key -> ffmpeg output options (None: espeak-ng's own 22.05 kHz mono WAV; "sph": SPHERE written here)
FORMATS = {
    "speaker1/utt1.wav": None,
    "speaker1/utt2.flac": ["-ar", "44100", "-ac", "2", "-c:a", "flac"],
    "speaker2/utt3.mp3": ["-ar", "24000", "-c:a", "libmp3lame", "-b:a", "64k"],
    "speaker2/utt4.ogg": ["-ar", "32000", "-c:a", "libvorbis", "-q:a", "4"],
    "speaker3/utt5.sph": "sph",
    "speaker3/utt6.wav": ["-ar", "48000", "-ac", "2"],
}
DAMAGED = "speaker3/utt7.flac"


class DemoError(Exception):
    """The demo cannot run here (a missing tool); one line for the user."""


def _tool(name: str) -> str:
    path = shutil.which(name)
    if path is None:
        raise DemoError(f"{name} not found; `make demo` installs it (Debian package {name})")
    return path


def write_sphere(path: str, audio: np.ndarray, rate: int) -> None:
    """A NIST SPHERE file: a 1024-byte text header, then 16-bit little-endian PCM."""
    pcm = np.round(np.clip(audio, -1, 1) * 32767).astype("<i2")
    header = "\n".join(["NIST_1A", "   1024", f"sample_rate -i {rate}", f"sample_count -i {pcm.size}",
                        "sample_n_bytes -i 2", "channel_count -i 1", "sample_byte_format -s2 01",
                        "sample_coding -s3 pcm", "end_head", ""]).encode()
    with open(path, "wb") as f:
        f.write(header.ljust(1024, b" ") + pcm.tobytes())


def make_corpus(folder: str) -> str:
    """Speech in several formats and rates, a damaged file, and a manifest that gives each
    file its sentence as text truth. Returns the manifest's path."""
    espeak, ffmpeg = _tool("espeak-ng"), _tool("ffmpeg")
    lines = []
    for (key, options), sentence in zip(FORMATS.items(), SENTENCES):
        path = os.path.join(folder, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        spoken = path if options is None else os.path.join(folder, "speech.wav")
        subprocess.run([espeak, "-w", spoken, sentence], check=True)
        if options == "sph":
            write_sphere(path, *rs.raw_read_audio(spoken))
        elif options is not None:
            subprocess.run([ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-i", spoken, *options, path], check=True)
        lines.append({"path": key, "truth": {"text": {"sentence": sentence}}})
    os.remove(os.path.join(folder, "speech.wav"))
    with open(os.path.join(folder, DAMAGED), "wb") as f:
        f.write(b"fLaC" + bytes(range(256)) * 4)  # a FLAC signature over bytes that are no stream
    lines.append({"path": DAMAGED, "truth": {"text": {"sentence": "(damaged)"}}})
    manifest = os.path.join(folder, "corpus.jsonl")
    with open(manifest, "w") as f:
        f.writelines(json.dumps(line) + "\n" for line in lines)
    return manifest


def snr_db(reference: np.ndarray, estimate: np.ndarray) -> float:
    error = np.sum((reference.astype(np.float64) - estimate) ** 2)
    return float(10 * np.log10(np.sum(reference.astype(np.float64) ** 2) / max(error, 1e-300)))


def rebuild(item) -> str:
    """Audio from an item's stored features, compared with the source read afresh."""
    features = item.features[:]
    rebuilt = rs.get_audio_from_feature(features, MODE)
    audio = rs.read_audio(item.attrs["source"], RATE, "soxr_hq")
    # The last `delay` samples lack the frames that would complete them.
    delay = rs.FeatureGenerator(MODE).delay
    usable = min(audio.size, rebuilt.size) - delay
    return (f"{item.key}: features {features.shape} -> {rebuilt.size} samples rebuilt, "
            f"SNR {snr_db(audio[:usable], rebuilt[:usable]):.1f} dB against the source over its first {usable} "
            f"samples (the last {delay} are only partly rebuilt)")


def draw_batch(store: str) -> None:
    """One training batch from the store, as a training loop gets it."""
    from .loader import FeatureLoader

    loader = FeatureLoader(store, max_frames=2000, seed=0, threads=0)
    batch = next(iter(loader))
    print(f"\nFeatureLoader: {len(loader)} batches of at most 2000 frames this epoch; the first holds "
          f"features {batch.features.shape} {batch.features.dtype} (zero-padded), lengths {batch.lengths.tolist()}, "
          f"keys {batch.keys}")
    for category, params in batch.truth.items():
        for name, values in params.items():
            shown = values if isinstance(values, list) else f"{values.dtype} {values.shape}"
            print(f"  truth {category}:{name}: {shown}")


def coloured_noise(seconds: float, exponent: float, seed: int) -> np.ndarray:
    """Noise whose power falls as 1/f**exponent (1: pink, 2: brown), peaking at 0.5."""
    n = int(seconds * RATE)
    spectrum = np.fft.rfft(np.random.default_rng(seed).standard_normal(n))
    spectrum[1:] /= np.arange(1, spectrum.size) ** (exponent / 2)
    spectrum[0] = 0
    noise = np.fft.irfft(spectrum, n)
    return (0.5 * noise / np.max(np.abs(noise))).astype(np.float32)


def babble(sources: list[str]) -> np.ndarray:
    """Several voices at once: the first seconds of a few readable files, overlaid at
    staggered starts, peaking at 0.5."""
    voices = []
    for source in sources:
        try:
            voices.append(rs.read_audio(source, RATE, "soxr_hq")[:10 * RATE])
        except ValueError:
            continue
        if len(voices) == 4:
            break
    if not voices:
        raise DemoError("no readable audio to make babble noise from")
    out = np.zeros(max(k * RATE // 4 + len(v) for k, v in enumerate(voices)), np.float64)
    for k, voice in enumerate(voices):
        start = k * RATE // 4
        out[start:start + len(voice)] += voice
    return (0.5 * out / max(np.max(np.abs(out)), 1e-9)).astype(np.float32)


def mix_examples(inputs: list[str], work: str) -> None:
    """The speech corpus mixed with noise made on the spot (pink, brown, and a babble of its
    own speech), as FeatureLoader.mixtures makes training pairs; two examples written out."""
    from .corpus.inputs import collect_items
    from .loader import FeatureLoader, listen

    noise = os.path.join(work, "noise")
    os.makedirs(noise)
    rs.write_wav(os.path.join(noise, "pink.wav"), coloured_noise(6.0, 1.0, seed=1), RATE)
    rs.write_wav(os.path.join(noise, "brown.wav"), coloured_noise(6.0, 2.0, seed=2), RATE)
    rs.write_wav(os.path.join(noise, "babble.wav"), babble([item.source for item in collect_items(inputs).items]), RATE)
    loader = FeatureLoader.mixtures(inputs, noise, MODE, batch_size=2, snr_db=(0.0, 15.0), crop_seconds=3.0,
                                    sample_rate=RATE, seed=7)
    out = tempfile.mkdtemp(prefix="dazeruzaz-mixtures-")
    print(f"\nFeatureLoader.mixtures: the speech with pink, brown and babble noise at 0 to 15 dB SNR, "
          f"{MODE} features of each mixture and of its clean speech")
    for line in listen.write_examples(loader, out, 2):
        print(line)
    print(f"written to {out}: {{n}}_mixture.wav, {{n}}_clean.wav, {{n}}_noise.wav and {{n}}.png "
          f"(passed over: {loader.failed} unreadable file(s))")


def run(folder: str | None, corpus) -> int:
    with tempfile.TemporaryDirectory(prefix="dazeruzaz-demo-") as work:
        if folder is None:
            print(f"making a speech corpus with espeak-ng and ffmpeg in {work}")
            inputs = [make_corpus(os.path.join(work, "corpus"))]
        else:
            inputs = [folder]
        store = os.path.join(work, "features.zarr")
        print(f"extracting {MODE} features at {RATE} Hz into {store} on a local Dask cluster")
        report = corpus.extract_features(inputs, MODE, store, sample_rate=RATE)
        print(report)
        features = corpus.open_features(store)
        print(f"\nopen_features: {len(features)} items in {len(features.index.shard_names)} shard(s), read from "
              f"the store's index; feature mode {features.attrs['feature_mode']}, "
              f"{features.attrs['feature_parameters']} values per frame")
        if not features:
            return 1
        item = features[next(iter(features))]
        print(f"{item.key}: attributes {json.dumps(item.attrs)}")
        print(rebuild(item))
        draw_batch(store)
        mix_examples(inputs, work)
    return 0
