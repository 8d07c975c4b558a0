"""FeatureStream: chunks of any size give exactly the one-shot features (and truth)."""
import numpy as np
import pytest

from dazeruzaz import FeatureStream, rs

RNG = np.random.default_rng(11)
AUDIO = RNG.standard_normal(6000).astype(np.float32)

# One mode per stacking shape: plain, stride > step, decimation 2, decimation 2 with
# overlapping stacks, decimation 4.
MODES = ["hun00ns1", "gfn32te10", "hun00nb2", "mln64to3", "gfn32td4"]


def chunkings(n, seed):
    """Cut points for n samples: random, 1-sample, 20 ms at 16 kHz, and with empty chunks."""
    rng = np.random.default_rng(seed)
    return {
        "random": np.sort(rng.integers(0, n, size=25)),
        "one sample": np.arange(1, n),
        "320 samples": np.arange(320, n, 320),
        "empty chunks": np.sort(np.concatenate([rng.integers(0, n, size=6)] * 3 + [[0, n]])),
    }


def stream_features(mode, audio, cuts):
    stream = FeatureStream(mode)
    pieces = np.split(audio, cuts)
    out = [stream.process(p)[0] for p in pieces[:-1]] + [stream.process(pieces[-1], last=True)[0]]
    return np.concatenate(out)


@pytest.mark.parametrize("mode", MODES)
def test_any_chunking_gives_the_one_shot_features(mode):
    expected = rs.get_feature_from_audio(AUDIO, mode)
    for name, cuts in chunkings(len(AUDIO), seed=len(mode)).items():
        got = stream_features(mode, AUDIO, cuts)
        assert got.dtype == np.float32 and got.shape == expected.shape, name
        assert np.array_equal(got, expected), name


def test_pieces_fed_to_the_generator_directly_differ_and_the_stream_does_not():
    # Each execute_all pads its own input to whole hops: 320-sample pieces of a 100-sample
    # hop insert 80 samples of padding per piece.
    generator = rs.FeatureGenerator("hun00ns1")
    pieces = np.split(AUDIO, np.arange(320, len(AUDIO), 320))
    direct = np.concatenate([generator.execute_all(p, None)[0] for p in pieces])
    assert len(direct) > len(rs.get_feature_from_audio(AUDIO, "hun00ns1"))
    assert np.array_equal(stream_features("hun00ns1", AUDIO, np.arange(320, len(AUDIO), 320)),
                          rs.get_feature_from_audio(AUDIO, "hun00ns1"))


def test_a_tail_too_short_for_a_feature_adds_nothing_after_earlier_features():
    # hun00nb2: 400 samples per feature. 450 samples make one feature in one shot; the
    # 50-sample tail alone would be too few frames for the generator.
    audio = AUDIO[:450]
    stream = FeatureStream("hun00nb2")
    first, _ = stream.process(audio[:400])
    tail, _ = stream.process(audio[400:], last=True)
    assert tail.shape == (0, 2, 402)
    assert np.array_equal(np.concatenate([first, tail]), rs.get_feature_from_audio(audio, "hun00nb2"))


def test_a_stream_without_a_feature_fails_like_the_one_shot_call():
    empty = np.zeros(0, np.float32)
    with pytest.raises(ValueError) as one_shot:
        rs.get_feature_from_audio(empty, "hun00ns1")
    stream = FeatureStream("hun00ns1")
    assert stream.process(empty)[0].shape == (0, 1, 402)
    with pytest.raises(ValueError) as streamed:
        stream.process(empty, last=True)
    assert str(streamed.value) == str(one_shot.value)


def test_last_starts_a_new_stream():
    stream = FeatureStream("gfn32te10")
    for audio in (AUDIO, AUDIO[::-1].copy()):
        out = [stream.process(audio[:1000])[0], stream.process(audio[1000:], last=True)[0]]
        assert np.array_equal(np.concatenate(out), rs.get_feature_from_audio(audio, "gfn32te10"))


@pytest.mark.parametrize("mode", ["hun00ns1", "cun00ns1", "hun00ne10"])
def test_audio_rebuilt_from_streamed_features_keeps_the_one_shot_snr(mode):
    streamed = stream_features(mode, AUDIO, chunkings(len(AUDIO), seed=3)["random"])
    rebuilt = rs.get_audio_from_feature(streamed, mode)
    assert np.array_equal(rebuilt, rs.get_audio_from_feature(rs.get_feature_from_audio(AUDIO, mode), mode))
    usable = len(AUDIO) - rs.FeatureGenerator(mode).ftransform_length
    error = AUDIO[:usable].astype(np.float64) - rebuilt[:usable]
    assert 10 * np.log10(np.sum(AUDIO[:usable].astype(np.float64) ** 2) / np.sum(error ** 2)) > 60


TRUTH = {"speech": {"active": 2, "label": None}, "noise": {"level": 1}}


@pytest.mark.parametrize("mode", ["hun00ns1", "gfn32te10", "hun00nb2", "mln64to3"])
def test_truth_rows_in_their_own_chunking_stay_aligned(mode):
    generator = rs.FeatureGenerator(mode, TRUTH)
    frames = -(-len(AUDIO) // generator.ftransform_overlap)
    active = RNG.standard_normal((frames, 2)).astype(np.float32)
    level = RNG.standard_normal((frames, 1)).astype(np.float32)
    expected, expected_truth = generator.execute_all(
        AUDIO, {"speech": {"active": active, "label": "yes"}, "noise": {"level": level}})

    for seed in range(4):
        rng = np.random.default_rng(seed)
        audio_pieces = np.split(AUDIO, np.sort(rng.integers(0, len(AUDIO), size=12)))
        row_cuts = np.sort(rng.integers(0, frames, size=len(audio_pieces) - 1))
        stream = FeatureStream(mode, TRUTH)
        features, actives, levels = [], [], []
        for i, (piece, a, lv) in enumerate(zip(audio_pieces, np.split(active, row_cuts), np.split(level, row_cuts))):
            f, t = stream.process(piece, {"speech": {"active": a, "label": "yes"}, "noise": {"level": lv}},
                                  last=i == len(audio_pieces) - 1)
            assert t["speech"]["label"] == "yes"
            assert len(t["speech"]["active"]) == len(t["noise"]["level"]) == len(f)
            features.append(f), actives.append(t["speech"]["active"]), levels.append(t["noise"]["level"])
        assert np.array_equal(np.concatenate(features), expected)
        assert np.array_equal(np.concatenate(actives), expected_truth["speech"]["active"])
        assert np.array_equal(np.concatenate(levels), expected_truth["noise"]["level"])


def test_features_wait_for_their_truth_rows():
    stream = FeatureStream("hun00ns1", {"a": {"p": 1}})
    rows = np.ones((10, 1), np.float32)
    features, truth = stream.process(AUDIO[:1000], {"a": {"p": rows[:3]}})
    assert len(features) == len(truth["a"]["p"]) == 3
    features, truth = stream.process(AUDIO[:0], {"a": {"p": rows[3:]}})
    assert len(features) == len(truth["a"]["p"]) == 7


@pytest.mark.parametrize("truth_parameters,audio,truth_in,exception,message", [
    (None, np.zeros(10), None, TypeError, "argument 'audio' must be a 1-dimensional float32"),
    (None, np.zeros((1, 10), np.float32), None, TypeError, "got float32 with 2 dimensions"),
    (None, np.zeros(10, np.float32), {}, ValueError, "without truth_parameters"),
    (TRUTH, np.zeros(10, np.float32), None, ValueError, "truth_in must be a dictionary"),
    (TRUTH, np.zeros(10, np.float32), {"speech": {"active": np.zeros((1, 2), np.float32), "label": "x"}},
     ValueError, "^Missing truth category: noise$"),
    (TRUTH, np.zeros(10, np.float32),
     {"speech": {"active": np.zeros((1, 3), np.float32), "label": "x"}, "noise": {"level": np.zeros((1, 1), np.float32)}},
     ValueError, "^Truth parameter speech:active has incorrect width: 3 != 2$"),
    (TRUTH, np.zeros(10, np.float32),
     {"speech": {"active": "on", "label": "x"}, "noise": {"level": np.zeros((1, 1), np.float32)}},
     ValueError, "^Expected frame truth for speech:active but got non-frame$"),
    (TRUTH, np.zeros(10, np.float32),
     {"speech": {"active": np.zeros((1, 2)), "label": "x"}, "noise": {"level": np.zeros((1, 1), np.float32)}},
     ValueError, r"^Parameter speech\.active has unsupported type$"),
    (TRUTH, np.zeros(10, np.float32),
     {"speech": {"active": np.zeros((1, 2), np.float32), "label": "x", "extra": "y"},
      "noise": {"level": np.zeros((1, 1), np.float32)}},
     ValueError, "^Unknown truth parameter in category speech: extra$"),
])
def test_bad_arguments_are_refused_before_anything_is_kept(truth_parameters, audio, truth_in, exception, message):
    stream = FeatureStream("hun00ns1", truth_parameters)
    with pytest.raises(exception, match=message):
        stream.process(audio, truth_in)
    # Nothing of the refused call was kept: the stream still equals the one-shot result.
    rows = np.zeros((-(-len(AUDIO) // 100), 2), np.float32)
    level = np.zeros((len(rows), 1), np.float32)
    truth = None if truth_parameters is None else {"speech": {"active": rows, "label": "x"}, "noise": {"level": level}}
    features, _ = stream.process(AUDIO, truth, last=True)
    expected = rs.FeatureGenerator("hun00ns1", truth_parameters).execute_all(AUDIO, truth)[0]
    assert np.array_equal(features, expected)
