"""The corpus job end to end: the `dazeruzaz` command and `dazeruzaz.corpus` on one small
generated corpus (WAV, FLAC, MP3, Ogg, SPHERE at several rates, a manifest with truth, a
damaged file, a file too short for one feature), on a local cluster and on a real Dask
scheduler with two worker processes."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import numpy as np
import pytest

for _name in ("dask", "distributed", "zarr", "tqdm"):
    pytest.importorskip(_name, reason="the corpus extra is not installed (pip install \"dazeruzaz[corpus]\")")

import zarr  # noqa: E402

from audio_files import sphere, sphere_fields  # noqa: E402
from processes import command, free_port, start_dask, stop  # noqa: E402
from dazeruzaz import rs  # noqa: E402
from dazeruzaz.corpus import extract_features, open_features  # noqa: E402

# Decimation 2 and step 2: a file shorter than one hop of 64 samples gives no feature.
MODE = "bcn00nb2"
OTHER_MODE = "hun00ns1"
RATE = 16000
HOP = 64
TRUTH_PARAMETERS = {"speech": {"active": 2, "word": None}}
BAD = {"spk3/g.flac": "read: ", "spk3/h.wav": "features: Invalid parameter: too few frames to produce output"}
BAD_TRUTH = {"two.wav": "has incorrect width: 3 != 2",
             "three.wav": "truth: speech:active has 5 rows, the audio has 200 frames (hop 64, 12800 samples",
             "four.wav": "truth: the store's truth parameter speech:active is missing"}
GOOD = ("spk1/a.wav", "spk1/b.wav", "spk1/long.wav", "spk2/c.flac", "spk2/d.MP3", "spk2/e.ogg", "spk2/i.opus",
        "spk3/f.sph")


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
    ffmpeg(source, str(c / "spk2/i.opus"), "-c:a", "libopus", "-ar", "48000")  # not in get_supported_formats
    pcm = np.round(tone(0.5, 8000, seed=4) * 32767).astype("<i2")
    (c / "spk3/f.sph").write_bytes(sphere(sphere_fields(pcm.size, rate=8000), pcm.tobytes()))
    (c / "spk3/g.flac").write_bytes(b"fLaC" + bytes(range(256)))
    rs.write_wav(str(c / "spk3/h.wav"), tone(0.002, 16000), 16000)  # 32 samples
    (c / "notes.txt").write_text("not audio: passed over")
    (c / ".hidden.wav").write_bytes(b"an editor's backup, passed over")

    lab = root / "labelled"
    lab.mkdir()
    lines = []
    for i, name in enumerate(("one", "two", "three", "four", "five")):
        path = lab / f"{name}.wav"
        rs.write_wav(str(path), tone(0.6 + 0.1 * i, 16000, seed=10 + i), 16000)
        width = 3 if name == "two" else 2  # two's truth is wider than configured
        rows = 5 if name == "three" else frames(str(path))  # three's truth was made for another hop
        active = np.random.default_rng(i).random((rows, width), dtype=np.float32)
        np.save(lab / f"{name}.npy", active)
        truth = {"active": f"{name}.npy", "word": name}
        if name == "four":
            del truth["active"]  # four lacks a parameter of the store
        line = {"path": f"{name}.wav", "truth": {"speech": truth}}
        if name == "one":
            line["key"] = "labelled/first"
        lines.append(json.dumps(line))
    (lab / "labels.jsonl").write_text("\n".join(lines) + "\n")
    return root, [str(c), str(lab / "labels.jsonl")]


def dazeruzaz(*args: str, cwd=None, env=None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "dazeruzaz", *args], capture_output=True, text=True,
                          cwd=cwd, timeout=300, env=env)


def expected_item(source: str, truth: dict | None, truth_dir: str) -> tuple[np.ndarray, dict | None]:
    """What the generator gives in this process for one file."""
    audio = rs.read_audio(source, RATE, "soxr_hq")
    if truth is None:
        return rs.get_feature_from_audio(audio, MODE), None
    truth_in = {"speech": {"active": np.load(os.path.join(truth_dir, truth["speech"]["active"])),
                           "word": truth["speech"]["word"]}}
    return rs.FeatureGenerator(MODE, TRUTH_PARAMETERS).execute_all(audio, truth_in)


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


def same_contents(a: dict, b: dict) -> None:
    assert sorted(a) == sorted(b)
    for key, (features, truth, attrs) in a.items():
        assert np.array_equal(b[key][0], features), key
        assert b[key][1].keys() == truth.keys(), key
        strip = lambda attrs: {k: v for k, v in attrs.items() if k not in ("shard", "first_row")}
        assert strip(b[key][2]) == strip(attrs), key


@pytest.fixture(scope="session")
def made(corpus, tmp_path_factory):
    """The corpus folder through the command on a local cluster of two workers, once per run."""
    root, inputs = corpus
    store = tmp_path_factory.mktemp("stores") / "features.zarr"
    run = dazeruzaz("features", inputs[0], "--mode", MODE, "--out", str(store), "--workers", "2")
    return store, run


@pytest.fixture(scope="session")
def made_with_truth(corpus, tmp_path_factory):
    """The manifest with frame and text truth, in this process."""
    root, inputs = corpus
    store = tmp_path_factory.mktemp("stores") / "truth.zarr"
    return store, extract_features(inputs[1], MODE, store, workers=2, progress=False)


def test_store_holds_exactly_the_in_process_results(corpus, made):
    root, _ = corpus
    store, run = made
    assert run.returncode == 1, run.stderr
    assert run.stderr == ""  # no progress bar when standard error is not a terminal, no traceback
    assert "8 done, 0 skipped (already in the store), 2 failed" in run.stdout
    assert "passed over in folders: 1 hidden files, 1 not audio (.txt)" in run.stdout
    got = store_contents(store)
    assert sorted(got) == sorted(GOOD)
    for key in GOOD:
        stored, stored_truth, attrs = got[key]
        want, _ = expected_item(str(root / "corpus" / key), None, "")
        assert stored.dtype == np.float32 and np.array_equal(stored, want), key
        assert stored_truth == {}, key
    b = got["spk1/b.wav"][2]
    assert (b["source_sample_rate"], b["source_channels"]) == (22050, 2)
    assert b["num_samples"] == rs.read_audio(b["source"], RATE, "soxr_hq").size
    assert b["duration"] == pytest.approx(b["num_samples"] / RATE)
    assert b["source"] == str(root / "corpus/spk1/b.wav")
    item = open_features(store)["spk1/long.wav"]
    assert np.array_equal(item.features[100:103], got["spk1/long.wav"][0][100:103])


def test_failures_are_recorded_with_source_and_message(corpus, made):
    root, _ = corpus
    store, run = made
    failed = open_features(store).failures
    by_key = {f["key"]: f for f in failed}
    assert sorted(by_key) == sorted(BAD)
    for key, message in BAD.items():
        assert message in by_key[key]["error"]
        assert f"failed: {by_key[key]['source']} ({key}): {by_key[key]['error']}" in run.stdout
    assert by_key["spk3/g.flac"]["source"] == str(root / "corpus/spk3/g.flac")
    attrs = open_features(store).attrs
    assert (attrs["feature_mode"], attrs["sample_rate"], attrs["resample_mode"], attrs["dtype"]) == \
        (MODE, RATE, "soxr_hq", "float32")
    assert (attrs["feature_parameters"], attrs["stride"]) == (rs.feature_parameters(MODE), 2)
    assert attrs["key_root"] == str(root / "corpus")


def test_truth_is_stored_and_bad_truth_is_a_failure(corpus, made_with_truth):
    root, _ = corpus
    store, report = made_with_truth
    lab = root / "labelled"
    assert (report.done, report.failed) == (2, 3)
    got = store_contents(store)
    assert sorted(got) == ["five.wav", "labelled/first"]
    for key, name in (("labelled/first", "one"), ("five.wav", "five")):
        features, truth = expected_item(str(lab / f"{name}.wav"), {"speech": {"active": f"{name}.npy", "word": name}},
                                        str(lab))
        stored, stored_truth, _ = got[key]
        assert np.array_equal(stored, features)
        assert np.array_equal(stored_truth["speech"]["active"], truth["speech"]["active"])
        assert stored_truth["speech"]["word"] == name
    messages = {f.key: f.message for f in report.failures}
    assert sorted(messages) == sorted(BAD_TRUTH)
    for key, message in BAD_TRUTH.items():
        assert message in messages[key], messages[key]
    assert open_features(store).attrs["truth_parameters"] == TRUTH_PARAMETERS


def test_the_layout_reads_with_zarr_alone(made_with_truth):
    """What the README promises: the index columns and each shard's rows through zarr-python."""
    store, _ = made_with_truth
    items = open_features(store)
    root = zarr.open_group(str(store), mode="r")
    index = root["index"]
    n = index.attrs["items"]
    offsets = index["key/offsets"][:]
    blob = bytes(index["key/utf8"][:])
    keys = [blob[offsets[i]:offsets[i + 1]].decode() for i in range(n)]
    assert keys == list(items)
    for i, key in enumerate(keys):
        shard = root[f"shards/{index.attrs['shards'][index['shard'][i]]}"]
        first, rows = index["first_row"][i], index["rows"][i]
        assert np.array_equal(shard["features"][first:first + rows], items[key].features[:])
        assert np.array_equal(shard["truth/speech/active"][first:first + rows],
                              items[key].truth["speech"]["active"][:])
        record = shard.attrs["items"]
        assert record["key"][record["first_row"].index(first)] == key
    failures = root["failures"]
    assert failures.attrs["count"] == 3


def test_a_killed_run_resumes_to_the_same_store(tmp_path):
    """SIGKILL after the first shard is committed; the next run takes over the lock, drops
    the uncommitted shards, redoes their items and ends with the store of an undisturbed run."""
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(400):
        rs.write_wav(str(folder / f"{i:03d}.wav"), tone(2.0, 44100, seed=i), 44100)
    whole = tmp_path / "whole.zarr"
    assert dazeruzaz("features", str(folder), "--mode", MODE, "--out", str(whole), "--workers", "1").returncode == 0

    killed = tmp_path / "killed.zarr"
    run = subprocess.Popen([sys.executable, "-m", "dazeruzaz", "features", str(folder), "--mode", MODE,
                            "--out", str(killed), "--workers", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 120
        while not list(killed.glob("shards/*/zarr.json")) and time.monotonic() < deadline:
            time.sleep(0.005)
        os.kill(run.pid, signal.SIGKILL)
    finally:
        run.wait()
    assert run.returncode == -signal.SIGKILL
    assert (killed / "writer.lock").exists() and not (killed / "index/zarr.json").exists()
    part = open_features(killed)  # no index: read from the shards' own records
    assert 0 < len(part) < 400

    again = dazeruzaz("features", str(folder), "--mode", MODE, "--out", str(killed), "--workers", "1")
    assert again.returncode == 0, again.stderr
    assert f"{400 - len(part)} done, {len(part)} skipped" in again.stdout
    same_contents(store_contents(whole), store_contents(killed))
    assert not (killed / "writer.lock").exists()


def test_a_missing_or_stale_index_is_rebuilt_from_the_shards(corpus, made, tmp_path):
    store = tmp_path / "copy.zarr"
    shutil.copytree(made[0], store)
    before = store_contents(store)
    shutil.rmtree(store / "index")
    same_contents(before, store_contents(store))

    # A shard whose commit never happened: its items are not listed, and a run redoes them.
    items = open_features(store)
    lost = items.index.shard_names[items.index.shard[items.index.find("spk1/b.wav")]]
    record = zarr.open_group(str(store / "shards" / lost), mode="r").attrs["items"]
    (store / "shards" / lost / "zarr.json").unlink()
    assert set(open_features(store)) == set(before) - set(record["key"])
    report = extract_features(corpus[1][0], MODE, store, workers=1, progress=False)
    assert (report.done, report.skipped) == (len(record["key"]), len(before) - len(record["key"]))
    same_contents(before, store_contents(store))
    assert not (store / "shards" / lost).exists()


def test_keys_stay_relative_to_the_key_root_of_the_store(corpus, tmp_path):
    root, _ = corpus
    c = root / "corpus"
    store = tmp_path / "k.zarr"
    first = dazeruzaz("features", str(c / "spk1"), "--mode", MODE, "--out", str(store), "--key-root", str(c))
    assert first.returncode == 0, first.stderr
    assert sorted(open_features(store)) == ["spk1/a.wav", "spk1/b.wav", "spk1/long.wav"]
    second = extract_features([c / "spk1", c / "spk2"], MODE, store, workers=1, progress=False)
    assert (second.done, second.skipped) == (4, 3)
    assert sorted(open_features(store)) == sorted(k for k in GOOD if k.startswith(("spk1", "spk2")))

    outside = dazeruzaz("features", str(root / "labelled/one.wav"), "--mode", MODE, "--out", str(store))
    assert outside.returncode == 2 and outside.stderr.count("\n") == 1
    assert f"lies outside the key root {c}" in outside.stderr and "--key-root" in outside.stderr


def test_store_made_with_other_settings_is_refused_until_no_resume(corpus, tmp_path):
    root, _ = corpus
    one = str(root / "corpus/spk1/a.wav")
    store = tmp_path / "s.zarr"
    assert dazeruzaz("features", one, "--mode", MODE, "--out", str(store), "--quiet").returncode == 0
    for args, difference in ((["--mode", OTHER_MODE], f"feature_mode={MODE!r} (now {OTHER_MODE!r})"),
                             (["--mode", MODE, "--dtype", "float16"], "dtype='float32' (now 'float16')")):
        refused = dazeruzaz("features", one, *args, "--out", str(store))
        assert refused.returncode == 2 and refused.stdout == ""
        assert refused.stderr.count("\n") == 1 and difference in refused.stderr
    assert open_features(store).attrs["feature_mode"] == MODE

    rewritten = dazeruzaz("features", one, "--mode", OTHER_MODE, "--out", str(store), "--no-resume", "--quiet",
                          "--dtype", "float16")
    assert rewritten.returncode == 0, rewritten.stderr
    items = open_features(store)
    assert (items.attrs["feature_mode"], items.dtype) == (OTHER_MODE, np.float16)
    features = items["a.wav"].features[:]
    assert features.dtype == np.float16
    assert np.array_equal(features, rs.get_feature_from_audio(rs.read_audio(one, RATE, "soxr_hq"),
                                                              OTHER_MODE).astype(np.float16))


def test_a_store_of_the_earlier_layout_is_refused_until_rewritten(corpus, tmp_path):
    root, _ = corpus
    one = str(root / "corpus/spk1/a.wav")
    store = tmp_path / "old.zarr"
    zarr.open_group(str(store), mode="w", attributes={"feature_mode": MODE, "sample_rate": RATE})
    refused = dazeruzaz("features", one, "--mode", MODE, "--out", str(store))
    assert refused.returncode == 2 and refused.stderr.count("\n") == 1
    assert "earlier layout" in refused.stderr and "--no-resume" in refused.stderr
    with pytest.raises(ValueError, match="earlier layout"):
        open_features(store)
    assert dazeruzaz("features", one, "--mode", MODE, "--out", str(store), "--no-resume").returncode == 0
    assert list(open_features(store)) == ["a.wav"]


def test_a_store_being_written_is_refused(corpus, tmp_path):
    root, _ = corpus
    one = str(root / "corpus/spk1/a.wav")
    store = tmp_path / "busy.zarr"
    assert dazeruzaz("features", one, "--mode", MODE, "--out", str(store)).returncode == 0
    (store / "writer.lock").write_text(json.dumps({"host": socket.gethostname(), "pid": os.getpid(), "since": 0}))
    refused = dazeruzaz("features", one, "--mode", MODE, "--out", str(store))
    assert refused.returncode == 2 and refused.stderr.count("\n") == 1
    assert f"being written by another run (process {os.getpid()} on {socket.gethostname()}" in refused.stderr


def test_a_lock_left_before_the_store_was_made_is_taken_over(corpus, tmp_path):
    """A run stopped between taking the lock and creating the store leaves only the lock."""
    root, _ = corpus
    store = tmp_path / "early.zarr"
    store.mkdir()
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    (store / "writer.lock").write_text(json.dumps({"host": socket.gethostname(), "pid": int(gone.stdout), "since": 0}))
    run = dazeruzaz("features", str(root / "corpus/spk1/a.wav"), "--mode", MODE, "--out", str(store))
    assert run.returncode == 0, run.stderr
    assert list(open_features(store)) == ["a.wav"] and not (store / "writer.lock").exists()


@pytest.mark.parametrize("path, error", [("missing", FileNotFoundError), ("plain", ValueError)])
def test_open_features_refuses_what_is_not_a_store_in_one_line(tmp_path, path, error):
    (tmp_path / "plain").mkdir()
    (tmp_path / "plain" / "notes.txt").write_text("x")
    with pytest.raises(error) as caught:
        open_features(tmp_path / path)
    assert str(tmp_path / path) in str(caught.value) and "\n" not in str(caught.value)


def test_a_store_behind_a_url_holds_the_same_items(corpus, made_with_truth):
    """Stores that are not local folders go through Zarr's store interface (here fsspec's
    in-memory file system)."""
    root, inputs = corpus
    url = f"memory://dazeruzaz-{os.getpid()}-{time.monotonic_ns()}"
    report = extract_features(inputs[1], MODE, url, workers=1, progress=False)
    assert (report.done, report.failed) == (2, 3)
    same_contents(store_contents(made_with_truth[0]), store_contents(url))
    assert open_features(url)["five.wav"].truth["speech"]["word"] == "five"


@pytest.fixture
def dask_cluster(request):
    """`dask scheduler` and two `dask worker` processes on loopback, stopped by process id."""
    address = start_dask(request, "tcp", [])
    from distributed import Client

    with Client(address, timeout="30s") as client:
        client.wait_for_workers(2, timeout=60)
    return address


def test_a_dask_scheduler_with_two_workers_makes_the_same_store(corpus, made, dask_cluster, tmp_path):
    _, inputs = corpus
    store = tmp_path / "cluster.zarr"
    report = extract_features(inputs[0], MODE, store, scheduler=dask_cluster, progress=False)
    assert (report.done, report.failed) == (8, 2)
    same_contents(store_contents(made[0]), store_contents(store))
    failed = lambda path: sorted(json.dumps(f, sort_keys=True) for f in open_features(path).failures)
    assert failed(store) == failed(made[0])


@pytest.mark.parametrize("args, message", [
    (["--mode", "hun00ns01"], "feature mode 'hun00ns01': Invalid feature mode"),
    (["--mode", MODE, "--resample-mode", "best"], "unknown resample mode 'best'"),
    (["--mode", MODE, "--workers", "0"], "argument --workers: must be at least 1"),
    (["--mode", MODE, "--rate", "fast"], "argument --rate: not a whole number"),
    (["--mode", MODE, "--dtype", "int8"], "argument --dtype: invalid choice: 'int8'"),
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
    a_file = tmp_path / "report.txt"
    a_file.write_text("keep me too")
    cases = [
        ([str(c / "spk1"), str(c / "spk1/a.wav")], "tmp.zarr", "both have the key 'a.wav'"),
        ([str(clash)], "tmp.zarr", "both have the key 'k'"),
        ([str(nested)], "tmp.zarr", "lies inside the item 'k'"),
        ([str(tmp_path / "missing")], "tmp.zarr", "input not found"),
        ([str(c / "spk1/a.wav")], str(occupied), "folder with files in it"),
        ([str(c / "spk1/a.wav")], str(a_file), "is a file, not a feature store"),
    ]
    for inputs, out, message in cases:
        run = dazeruzaz("features", *inputs, "--mode", MODE, "--out", str(tmp_path / out))
        assert run.returncode == 2 and run.stderr.count("\n") == 1 and message in run.stderr, (inputs, run.stderr)
    assert not (tmp_path / "tmp.zarr").exists()
    assert (occupied / "thesis.txt").read_text() == "keep me"
    assert a_file.read_text() == "keep me too"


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
        assert "6 done, 0 skipped (already in the store), 1 failed" in run.stdout
        assert "failed: " in run.stdout and "utt7.flac" in run.stdout
    else:
        assert "3 done, 0 skipped (already in the store), 0 failed" in run.stdout
    snr = float(run.stdout.split("SNR ")[1].split(" dB")[0])
    assert snr > 60  # hun00ns1 features rebuild the audio to float32 rounding


@pytest.fixture
def s3_endpoint(request, monkeypatch):
    """moto's S3 server on loopback, stopped by process id; its request log counts requests."""
    pytest.importorskip("s3fs", reason="the test extra brings s3fs and moto")
    server = command("moto_server")
    port = free_port()
    proc = subprocess.Popen([server, "-H", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    request.addfinalizer(lambda: stop([proc]))
    lines: list[str] = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stderr), daemon=True)
    reader.start()
    endpoint = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    import fsspec.config

    monkeypatch.setitem(fsspec.config.conf, "s3", {"endpoint_url": endpoint, "key": "test", "secret": "test",
                                                  "client_kwargs": {"region_name": "us-east-1"}})
    import s3fs

    s3fs.S3FileSystem.clear_instance_cache()
    urllib.request.urlopen(urllib.request.Request(f"{endpoint}/corpus-bucket", method="PUT"), timeout=30).close()
    requests = lambda: sum(1 for line in lines if re.search(r'"(GET|PUT|POST|HEAD|DELETE) /', line))
    return requests


def test_a_store_on_an_s3_endpoint(s3_endpoint, tmp_path):
    """The same items as a local store; writing costs at most 0.1 requests per item, reading one
    item's features at most 2 once the store is open."""
    folder = tmp_path / "tiny"
    folder.mkdir()
    for i in range(1000):
        rs.write_wav(str(folder / f"{i:04d}.wav"), tone(0.05, 16000, seed=i), 16000)
    local = tmp_path / "local.zarr"
    extract_features(folder, MODE, local, workers=2, progress=False)

    before = s3_endpoint()
    report = extract_features(folder, MODE, "s3://corpus-bucket/features.zarr", workers=2, progress=False)
    written = s3_endpoint() - before
    assert (report.done, report.failed) == (1000, 0)
    assert written <= 0.1 * 1000, written
    print(f"{written} requests to write 1000 items")

    same_contents(store_contents(local), store_contents("s3://corpus-bucket/features.zarr"))
    item = open_features("s3://corpus-bucket/features.zarr")["0500.wav"]
    before = s3_endpoint()
    features = item.features[:]
    assert s3_endpoint() - before <= 2
    assert np.array_equal(features, open_features(local)["0500.wav"].features[:])
