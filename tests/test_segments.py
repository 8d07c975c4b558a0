"""Frame truth from time segments: the exact frame rule at boundary frames, the same truth from
inline lists, CSV/TSV and RTTM files, bad segments as per-file failures that say where and
why, and a store from segments equal to one from the equivalent .npy truth."""

import json
import subprocess
import sys

import numpy as np
import pytest

for _name in ("dask", "distributed", "zarr", "tqdm"):
    pytest.importorskip(_name, reason="the corpus extra is not installed (pip install \"dazeruzaz[corpus]\")")

from dazeruzaz import rs  # noqa: E402
from dazeruzaz.corpus import extract_features, open_features, segments_to_frames  # noqa: E402
from dazeruzaz.corpus.inputs import collect_items, load_truth, truth_parameters_from  # noqa: E402


def frames_with(count: int, width: int, values: dict) -> np.ndarray:
    """Zero frame truth with the given {(frame, column): value} set."""
    out = np.zeros((count, width), np.float32)
    for (t, column), value in values.items():
        out[t, column] = value
    return out


@pytest.mark.parametrize("segments, num_samples, rate, hop, labels, expected", [
    # hop 100 at 16 kHz (a sample every 62.5 us): start on a frame edge, end inside a frame
    ([[0.0125, 0.03, "s"]], 1000, 16000, 100, None, {(2, 0): 1, (3, 0): 1, (4, 0): 0.8}),
    # start inside a frame, end on a frame edge: the next frame is exactly 0
    ([[0.0103125, 0.025, "s"]], 1000, 16000, 100, None, {(1, 0): 0.35, (2, 0): 1, (3, 0): 1}),
    # start and end inside one frame
    ([[0.0203125, 0.0228125, "s"]], 1000, 16000, 100, None, {(3, 0): 0.4}),
    # past the end of 1050 samples: cut there; the last frame holds 50 samples of a hop of 100
    ([[0.06, 5.0, "s"]], 1050, 16000, 100, None, {(9, 0): 0.4, (10, 0): 0.5}),
    # hop 64: boundaries at 160 and 320 samples
    ([[0.01, 0.02, "s"]], 800, 16000, 64, None, {(2, 0): 0.5, (3, 0): 1, (4, 0): 1}),
    # hop 64 past the end of 800 samples (13 frames, the last holding 32 samples)
    ([[0.045, 9, "s"]], 800, 16000, 64, None, {(11, 0): 0.75, (12, 0): 0.5}),
    # hop 64, a segment of 1.6 samples (a position between samples)
    ([[0.004, 0.0041, "s"]], 800, 16000, 64, None, {(1, 0): 0.025}),
    # overlapping segments of one label count once (their union, 160..240), labels in columns
    ([[0.01, 0.015, "a"], [0.0105, 0.0115, "a"], [0.0125, 0.0135, "b"]], 800, 16000, 64, ["b", "a"],
     {(2, 1): 0.5, (3, 1): 0.75, (3, 0): 0.25}),
    # abutting segments fill their shared frame exactly once; any label counts without a list
    ([[0.01, 0.0125, "a"], [0.0125, 0.02, "b"]], 800, 16000, 64, None, {(2, 0): 0.5, (3, 0): 1, (4, 0): 1}),
    # 0.7 s and 1.1 s at 44.1 kHz fall on frame edges of hop 441 (30870, 48510), where binary
    # floating point would leave a sliver in frames 69 and 110
    ([[0.7, 1.1, "s"]], 48600, 44100, 441, None, {(t, 0): 1 for t in range(70, 110)}),
])
def test_boundary_frames_get_the_exact_overlap_fraction(segments, num_samples, rate, hop, labels, expected):
    got = segments_to_frames(segments, num_samples, rate, hop, labels)
    want = frames_with(-(-num_samples // hop), len(labels or [0]), expected)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, want)


SPEAKERS = ["alice", "bob"]
TURNS = [(0.0, 0.0123, "alice"), (0.01, 0.0275, "bob"), (0.03, 0.5, "alice")]  # the last one past the end


def test_the_three_sources_give_the_same_frame_truth(tmp_path):
    """Inline, CSV with a header, TSV without, and an RTTM shared with another file (whose
    speaker would be an unknown label) all give the same frames."""
    rs.write_wav(str(tmp_path / "meeting.wav"), np.zeros(800, np.float32), 16000)
    (tmp_path / "turns.csv").write_text("start,end,label\n" + "".join(f"{a},{b},{w}\n" for a, b, w in TURNS))
    (tmp_path / "turns.tsv").write_text("".join(f"{a}\t{b}\t{w}\n" for a, b, w in TURNS))
    (tmp_path / "all.rttm").write_text(
        "SPKR-INFO meeting 1 <NA> <NA> <NA> unknown alice <NA> <NA>\n"
        "SPEAKER other 1 0.000 0.020 <NA> <NA> carol <NA> <NA>\n"
        + "".join(f"SPEAKER meeting 1 {a} {round(b - a, 6)} <NA> <NA> {w} <NA> <NA>\n" for a, b, w in TURNS))
    sources = {"inline": [list(turn) for turn in TURNS], "csv": "turns.csv", "tsv": "turns.tsv", "rttm": "all.rttm"}
    (tmp_path / "m.jsonl").write_text("".join(
        json.dumps({"path": "meeting.wav", "key": key, "truth": {"spk": {"who": value}}}) + "\n"
        for key, value in sources.items()))
    items = collect_items(str(tmp_path / "m.jsonl")).items
    got = {item.key: load_truth(item, {"spk": {"who": SPEAKERS}}, 800, 16000, 64)["spk"]["who"] for item in items}
    # alice 0..196.8 and 480..800 (cut), bob 160..440, in samples
    want = frames_with(13, 2, {(0, 0): 1, (1, 0): 1, (2, 0): 1, (3, 0): 0.075, (7, 0): 0.5,
                               **{(t, 0): 1 for t in range(8, 12)}, (12, 0): 0.5,
                               (2, 1): 0.5, (3, 1): 1, (4, 1): 1, (5, 1): 1, (6, 1): 0.875})
    assert sorted(got) == sorted(sources)
    for key, frames in got.items():
        np.testing.assert_array_equal(frames, want, err_msg=key)
    # without truth parameters, segments are one column that any speaker fills (0..440, 480..800)
    inferred = truth_parameters_from(items)
    assert inferred == {"spk": {"who": 1}}
    anyone = np.array([1, 1, 1, 1, 1, 1, 0.875, 0.5, 1, 1, 1, 1, 0.5], np.float32)[:, None]
    for item in items:
        frames = load_truth(item, inferred, 800, 16000, 64)["spk"]["who"]
        np.testing.assert_array_equal(frames, anyone, err_msg=item.key)


@pytest.fixture
def audio_16k(tmp_path):
    path = tmp_path / "a.wav"
    rs.write_wav(str(path), np.random.default_rng(0).standard_normal(1600).astype(np.float32) * 0.1, 16000)
    return path


def test_bad_segments_are_failures_naming_file_line_and_reason(tmp_path, audio_16k):
    (tmp_path / "neg.csv").write_text("start,end,label\n0.0,0.01,speech\n-0.1,0.02,speech\n")
    (tmp_path / "label.tsv").write_text("0.0\t0.01\tlaugh\n")
    (tmp_path / "order.rttm").write_text("SPEAKER a 1 0.05 0.01 <NA> <NA> music <NA> <NA>\n"
                                         "SPEAKER a 1 0.02 -0.01 <NA> <NA> music <NA> <NA>\n")
    (tmp_path / "other.rttm").write_text("SPEAKER b 1 0.0 0.01 <NA> <NA> music <NA> <NA>\n")
    (tmp_path / "binary.csv").write_bytes(b"\xff\xfe\x00\x01")
    manifest = tmp_path / "m.jsonl"
    cases = {  # key: (truth value, expected reason; None: no failure)
        "good": ([[0.0, 0.05, "speech"], [0.02, 0.2, "music"]], None),
        "inline-order": ([[0.02, 0.01, "speech"]], f"{manifest}:2: segment 0: end 0.01 is not after start 0.02"),
        "inline-equal": ([[0.0, 0.01, "music"], [0.03, 0.03, "speech"]],
                         f"{manifest}:3: segment 1: end 0.03 is not after start 0.03"),
        "negative": ("neg.csv", f"{tmp_path / 'neg.csv'}:3: start -0.1 is negative"),
        "unknown": ("label.tsv", f"{tmp_path / 'label.tsv'}:1: unknown label 'laugh' (the labels are speech, music)"),
        "duration": ("order.rttm", f"{tmp_path / 'order.rttm'}:2: duration -0.01 is negative"),
        "file-id": ("other.rttm", f"{tmp_path / 'other.rttm'}: no SPEAKER line has the file id 'a'"),
        "missing": ("gone.csv", f"{tmp_path / 'gone.csv'}: cannot read it (No such file or directory)"),
        "binary": ("binary.csv", f"{tmp_path / 'binary.csv'}: not UTF-8 text"),
    }
    manifest.write_text("".join(
        json.dumps({"path": "a.wav", "key": key, "truth": {"events": {"classes": value}}}) + "\n"
        for key, (value, _) in cases.items()))
    report = extract_features([str(manifest)], "hun00ns1", tmp_path / "s.zarr", workers=1,
                              progress=False, truth_parameters={"events": {"classes": ["speech", "music"]}})
    assert report.done == 1
    messages = {f.key: f.message for f in report.failures}
    assert sorted(messages) == sorted(key for key, (_, reason) in cases.items() if reason)
    for key, (_, reason) in cases.items():
        if reason:
            assert messages[key].startswith("truth: events:classes: ") and reason in messages[key], key


def test_a_store_from_segments_equals_one_from_npy(tmp_path):
    """Audio at 44.1 kHz stored at 16 kHz: the segments' times count at 16 kHz, after
    resampling; the store keeps the label names of the truth parameters."""
    source = tmp_path / "clip.wav"
    rs.write_wav(str(source), np.random.default_rng(1).standard_normal(22050).astype(np.float32) * 0.1, 44100)
    assert rs.read_audio(str(source), 16000, "soxr_hq").size == 8000  # 80 frames of hop 100
    segments = [[0.0123, 0.3, "speech"], [0.25, 0.3099, "music"], [0.49, 1.0, "noise"]]
    # 196.8..4800, 4000..4958.4, 7840..8000 (cut at the end) in samples at 16 kHz
    npy = frames_with(80, 3, {(1, 0): 0.032, **{(t, 0): 1 for t in range(2, 48)},
                              **{(t, 1): 1 for t in range(40, 49)}, (49, 1): 0.584, (78, 2): 0.6, (79, 2): 1})
    np.save(tmp_path / "clip.npy", npy)
    (tmp_path / "m.jsonl").write_text(
        json.dumps({"path": "clip.wav", "key": "npy", "truth": {"events": {"classes": "clip.npy", "tag": "x"}}}) + "\n"
        + json.dumps({"path": "clip.wav", "key": "seg", "truth": {"events": {"classes": segments, "tag": "x"}}}) + "\n")
    parameters = {"events": {"classes": ["speech", "music", "noise"], "tag": None}}
    run = subprocess.run([sys.executable, "-m", "dazeruzaz", "features", str(tmp_path / "m.jsonl"),
                          "--mode", "hun00ns1", "--out", str(tmp_path / "s.zarr"), "--workers", "1",
                          "--truth-parameters", json.dumps(parameters)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    items = open_features(tmp_path / "s.zarr")
    assert items.attrs["truth_parameters"] == parameters
    np.testing.assert_array_equal(items["seg"].features[:], items["npy"].features[:])
    seg, npy_truth = items["seg"].truth, items["npy"].truth
    assert seg["events"]["tag"] == npy_truth["events"]["tag"] == "x"
    np.testing.assert_array_equal(seg["events"]["classes"][:], npy_truth["events"]["classes"][:])
    np.testing.assert_array_equal(seg["events"]["classes"][:], npy[:, None, :])  # hun00ns1: a feature per frame


@pytest.fixture
def segment_corpus(tmp_path):
    """Three files of 1.5 s at 16 kHz with inline segments, and the manifest."""
    segments = {"u0": [[0.1, 0.7, "speech"]], "u1": [[0.3337, 1.2, "music"], [1.0, 1.4, "speech"]], "u2": []}
    lines = []
    for i, (name, segs) in enumerate(segments.items()):
        rs.write_wav(str(tmp_path / f"{name}.wav"),
                     np.random.default_rng(i).standard_normal(24000).astype(np.float32) * 0.1, 16000)
        lines.append(json.dumps({"path": f"{name}.wav", "truth": {"events": {"classes": segs}}}))
    (tmp_path / "m.jsonl").write_text("\n".join(lines) + "\n")
    return tmp_path / "m.jsonl", segments


PARAMETERS = {"events": {"classes": ["speech", "music"]}}


def test_the_loader_on_the_fly_makes_the_stored_segment_truth(tmp_path, segment_corpus):
    from dazeruzaz.loader import FeatureLoader

    manifest, _ = segment_corpus
    extract_features([str(manifest)], "hun00ns1", tmp_path / "s.zarr", workers=1, progress=False,
                     truth_parameters=PARAMETERS)
    stored = list(FeatureLoader(tmp_path / "s.zarr", batch_size=2, seed=3, threads=0))
    fly = list(FeatureLoader.from_audio([str(manifest)], "hun00ns1", batch_size=2, seed=3, threads=1,
                                        truth_parameters=PARAMETERS))
    assert [b.keys for b in fly] == [b.keys for b in stored]
    for a, b in zip(fly, stored):
        np.testing.assert_array_equal(a.truth["events"]["classes"], b.truth["events"]["classes"])
        np.testing.assert_array_equal(a.features, b.features)


def test_mixtures_bring_the_speech_segments_over_their_crop(tmp_path, segment_corpus):
    """Crops start on a hop edge; the truth rows are the item's own rows over the crop."""
    from dazeruzaz.loader import FeatureLoader

    manifest, segments = segment_corpus
    noise = tmp_path / "noise"
    noise.mkdir()
    rs.write_wav(str(noise / "n.wav"), np.random.default_rng(9).standard_normal(8000).astype(np.float32) * 0.1, 16000)
    loader = FeatureLoader.mixtures([str(manifest)], [str(noise)], "hun00ns1", batch_size=3, crop_seconds=0.5,
                                    seed=1, threads=1, truth_parameters=PARAMETERS)
    (batch,) = list(loader)
    for j, key in enumerate(batch.speech_keys):
        offset = int(batch.speech_offsets[j])
        assert offset % 100 == 0
        whole = segments_to_frames(segments[key.removesuffix(".wav")], 24000, 16000, 100, ["speech", "music"])
        rows = batch.lengths[j]
        np.testing.assert_array_equal(batch.truth["events"]["classes"][j, :rows, 0], whole[offset // 100:][:rows])
        assert not batch.truth["events"]["classes"][j, rows:].any()
        speech = rs.read_audio(str(manifest.parent / key), 16000, "soxr_hq")[offset:offset + 8000]
        part = (speech.astype(np.float64) * batch.gain[j]).astype(np.float32)
        np.testing.assert_array_equal(batch.target[j, :rows], rs.get_feature_from_audio(part, "hun00ns1"))
