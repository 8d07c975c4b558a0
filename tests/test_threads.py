"""Long calls run without the interpreter lock: concurrent threads get exactly the results of
sequential calls, objects refuse a second thread with the borrow error, other threads progress."""
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from dazeruzaz import rs

RATE = 16000


def noise(n, seed):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32) * 0.3


@pytest.fixture(scope="module")
def wav_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("threads") / "speech.wav"
    rs.write_wav(str(path), noise(3 * 44100, 7), 44100)
    return str(path)


def feature_stream(mode, audio):
    gen = rs.FeatureGenerator(mode, {"speech": {"active": 1}})
    frames = -(-len(audio) // 2 // gen.ftransform_overlap)
    truth = {"speech": {"active": np.ones((frames, 1), np.float32)}}
    half = len(audio) // 2
    first = gen.execute_all(audio[:half], truth)
    return [first[0], first[1]["speech"]["active"], gen.execute_all(audio[half:], None)[0]]


def transforms(audio):
    fwd = rs.ForwardTransform(512, 128, 0, 256, "stft-olsa-hannd")
    inv = rs.InverseTransform(512, 128, 0, 256, "stft-olsa-hannd", 1.0, True)
    spectra = fwd.execute_all(audio)
    return [spectra, inv.execute_all(spectra), fwd.execute_all_with_energy(audio)[1]]


def streaming_resample(audio):
    r = rs.StreamingResampler(44100, 16000, "soxr_hq")
    return [r.process(c) for c in np.array_split(audio, 3)] + [r.flush()]


def detectors(seed):
    rng = np.random.default_rng(seed)
    sed = rs.SED(thresholds=[-38, -41, -48], index=[1], frame_size=64, num_classes=2, mutex=True)
    det = rs.NNPDetect(channels=2, classes=3, risethresh=[0.5], fallthresh=[0.3], riseframes=[2])
    probs = rng.random((2, 3, 40000), dtype=np.float32)
    return [sed.execute_all(rng.random(100_000, dtype=np.float32) * 1e-3), det.execute_all(probs, np.ones(40000, bool))]


def jobs(wav_path):
    a, b = noise(60 * RATE, 1), noise(45 * RATE, 2)
    spectra = rs.get_feature_from_audio(a, "hun00ns1")
    return {
        "features": lambda: [rs.get_feature_from_audio(a, "hun00ns1"), rs.get_feature_from_audio(b, "gfn32te10")],
        "rebuild": lambda: [rs.get_audio_from_feature(spectra, "hun00ns1"), rs.sov2nov(spectra, "hun00ns1")],
        "generator": lambda: feature_stream("mln64ts1", b),
        "read": lambda: [rs.read_audio(wav_path, RATE, "soxr_hq"), rs.raw_read_audio(wav_path)[0]],
        "resample": lambda: [rs.resample(a, RATE, 44100, "soxr_vhq"), rs.resample(b, RATE, 8000, "soxr_lq")],
        "streaming": lambda: streaming_resample(noise(5 * 44100, 3)),
        "transforms": lambda: transforms(b),
        "values": lambda: [rs.power_uncompress(rs.power_compress(spectra.view(np.complex64))),
                           rs.unstack_complex(spectra)],
        "detectors": lambda: detectors(4),
    }


def test_concurrent_calls_equal_sequential_ones(wav_path):
    work = jobs(wav_path)
    expected = {name: job() for name, job in work.items()}
    # Every job twice, on two threads at once, so each runs beside a different one.
    names = list(work) * 2
    with ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda name: work[name](), names))
    for name, got in zip(names, results):
        assert len(got) == len(expected[name])
        for g, e in zip(got, expected[name]):
            np.testing.assert_array_equal(g, e, err_msg=name)


def test_second_thread_gets_the_borrow_error_and_the_stream_stays_whole():
    chunks = [noise(4_000_000, 5), noise(10_000, 6)]
    undisturbed = rs.StreamingResampler(48000, 44100, "soxr_vhq")
    expected = [undisturbed.process(c) for c in chunks] + [undisturbed.flush()]

    r = rs.StreamingResampler(48000, 44100, "soxr_vhq")
    started, finished = threading.Event(), threading.Event()
    seen = {}

    def intruder():
        started.wait()
        while not finished.is_set():
            for name, call in (("process", lambda: r.process(chunks[1])), ("ratio", lambda: r.ratio)):
                try:
                    call()
                except RuntimeError as e:
                    seen.setdefault(name, str(e))
                except BaseException:  # the thread check, when the owner is between calls
                    pass
            if len(seen) == 2:
                return

    t = threading.Thread(target=intruder)
    t.start()
    started.set()
    got = [r.process(chunks[0])]
    finished.set()
    t.join()
    got += [r.process(chunks[1]), r.flush()]
    assert seen == {"process": "Already borrowed", "ratio": "Already mutably borrowed"}
    for g, e in zip(got, expected, strict=True):
        np.testing.assert_array_equal(g, e)


@pytest.mark.parametrize("call", [
    lambda a: rs.get_feature_from_audio(a, "pun00ns1"),
    lambda a: rs.resample(a, 48000, 44100, "soxr_vhq"),
    lambda a: rs.ForwardTransform(1024, 64, 0, 512, "stft-olsa-hannd").execute_all(a),
], ids=["features", "resample", "transform"])
def test_other_threads_progress_during_a_long_call(call):
    audio = noise(4_000_000, 8)
    stamps, stop, running = [], threading.Event(), threading.Event()

    def count():
        running.set()
        n = 0
        while not stop.is_set():
            n += 1
            if n % 100 == 0:
                stamps.append(time.perf_counter())

    t = threading.Thread(target=count)
    t.start()
    running.wait()
    start = time.perf_counter()
    call(audio)
    end = time.perf_counter()
    stop.set()
    t.join()
    # A thread switch at either end of the call can let the counter run there even if the
    # call held the lock throughout; only the middle half of the call tells.
    quarter = (end - start) / 4
    assert any(start + quarter < s < end - quarter for s in stamps)
