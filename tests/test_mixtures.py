"""Speech and noise mixed on the fly (`FeatureLoader.mixtures`, `dazeruzaz mix`): features
exactly those of the audio the metadata describes, the drawn SNR, no clipping, looped noise,
the same batches for any threads and ranks, resume, damaged files, and the command's files."""

import json
import subprocess
import sys

import numpy as np
import pytest

for _name in ("dask", "distributed", "zarr", "tqdm"):
    pytest.importorskip(_name, reason="the corpus extra is not installed (pip install \"dazeruzaz[corpus]\")")

from dazeruzaz import rs  # noqa: E402
from dazeruzaz.loader import FeatureLoader  # noqa: E402

MODE = "hun00ns1"
RATE = 16000
CROP = 0.5


def signal(seconds: float, rate: int, seed: int, level: float) -> np.ndarray:
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    return (level * np.sin(2 * np.pi * rng.uniform(150, 900) * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 3 * t))
            + 0.1 * level * rng.standard_normal(t.size)).astype(np.float32)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """speech/: seven files, one shorter than the crop, one at 22.05 kHz, one silent;
    noise/: a long file, one shorter than the crop (looped), one at 8 kHz."""
    root = tmp_path_factory.mktemp("mixtures")
    speech, noise = root / "speech", root / "noise"
    speech.mkdir()
    noise.mkdir()
    for i, (seconds, rate) in enumerate([(1.3, 16000), (0.3, 16000), (0.9, 22050), (2.0, 16000), (0.7, 16000),
                                         (1.1, 16000), (0.6, 16000)]):
        rs.write_wav(str(speech / f"s{i}.wav"), signal(seconds, rate, i, 0.9), rate)
    rs.write_wav(str(speech / "s7_silent.wav"), np.zeros(RATE, np.float32), RATE)
    rs.write_wav(str(noise / "long.wav"), signal(3.0, 16000, 50, 0.8), 16000)
    rs.write_wav(str(noise / "short.wav"), signal(0.13, 16000, 51, 0.5), 16000)
    rs.write_wav(str(noise / "low.wav"), signal(1.0, 8000, 52, 0.7), 8000)
    return str(speech), str(noise)


def mixtures(files, **kwargs):
    settings = dict(batch_size=3, crop_seconds=CROP, seed=4, threads=1, snr_db=(-5.0, 10.0))
    return FeatureLoader.mixtures(*files, MODE, **{**settings, **kwargs})


def rebuilt(files, batch, j: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Mixture, speech part and noise part rebuilt from the batch's metadata alone: the speech
    crop, the noise crop read on from its offset round the end of its file, each part times its
    gain (in float64)."""
    n = int(batch.samples[j])
    speech = rs.read_audio(f"{files[0]}/{batch.speech_keys[j]}", RATE, "soxr_hq")
    speech = speech[batch.speech_offsets[j]:batch.speech_offsets[j] + n].astype(np.float64)
    noise = rs.read_audio(f"{files[1]}/{batch.noise_keys[j]}", RATE, "soxr_hq")
    noise = noise[(batch.noise_offsets[j] + np.arange(n)) % noise.size].astype(np.float64)
    speech_part = (speech * batch.gain[j]).astype(np.float32)
    noise_part = (noise * batch.noise_gain[j]).astype(np.float32)
    return speech_part + noise_part, speech_part, noise_part


def all_batches(loader) -> list:
    return list(loader)


def test_features_and_target_are_those_of_the_audio_the_metadata_describes(files):
    loader = mixtures(files, noise_features=True)
    seen_short_noise = seen_short_speech = False
    for batch in all_batches(loader):
        assert batch.features.shape == batch.target.shape == batch.noise.shape
        assert batch.features.shape[1] == len(rs.get_feature_from_audio(np.zeros(int(CROP * RATE), np.float32), MODE))
        for j in range(len(batch)):
            mixture, speech, noise = rebuilt(files, batch, j)
            n = batch.lengths[j]
            for got, audio in ((batch.features, mixture), (batch.target, speech), (batch.noise, noise)):
                expected = rs.get_feature_from_audio(audio, MODE)
                assert n == len(expected) and np.array_equal(got[j, :n], expected)
                assert not got[j, n:].any()
            seen_short_noise |= batch.noise_keys[j] == "short.wav"
            seen_short_speech |= batch.samples[j] < CROP * RATE
    assert seen_short_noise and seen_short_speech


def test_the_parts_meet_the_drawn_snr_and_the_mixture_never_clips(files):
    loader = mixtures(files, batch_size=8, snr_db=(-10.0, 30.0), gain_db=(6.0, 12.0))
    loader.set_epoch(2)
    (batch,) = all_batches(loader)
    examples = loader.examples(0)
    assert [e.speech_key for e in examples] == batch.speech_keys
    lowered = 0
    for j, e in enumerate(examples):
        assert np.array_equal(e.mixture, e.speech + e.noise) and np.max(np.abs(e.mixture)) <= 1.0
        if e.silent:
            assert e.speech_key == "s7_silent.wav" and np.isnan(batch.snr_db[j]) and not e.speech.any()
            assert e.noise_gain == e.gain  # the noise at its own level: no SNR scaling
            continue
        measured = 10 * np.log10(np.sum(e.speech.astype(np.float64) ** 2) / np.sum(e.noise.astype(np.float64) ** 2))
        assert abs(measured - batch.snr_db[j]) < 0.01 and -10 <= batch.snr_db[j] <= 30
        lowered += batch.gain[j] < 10 ** (6 / 20)  # below the lowest drawn level: scaled down to avoid clipping
    assert lowered > 0 and any(examples[j].silent for j in range(len(examples)))


def test_short_noise_is_looped(files):
    loader = mixtures(files, batch_size=8, snr_db=[0.0])
    for number in range(len(loader)):
        for e in loader.examples(number):
            if e.noise_key == "short.wav" and not e.silent:
                period = rs.read_audio(f"{files[1]}/short.wav", RATE, "soxr_hq").size
                assert len(e.noise) > period and np.array_equal(e.noise[period:], e.noise[:-period])
                return
    pytest.fail("no example drew the short noise")


def same(a, b) -> bool:
    return (a.speech_keys == b.speech_keys and a.noise_keys == b.noise_keys
            and all(np.array_equal(getattr(a, f), getattr(b, f), equal_nan=f == "snr_db")
                    for f in ("features", "target", "lengths", "samples", "snr_db", "gain", "speech_offsets",
                              "noise_offsets")))


def test_same_batches_for_any_threads_and_ranks(files):
    reference = all_batches(mixtures(files, threads=0))
    assert all(same(a, b) for a, b in zip(reference, all_batches(mixtures(files, threads=2))))
    assert len(reference) == 3
    # Two ranks together hold every example once, each equal to the one a single rank makes.
    single = {k: (b, j) for b in reference for j, k in enumerate(b.speech_keys)}
    ranks = [all_batches(mixtures(files, rank=r, world_size=2)) for r in range(2)]
    assert len(ranks[0]) == len(ranks[1])
    keys = [k for rank in ranks for b in rank for k in b.speech_keys]
    assert sorted(keys) == sorted(single)
    for rank in ranks:
        for b in rank:
            for j, key in enumerate(b.speech_keys):
                ref, i = single[key]
                assert np.array_equal(b.features[j], ref.features[i]) and np.array_equal(b.target[j], ref.target[i])
                assert np.array_equal(b.snr_db[j], ref.snr_db[i], equal_nan=True) and b.gain[j] == ref.gain[i]


def test_resume_from_a_state(files):
    expected = all_batches(mixtures(files))
    first = mixtures(files)
    iterator = iter(first)
    next(iterator)
    state = json.loads(json.dumps(first.state_dict()))
    iterator.close()
    resumed = mixtures(files)
    resumed.load_state_dict(state)
    assert all(same(a, b) for a, b in zip(all_batches(resumed), expected[1:], strict=True))


def test_damaged_speech_and_noise_are_passed_over_and_counted(files, tmp_path):
    speech, noise = tmp_path / "speech", tmp_path / "noise"
    speech.mkdir()
    noise.mkdir()
    for i in range(4):
        rs.write_wav(str(speech / f"s{i}.wav"), signal(0.6, RATE, i, 0.5), RATE)
    (speech / "s9_bad.wav").write_bytes(b"RIFF" + bytes(100))
    rs.write_wav(str(speech / "s8_empty.wav"), np.zeros(0, np.float32), RATE)  # no feature to make
    (noise / "a_bad.wav").write_bytes(b"RIFF" + bytes(100))
    rs.write_wav(str(noise / "b.wav"), signal(1.0, RATE, 9, 0.5), RATE)
    (noise / "c_bad.flac").write_bytes(b"fLaC" + bytes(100))
    loader = FeatureLoader.mixtures(str(speech), str(noise), MODE, batch_size=6, crop_seconds=CROP, threads=2)
    (batch,) = all_batches(loader)
    assert sorted(batch.speech_keys) == [f"s{i}.wav" for i in range(4)] and set(batch.noise_keys) == {"b.wav"}
    failed = {f.key for f in loader.failures.values()}
    assert {"s8_empty.wav", "s9_bad.wav"} < failed <= {"s8_empty.wav", "s9_bad.wav", "a_bad.wav", "c_bad.flac"}
    assert loader.failed == len(failed) == len({f.key for f in batch.failures})


def test_the_command_writes_wav_and_png_files(files, tmp_path):
    plt = pytest.importorskip("matplotlib.pyplot")
    out = tmp_path / "examples"
    run = subprocess.run([sys.executable, "-m", "dazeruzaz", "mix", *files, "--mode", MODE, "--out", str(out),
                          "--count", "3", "--snr-db", "0", "5", "--seconds", "0.4", "--seed", "1"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert len(run.stdout.splitlines()) == 4 and "SNR" in run.stdout
    for n in range(3):
        mixture, clean, noise = (rs.read_audio(str(out / f"{n}_{part}.wav"), RATE, None)
                                 for part in ("mixture", "clean", "noise"))
        assert mixture.size == clean.size == noise.size and np.array_equal(clean + noise, mixture)
        picture = plt.imread(out / f"{n}.png")
        assert picture.ndim == 3 and picture.shape[0] > 100 and picture.std() > 0


def test_command_usage_errors_exit_2(files, tmp_path):
    run = subprocess.run([sys.executable, "-m", "dazeruzaz", "mix", *files, "--mode", "nonsense",
                          "--out", str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 2 and run.stderr.startswith("dazeruzaz mix: ") and len(run.stderr.splitlines()) == 1


def test_torch_dataloader_workers_give_the_same_mixtures(files):
    torch = pytest.importorskip("torch")
    expected = all_batches(mixtures(files, threads=0))
    for workers in (0, 2):
        got = list(torch.utils.data.DataLoader(mixtures(files, threads=1).torch(), batch_size=None,
                                               num_workers=workers))
        assert [b["speech_keys"] for b in got] == [b.speech_keys for b in expected]
        for a, b in zip(got, expected):
            assert np.array_equal(a["features"].numpy(), b.features) and np.array_equal(a["target"].numpy(), b.target)
            assert np.array_equal(a["snr_db"].numpy(), b.snr_db, equal_nan=True)
