"""The corpus job end to end: the `dazeruzaz` command and `dazeruzaz.corpus` on one small
generated corpus (WAV, FLAC, MP3, Ogg, SPHERE at several rates, a manifest with truth, a
damaged file, a file too short for one feature), on a local cluster and on a real Dask
scheduler with two worker processes."""

import json
import os
import shutil
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

for _name in ("dask", "distributed", "zarr", "tqdm"):
    pytest.importorskip(_name, reason="the corpus extra is not installed (pip install \"dazeruzaz[corpus]\")")

import zarr  # noqa: E402

from audio_files import sphere, sphere_fields  # noqa: E402
from dazeruzaz import rs  # noqa: E402
from dazeruzaz.corpus import extract_features, open_features  # noqa: E402

# Decimation 2 and step 2: a file shorter than one hop of 64 samples gives no feature.
MODE = "bcn00nb2"
OTHER_MODE = "hun00ns1"
RATE = 16000
HOP = 64
TRUTH_PARAMETERS = {"speech": {"active": 2, "word": None}}
BAD = {"spk3/g.flac": "read: ", "spk3/h.wav": "features: Invalid parameter: too few frames to produce output", "labelled/two.wav": "has incorrect width: 3 != 2"}


def tone(seconds: float, rate: int, channels: int = 1, seed: int = 0) -> np.ndarray:
    """Mono (frames,) or, with channels, (channels, frames) as write_wav takes it."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    mono = 0.4 * np.sin(2 * np.pi * rng.uniform(100, 2000) * t) + 0.05 * rng.standard_normal(t.size)
    return np.repeat(mono[None, :], channels, axis=0).astype(np.float32).squeeze()


def ffmpeg(src: str, dst: str, *options: str) -> None:
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", src, *options, dst], check=True)


def frames(path: str) -> int:
    return -(-rs.read_audio(path, RATE, "soxr_hq").size // HOP)


@pytest.fixture(scope="session")
def corpus(tmp_path_factory):
    """Folder `corpus/` of plain files and a manifest over `labelled/` with frame and text
    truth. Returns (root, inputs)."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("the ffmpeg command is needed to write FLAC, MP3 and Ogg")
    root = tmp_path_factory.mktemp("corpus")
    c = root / "corpus"
    for d in ("spk1", "spk2", "spk3"):
        (c / d).mkdir(parents=True)
    rs.write_wav(str(c / "spk1/a.wav"), tone(1.0, 16000, seed=1), 16000)
    rs.write_wav(str(c / "spk1/b.wav"), tone(0.7, 22050, 2, seed=2), 22050)
    rs.write_wav(str(c / "spk1/long.wav"), tone(20.0, 16000, seed=5), 16000)  # features in several chunks
    source = str(root / "source.wav")
    rs.write_wav(source, tone(0.8, 44100, 2, seed=3), 44100)
    ffmpeg(source, str(c / "spk2/c.flac"), "-c:a", "flac")
    ffmpeg(source, str(c / "spk2/d.MP3"), "-f", "mp3", "-ar", "24000")  # upper-case extension
    ffmpeg(source, str(c / "spk2/e.ogg"), "-c:a", "libvorbis", "-ar", "32000")
    pcm = np.round(tone(0.5, 8000, seed=4) * 32767).astype("<i2")
    (c / "spk3/f.sph").write_bytes(sphere(sphere_fields(pcm.size, rate=8000), pcm.tobytes()))
    (c / "spk3/g.flac").write_bytes(b"fLaC" + bytes(range(256)))
    rs.write_wav(str(c / "spk3/h.wav"), tone(0.002, 16000), 16000)  # 32 samples
    (c / "notes.txt").write_text("not audio: passed over")
    (c / ".hidden.wav").write_bytes(b"an editor's backup, passed over")

    lab = root / "labelled"
    lab.mkdir()
    lines = []
    for i, name in enumerate(("one", "two")):
        path = lab / f"{name}.wav"
        rs.write_wav(str(path), tone(0.6 + 0.1 * i, 16000, seed=10 + i), 16000)
        width = 3 if name == "two" else 2  # two's truth is wider than configured
        active = np.random.default_rng(i).random((frames(str(path)), width), dtype=np.float32)
        np.save(lab / f"{name}.npy", active)
        line = {"path": f"{name}.wav", "truth": {"speech": {"active": f"{name}.npy", "word": name}}}
        if name == "one":
            line["key"] = "labelled/first"
        lines.append(json.dumps(line))
    (lab / "labels.jsonl").write_text("\n".join(lines) + "\n")
    return root, [str(c), str(lab / "labels.jsonl")]


def dazeruzaz(*args: str, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "dazeruzaz", *args], capture_output=True, text=True,
                          cwd=cwd, timeout=300)


def expected_item(source: str, truth: dict | None, truth_dir: str) -> tuple[np.ndarray, dict | None]:
    """What the generator gives in this process for one file."""
    audio = rs.read_audio(source, RATE, "soxr_hq")
    if truth is None:
        return rs.get_feature_from_audio(audio, MODE), None
    truth_in = {"speech": {"active": np.load(os.path.join(truth_dir, truth["speech"]["active"])),
                           "word": truth["speech"]["word"]}}
    return rs.FeatureGenerator(MODE, TRUTH_PARAMETERS).execute_all(audio, truth_in)


def expected_store(root) -> dict:
    """key -> (features, truth) for every file that should succeed."""
    out = {}
    c = root / "corpus"
    for key in ("spk1/a.wav", "spk1/b.wav", "spk1/long.wav", "spk2/c.flac", "spk2/d.MP3", "spk2/e.ogg", "spk3/f.sph"):
        out[f"corpus/{key}"] = expected_item(str(c / key), None, "")
    lab = root / "labelled"
    out["labelled/first"] = expected_item(str(lab / "one.wav"), {"speech": {"active": "one.npy", "word": "one"}},
                                          str(lab))
    return out


def store_contents(path) -> dict:
    """key -> (features, truth, attrs) read back through open_features."""
    items = open_features(path)
    out = {}
    for key in items:
        item = items[key]
        truth = {c: {p: v if isinstance(v, str) else v[:] for p, v in params.items()}
                 for c, params in item.truth.items()}
        out[key] = (item.features[:], truth, item.attrs)
    return out


@pytest.fixture(scope="session")
def made(corpus, tmp_path_factory):
    """The corpus through the command on a local cluster of two workers, once per run."""
    root, inputs = corpus
    store = tmp_path_factory.mktemp("stores") / "features.zarr"
    run = dazeruzaz("features", *inputs, "--mode", MODE, "--out", str(store), "--workers", "2")
    return store, run


def test_store_holds_exactly_the_in_process_results(corpus, made):
    root, _ = corpus
    store, run = made
    assert run.returncode == 1, run.stderr
    assert run.stderr == ""  # no progress bar when standard error is not a terminal, no traceback
    got = store_contents(store)
    want = expected_store(root)
    assert sorted(got) == sorted(want)
    for key, (features, truth) in want.items():
        stored, stored_truth, attrs = got[key]
        assert stored.dtype == np.float32 and np.array_equal(stored, features), key
        if truth is None:
            assert stored_truth == {}, key
        else:
            assert np.array_equal(stored_truth["speech"]["active"], truth["speech"]["active"])
            assert stored_truth["speech"]["word"] == truth["speech"]["word"] == "one"
        assert attrs["complete"] is True
    assert open_features(store)["corpus/spk1/long.wav"].features.nchunks > 1
    b = got["corpus/spk1/b.wav"][2]
    assert (b["source_sample_rate"], b["source_channels"]) == (22050, 2)
    assert b["num_samples"] == rs.read_audio(b["source"], RATE, "soxr_hq").size
    assert b["duration"] == pytest.approx(b["num_samples"] / RATE)
    assert b["source"] == str(root / "corpus/spk1/b.wav")


def test_failures_are_reported_with_source_and_message(corpus, made):
    root, _ = corpus
    store, run = made
    failed = zarr.open_group(str(store), mode="r").attrs["failed"]
    by_key = {f["key"].removeprefix("corpus/"): f for f in failed}
    assert sorted(by_key) == sorted(BAD)
    for key, message in BAD.items():
        assert message in by_key[key]["error"]
        assert f"failed: {by_key[key]['source']} ({by_key[key]['key']}): {by_key[key]['error']}" in run.stdout
    assert by_key["spk3/g.flac"]["source"] == str(root / "corpus/spk3/g.flac")
    assert "8 done, 0 skipped (already complete), 3 failed" in run.stdout
    attrs = zarr.open_group(str(store), mode="r").attrs
    assert (attrs["feature_mode"], attrs["sample_rate"], attrs["resample_mode"]) == (MODE, RATE, "soxr_hq")
    assert attrs["truth_parameters"] == TRUTH_PARAMETERS
    assert (attrs["feature_parameters"], attrs["stride"]) == (rs.feature_parameters(MODE), 2)


def test_resume_skips_complete_items_and_redoes_incomplete_ones(corpus, made, tmp_path):
    root, inputs = corpus
    store = tmp_path / "copy.zarr"
    shutil.copytree(made[0], store)
    before = store_contents(store)

    again = extract_features(inputs, MODE, store, workers=1, progress=False)
    assert (again.done, again.skipped, again.failed) == (0, 8, 3)

    # An item that lost its last write, with a stale array from an older attempt, and one
    # whose attributes were cut short mid-write: neither is listed, both are redone.
    group = zarr.open_group(str(store / "corpus/spk1/a.wav"), mode="r+")
    group.attrs.put({"source": "stale"})
    group.create_array("stale", shape=(1,), dtype="float32")
    meta = store / "corpus/spk2/e.ogg/zarr.json"
    meta.write_text(meta.read_text()[:40])
    assert set(open_features(store)) == set(before) - {"corpus/spk1/a.wav", "corpus/spk2/e.ogg"}

    redo = extract_features(inputs, MODE, store, workers=1, progress=False)
    assert (redo.done, redo.skipped, redo.failed) == (2, 6, 3)
    after = store_contents(store)
    assert sorted(after) == sorted(before)
    for key, (features, _, attrs) in before.items():
        assert np.array_equal(after[key][0], features) and after[key][2] == attrs, key
    assert "stale" not in zarr.open_group(str(store / "corpus/spk1/a.wav"), mode="r")


def test_store_made_with_other_settings_is_refused_until_no_resume(corpus, tmp_path):
    root, _ = corpus
    one = str(root / "corpus/spk1/a.wav")
    store = tmp_path / "s.zarr"
    assert dazeruzaz("features", one, "--mode", MODE, "--out", str(store), "--quiet").returncode == 0
    refused = dazeruzaz("features", one, "--mode", OTHER_MODE, "--out", str(store))
    assert refused.returncode == 2 and refused.stdout == ""
    assert refused.stderr.count("\n") == 1 and f"feature_mode={MODE!r} (now {OTHER_MODE!r})" in refused.stderr
    assert open_features(store).attrs["feature_mode"] == MODE

    rewritten = dazeruzaz("features", one, "--mode", OTHER_MODE, "--out", str(store), "--no-resume", "--quiet")
    assert rewritten.returncode == 0, rewritten.stderr
    items = open_features(store)
    assert items.attrs["feature_mode"] == OTHER_MODE
    assert np.array_equal(items["a.wav"].features[:],
                          rs.get_feature_from_audio(rs.read_audio(one, RATE, "soxr_hq"), OTHER_MODE))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def dask_cluster(request):
    """`dask scheduler` and two `dask worker` processes on loopback, stopped by process id."""
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    if not os.path.exists(dask):
        pytest.skip(f"no dask command beside {sys.executable}")
    address = f"tcp://127.0.0.1:{free_port()}"
    common = ["--no-dashboard"]
    procs = [subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1], *common],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]

    def stop():
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    request.addfinalizer(stop)
    for _ in range(2):
        procs.append(subprocess.Popen([dask, "worker", address, "--nthreads", "1", "--host", "127.0.0.1",
                                       "--no-nanny", *common], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    from distributed import Client

    with Client(address, timeout="30s") as client:
        client.wait_for_workers(2, timeout=60)
    return address


def test_a_dask_scheduler_with_two_workers_makes_the_same_store(corpus, made, dask_cluster, tmp_path):
    _, inputs = corpus
    store = tmp_path / "cluster.zarr"
    report = extract_features(inputs, MODE, store, scheduler=dask_cluster, progress=False)
    assert (report.done, report.failed) == (8, 3)
    local = store_contents(made[0])
    remote = store_contents(store)
    assert sorted(remote) == sorted(local)
    for key, (features, truth, attrs) in local.items():
        assert np.array_equal(remote[key][0], features), key
        assert remote[key][2] == attrs, key
        assert remote[key][1].keys() == truth.keys()
    failed = lambda path: sorted(json.dumps(f, sort_keys=True) for f in zarr.open_group(str(path), mode="r").attrs["failed"])
    assert failed(store) == failed(made[0])


@pytest.mark.parametrize("args, message", [
    (["--mode", "hun00ns01"], "feature mode 'hun00ns01': Invalid feature mode"),
    (["--mode", MODE, "--resample-mode", "best"], "unknown resample mode 'best'"),
    (["--mode", MODE, "--workers", "0"], "argument --workers: must be at least 1"),
    (["--mode", MODE, "--rate", "fast"], "argument --rate: not a whole number"),
    (["--mode", MODE, "--workers", "2", "--scheduler", "tcp://127.0.0.1:9"], "workers apply to the local cluster only"),
    (["--out", "x.zarr"], "the following arguments are required: --mode"),
    (["--mode", MODE, "--truth-parameters", "{speech"], "argument --truth-parameters: not JSON"),
    (["--mode", MODE, "--truth-parameters", '{"e": {"c": ["a", "a"]}}'],
     "truth parameter e:c: a list of label names must hold one or more distinct strings"),
])
def test_bad_arguments_exit_2_with_one_line(corpus, tmp_path, args, message):
    root, _ = corpus
    if "--out" not in args:
        args = [*args, "--out", str(tmp_path / "s.zarr")]
    run = dazeruzaz("features", str(root / "corpus/spk1/a.wav"), *args)
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr.count("\n") == 1 and message in run.stderr, run.stderr
    assert not (tmp_path / "s.zarr").exists()


def test_key_clashes_and_unusable_inputs_exit_2_before_any_work(corpus, tmp_path):
    root, _ = corpus
    c = root / "corpus"
    clash = tmp_path / "clash.jsonl"
    clash.write_text(json.dumps({"path": str(c / "spk1/a.wav"), "key": "k"}) + "\n"
                     + json.dumps({"path": str(c / "spk1/b.wav"), "key": "k"}) + "\n")
    nested = tmp_path / "nested.jsonl"
    nested.write_text(json.dumps({"path": str(c / "spk1/a.wav"), "key": "k"}) + "\n"
                      + json.dumps({"path": str(c / "spk1/b.wav"), "key": "k/b"}) + "\n")
    occupied = tmp_path / "occupied"
    occupied.mkdir()
    (occupied / "thesis.txt").write_text("keep me")
    cases = [
        ([str(c / "spk1"), str(c / "spk1/a.wav")], "tmp.zarr", "both have the key 'a.wav'"),
        ([str(clash)], "tmp.zarr", "both have the key 'k'"),
        ([str(nested)], "tmp.zarr", "lies inside the item 'k'"),
        ([str(tmp_path / "missing")], "tmp.zarr", "input not found"),
        ([str(c / "spk1/a.wav")], str(occupied), "folder with files in it"),
    ]
    for inputs, out, message in cases:
        run = dazeruzaz("features", *inputs, "--mode", MODE, "--out", str(tmp_path / out))
        assert run.returncode == 2 and run.stderr.count("\n") == 1 and message in run.stderr, (inputs, run.stderr)
    assert not (tmp_path / "tmp.zarr").exists()
    assert (occupied / "thesis.txt").read_text() == "keep me"


@pytest.mark.parametrize("command", [[], ["features"], ["info"], ["mode"], ["demo"]])
def test_help(command):
    run = dazeruzaz(*command, "--help")
    assert run.returncode == 0 and run.stdout.startswith(f"usage: dazeruzaz {' '.join(command)}".rstrip())


def test_info_prints_a_row_per_file_and_fails_on_a_bad_one(corpus):
    root, _ = corpus
    good = str(root / "corpus/spk1/b.wav")
    run = dazeruzaz("info", good)
    assert run.returncode == 0
    assert run.stdout.splitlines()[1].split() == ["22050", "2", str(int(0.7 * 22050)), f"{0.7:.3f}s", good]
    bad = dazeruzaz("info", good, str(root / "corpus/spk3/g.flac"))
    assert bad.returncode == 1 and "g.flac: error: " in bad.stdout.splitlines()[2]


@pytest.mark.parametrize("mode, lines", [
    ("hun00ns1", ["compression plcd3", "length 400, hop 100", "none: one value per bin, bins 0..200 (201)",
                  "402 per frame, 402 per feature; features have shape (N, 1, 402)", "samples/feature 100",
                  "rebuild audio   yes"]),
    ("gfn32te10", ["compression cbrte", "length 256, hop 64", "32 overlapping triangular bands",
                   "stride 10, step 8", "samples/feature 512", "rebuild audio   no"]),
])
def test_mode_describes_a_mode(mode, lines):
    run = dazeruzaz("mode", mode)
    assert run.returncode == 0
    for line in lines:
        assert line in run.stdout, line
    bad = dazeruzaz("mode", mode, "hun00ns01")
    assert bad.returncode == 2 and bad.stdout == "" and "Invalid feature mode" in bad.stderr


def test_import_without_the_extra_says_how_to_install_it():
    code = ("import importlib.util as u; find = u.find_spec\n"
            "u.find_spec = lambda name, *a: None if name == 'zarr' else find(name, *a)\n"
            "try:\n    import dazeruzaz.corpus\nexcept ImportError as exc:\n    print(exc)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "zarr" in out and 'pip install "dazeruzaz[corpus]"' in out


def test_a_store_behind_a_url_holds_the_same_items():
    """Stores that are not local folders go through Zarr's store interface (here fsspec's
    in-memory file system): features over several chunks, frame and text truth."""
    from dazeruzaz.corpus import store as store_io

    url = f"memory://dazeruzaz-{os.getpid()}-{time.monotonic_ns()}"
    store_io.create(url, store_io.Settings(MODE, RATE, "soxr_hq", TRUTH_PARAMETERS))
    features = np.random.default_rng(0).random((3000, 2, 129), dtype=np.float32)
    active = np.random.default_rng(1).random((3000, 2, 2), dtype=np.float32)
    store_io.write_item(store_io.open_root(url), "a/b.wav", features, {"speech": {"active": active, "word": "w"}},
                        {"source": "x"}, set())
    items = open_features(url)
    assert list(items) == ["a/b.wav"] and items["a/b.wav"].features.nchunks > 1
    assert np.array_equal(items["a/b.wav"].features[:], features)
    assert np.array_equal(items["a/b.wav"].truth["speech"]["active"][:], active)
    assert items["a/b.wav"].truth["speech"]["word"] == "w" and items["a/b.wav"].attrs["complete"] is True


@pytest.mark.parametrize("made_here", [False, True])
def test_demo_reports_and_rebuilds_audio(corpus, made_here):
    root, _ = corpus
    if made_here and shutil.which("espeak-ng") is None:
        pytest.skip("espeak-ng is not installed (make demo installs it)")
    if made_here and "libasan" in os.environ.get("LD_PRELOAD", ""):
        # The sanitizer build preloads its runtime into every child, and espeak-ng hangs under it.
        pytest.skip("espeak-ng hangs with the sanitizer runtime preloaded")
    run = dazeruzaz("demo") if made_here else dazeruzaz("demo", str(root / "corpus/spk1"))
    assert run.returncode == 0, run.stderr
    if made_here:
        assert "6 done, 0 skipped (already complete), 1 failed" in run.stdout
        assert "failed: " in run.stdout and "utt7.flac" in run.stdout
    else:
        assert "3 done, 0 skipped (already complete), 0 failed" in run.stdout
    snr = float(run.stdout.split("SNR ")[1].split(" dB")[0])
    assert snr > 60  # hun00ns1 features rebuild the audio to float32 rounding
