"""Sound event detector (SED) and probability event detector (NNPDetect)."""

import math

import numpy as np
import pytest

from dazeruzaz import rs

F32 = np.float32


def sed_levels(thresholds=(-38.0, -41.0, -48.0), frame_size=64):
    """Frame-energy levels T0, T1, T2 of a detector, as float32."""
    return [F32(10.0) ** (F32(t) / F32(10.0)) * F32(frame_size) for t in thresholds]


# Energies well inside each band of the default detector: above T0, between T0 and T1,
# between T1 and T2, below T2.
_T0, _T1, _T2 = (float(t) for t in sed_levels())
LOUD = 2 * _T0
MID = math.sqrt(_T0 * _T1)
LOW = math.sqrt(_T1 * _T2)
QUIET = _T2 / 2


def sed_rows(det, energies):
    return [det.execute(x).tolist() for x in energies]


# ---------------------------------------------------------------------------------------
# SED
# ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, energies, expected",
    [
        pytest.param({}, [1.0], [[1.0]], id="loud-frame-detects"),
        pytest.param({}, [0.0], [[0.0]], id="silence-from-start"),
        pytest.param({}, [MID] * 4, [[0.0], [0.5], [1.0], [1.0]], id="middle-band-pulls-down"),
        pytest.param({}, [LOUD] + [QUIET] * 6, [[1.0]] + [[0.5]] * 4 + [[0.0]] * 2, id="quiet-hangover"),
        pytest.param({}, [LOUD] + [LOW] * 10, [[1.0]] + [[0.5]] * 9 + [[0.0]], id="low-band-hangover"),
        pytest.param({}, [LOUD, math.nan, math.nan], [[1.0], [0.5], [0.5]], id="nan-counts-as-quiet"),
        pytest.param({}, [QUIET] * 3 + [MID] * 3, [[0.0]] * 4 + [[0.5], [1.0]], id="counter-saturates-at-15"),
        # T0 = 10^0 * 4 = 4 exactly: the comparison is strict.
        pytest.param({"thresholds": [0, -10, -20], "frame_size": 4}, [4.0, float(np.nextafter(F32(4), F32(5)))],
                     [[0.0], [1.0]], id="strict-high-level"),
        pytest.param({"thresholds": [0, -10, -20], "frame_size": 100}, [50.0, 50.0, 50.0, 5.0, 0.5],
                     [[0.0], [0.5], [1.0], [0.5], [0.5]], id="levels-scale-with-frame-size"),
        pytest.param({"num_classes": 2, "mutex": True}, [QUIET, LOUD, QUIET], [[0.0, 1.0], [1.0, 0.0], [0.5, 0.5]],
                     id="mutex-complement"),
        pytest.param({"num_classes": 3, "index": [0, 2, 3]}, [LOUD], [[0.0, 1.0, 1.0]], id="zero-index-ignored"),
        pytest.param({"num_classes": 3, "index": [2, 2]}, [MID, MID], [[0.0, 0.0, 0.0], [0.0, 0.5, 0.0]],
                     id="duplicate-index"),
        pytest.param({"num_classes": 4, "index": [0, 2], "mutex": True}, [LOUD], [[0.0, 1.0, 0.0, 0.0]],
                     id="mutex-last-class"),
    ],
)
def test_sed_sequences(kwargs, energies, expected):
    assert sed_rows(rs.SED(**kwargs), energies) == expected


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"frame_size": 0, "num_classes": 0, "thresholds": [1.0], "index": [9]}, "frame_size must be > 0"),
        ({"num_classes": 0, "thresholds": [1.0]}, "num_classes must be >= 1"),
        ({"thresholds": [-30, -40]}, "thresholds must contain exactly 3 elements"),
        ({"thresholds": [], "mutex": True}, "thresholds must contain exactly 3 elements"),
        ({"mutex": True, "index": [1, 2]}, "num_classes must be > 1 when in mutex mode"),
        ({"num_classes": 3, "mutex": True, "index": [1, 2]},
         "index must contain exactly one non-zero element when in mutex mode"),
        ({"num_classes": 3, "mutex": True, "index": [0, 0]},
         "index must contain exactly one non-zero element when in mutex mode"),
        ({"num_classes": 3, "mutex": True, "index": [0, 3]}, "index elements must not be greater than 2"),
        ({"num_classes": 3, "index": [4]}, "index elements must not be greater than 3"),
        ({"num_classes": 3, "index": [1, 1, 1, 1]}, "index must not contain more than 3 elements"),
        ({"index": [5, 9]}, "index must not contain more than 1 elements"),
        ({"num_classes": 2, "mutex": True, "index": [0, 1]}, "index must not contain more than 1 elements"),
    ],
)
def test_sed_constructor_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        rs.SED(**kwargs)
    assert str(info.value) == "Invalid parameter: " + message


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"thresholds": "abc"}, TypeError),
        ({"thresholds": [1.0, "x", 2.0]}, TypeError),
        ({"index": 3}, TypeError),
        ({"index": [-1]}, OverflowError),
        ({"frame_size": -1}, OverflowError),
        ({"frame_size": 1.5}, TypeError),
    ],
)
def test_sed_argument_errors(kwargs, error):
    with pytest.raises(error):
        rs.SED(**kwargs)


def test_sed_getters():
    det = rs.SED()
    assert (det.thresholds, det.index, det.frame_size, det.num_classes, det.mutex) == (
        [-38.0, -41.0, -48.0], [1], 64, 1, False)
    det = rs.SED(thresholds=(-30.1, -40, -50), index=(0, 2), frame_size=32, num_classes=3, mutex=True)
    assert det.thresholds == [float(F32(-30.1)), -40.0, -50.0]
    assert (det.index, det.frame_size, det.num_classes, det.mutex) == ([0, 2], 32, 3, True)


def random_energies(rng, n):
    """Energies spread over all four bands, with a few NaNs."""
    x = (10.0 ** rng.uniform(-6.5, -1.0, n)).astype(F32)
    x[rng.random(n) < 0.05] = np.nan
    return x


@pytest.mark.parametrize("kwargs", [{}, {"num_classes": 3, "index": [3, 1]}, {"num_classes": 3, "mutex": True}])
def test_sed_execute_all_matches_execute(kwargs):
    rng = np.random.default_rng(7)
    x = random_energies(rng, 300)
    one, batch = rs.SED(**kwargs), rs.SED(**kwargs)
    expected = np.array([one.execute(float(v)) for v in x], dtype=F32)
    got = np.concatenate([batch.execute_all(x[:120]), batch.execute_all(x[120:])])
    assert got.dtype == F32 and got.shape == (300, one.num_classes) and got.flags.c_contiguous
    np.testing.assert_array_equal(got, expected)
    assert len({0.0, 0.5, 1.0} & set(expected[:, 0].tolist())) == 3


def test_sed_reset_restores_fresh_detector():
    rng = np.random.default_rng(1)
    used = rs.SED(num_classes=2, mutex=True)
    used.execute_all(random_energies(rng, 50))
    used.execute(LOUD)
    assert used.reset() is None
    probe = np.array([MID, MID, QUIET, MID], dtype=F32)
    np.testing.assert_array_equal(used.execute_all(probe), rs.SED(num_classes=2, mutex=True).execute_all(probe))


@pytest.mark.parametrize("view", [lambda a: a[::3], lambda a: a[::-1], lambda a: a.reshape(2, -1)[:, 5]])
def test_sed_strided_input(view):
    x = view(random_energies(np.random.default_rng(3), 90))
    assert not x.flags.c_contiguous or x.size == 1
    np.testing.assert_array_equal(rs.SED(num_classes=2, index=[2]).execute_all(x),
                                  rs.SED(num_classes=2, index=[2]).execute_all(np.ascontiguousarray(x)))


def test_sed_empty_input_keeps_counter():
    det = rs.SED(num_classes=4, index=[1, 4])
    out = det.execute_all(np.zeros(0, dtype=F32))
    assert out.shape == (0, 4) and out.dtype == F32
    assert det.execute(MID).tolist() == [0.0] * 4  # counter still 15


@pytest.mark.parametrize("bad", [np.zeros(3), np.zeros((2, 2), dtype=F32), [0.1, 0.2], np.zeros(3, dtype=np.int32)])
def test_sed_execute_all_rejects_wrong_arrays(bad):
    det = rs.SED()
    det.execute(MID)
    with pytest.raises(TypeError):
        det.execute_all(bad)
    assert det.execute(MID).tolist() == [0.5]  # the failed call did not step


def test_sed_execute_rejects_non_number():
    with pytest.raises(TypeError):
        rs.SED().execute("1.0")


def test_sed_results_are_independent():
    det = rs.SED(num_classes=2)
    first = det.execute(LOUD)
    first[:] = 7.0
    assert det.execute(LOUD).tolist() == [1.0, 0.0]


# ---------------------------------------------------------------------------------------
# NNPDetect
# ---------------------------------------------------------------------------------------


def nnp_run(det, probs, eofs=None):
    """Decisions of a one-channel, one-class detector fed frame by frame."""
    eofs = [True] * len(probs) if eofs is None else eofs
    return [int(det.execute(np.full((1, 1), p, dtype=F32), e)[0, 0]) for p, e in zip(probs, eofs)]


@pytest.mark.parametrize(
    "kwargs, probs, eofs, expected",
    [
        pytest.param({}, [0.6, 0.5, 0.4, 0.6], None, [1, 1, 0, 1], id="defaults"),
        pytest.param({"riseframes": [2]}, [0.9] * 5, None, [0, 0, 1, 1, 1], id="riseframes"),
        pytest.param({"riseframes": [2]}, [0.9, 0.9, 0.1, 0.9, 0.9, 0.9], None, [0, 0, 0, 0, 0, 1],
                     id="rise-counter-restarts"),
        pytest.param({"riseframes": [-3]}, [0.9], None, [1], id="negative-riseframes"),
        pytest.param({"fallframes": [1], "hold": [0]}, [0.9, 0.1, 0.1], None, [1, 1, 0], id="fallframes"),
        pytest.param({"fallframes": [1]}, [0.9, 0.1, 0.9, 0.1, 0.1], None, [1, 1, 1, 1, 0],
                     id="fall-counter-restarts"),
        pytest.param({"hold": [5]}, [0.9] + [0.1] * 6, None, [1, 1, 1, 1, 1, 0, 0], id="hold"),
        pytest.param({"hold": [4]}, [0.9, 0.1, 0.9, 0.9, 0.9, 0.9], None, [1, 1, 1, 1, 0, 1],
                     id="holding-ignores-input"),
        pytest.param({"hold": [2]}, [0.9, 0.9, 0.9, 0.1], None, [1, 1, 1, 0], id="natural-length-beyond-hold"),
        pytest.param({"fallframes": [2], "hold": [5]}, [0.9] + [0.1] * 6, None, [1, 1, 1, 1, 1, 0, 0],
                     id="fall-frames-count-towards-hold"),
        pytest.param({"smoothf": [0.5]}, [1.0, 1.0], None, [0, 1], id="smoothing"),
        pytest.param({"smoothf": [0.5]}, [1.0, 1.0, 1.0], [True, False, True], [0, 0, 1], id="false-eof-skips"),
        pytest.param({}, [0.9, 0.9, 0.1, 0.1], [False, True, False, True], [0, 1, 0, 0], id="false-eof-zeros"),
        pytest.param({"risethresh": [0.7], "fallthresh": [0.3]}, [0.6, 0.8, 0.4, 0.3, 0.2], None, [0, 1, 1, 1, 0],
                     id="separate-thresholds"),
        pytest.param({}, [0.9, math.nan], None, [1, 1], id="nan-keeps-event"),
        pytest.param({}, [math.nan], None, [0], id="nan-no-start"),
    ],
)
def test_nnp_sequences(kwargs, probs, eofs, expected):
    assert nnp_run(rs.NNPDetect(**kwargs), probs, eofs) == expected
    prob = np.array(probs, dtype=F32).reshape(1, 1, -1)
    eof = np.array([True] * len(probs) if eofs is None else eofs)
    assert rs.NNPDetect(**kwargs).execute_all(prob, eof)[0, 0].tolist() == expected


def test_nnp_cells_use_their_class_parameters():
    det = rs.NNPDetect(channels=2, classes=3, risethresh=[0.2, 0.5, 0.8], fallthresh=[0.1],
                       riseframes=[0, 0, 1])
    frame = np.array([[0.3, 0.6, 0.9], [0.1, 0.4, 0.85]], dtype=F32)
    assert det.execute(frame, True).tolist() == [[1, 1, 0], [0, 0, 0]]
    assert det.execute(frame, True).tolist() == [[1, 1, 1], [0, 0, 1]]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"channels": 0, "classes": 0, "risethresh": []}, "channels must be >= 1"),
        ({"classes": 0, "risethresh": []}, "classes must be >= 1"),
        ({"classes": 3, "risethresh": [0.2, 0.3]}, "risethresh length does not match 'classes' (2 != 3)"),
        ({"classes": 3, "risethresh": []}, "risethresh length does not match 'classes' (0 != 3)"),
        ({"classes": 2, "fallthresh": [1, 2, 3], "hold": []}, "fallthresh length does not match 'classes' (3 != 2)"),
        ({"riseframes": [1, 2]}, "riseframes length does not match 'classes' (2 != 1)"),
        ({"classes": 2, "fallframes": [1, 2, 3]}, "fallframes length does not match 'classes' (3 != 2)"),
        ({"classes": 4, "hold": [], "smoothf": []}, "hold length does not match 'classes' (0 != 4)"),
        ({"classes": 4, "smoothf": [0.1, 0.2]}, "smoothf length does not match 'classes' (2 != 4)"),
    ],
)
def test_nnp_constructor_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        rs.NNPDetect(**kwargs)
    assert str(info.value) == "Invalid parameter: " + message


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"risethresh": "0.5"}, TypeError),
        ({"hold": [1.5]}, TypeError),
        ({"hold": [2**31]}, OverflowError),
        ({"riseframes": [-(2**31) - 1]}, OverflowError),
        ({"channels": -1}, OverflowError),
    ],
)
def test_nnp_argument_errors(kwargs, error):
    with pytest.raises(error):
        rs.NNPDetect(**kwargs)


def test_nnp_getters_show_broadcast_values():
    det = rs.NNPDetect(classes=3, risethresh=[0.2], hold=(1, 2, 3))
    assert (det.channels, det.classes) == (1, 3)
    assert det.risethresh == [float(F32(0.2))] * 3
    assert (det.fallthresh, det.smoothf) == ([0.5] * 3, [0.0] * 3)
    assert (det.riseframes, det.fallframes, det.hold) == ([0] * 3, [0] * 3, [1, 2, 3])


def test_nnp_execute_shape_error_precedes_eof():
    det = rs.NNPDetect()
    for eof in (True, False):
        with pytest.raises(ValueError) as info:
            det.execute(np.zeros((2, 3), dtype=F32), eof)
        assert str(info.value) == "Invalid parameter: prob shape [2, 3] != [1, 1]"


@pytest.mark.parametrize(
    "shape, eof_len, message",
    [
        ((2, 1, 4), 4, "prob shape [2, 1, *] does not match [1, 1, *]"),
        ((1, 3, 0), 0, "prob shape [1, 3, *] does not match [1, 1, *]"),
        ((1, 1, 4), 3, "eof length 3 does not match prob frame count 4"),
    ],
)
def test_nnp_execute_all_errors_leave_state(shape, eof_len, message):
    det = rs.NNPDetect(riseframes=[1])
    det.execute(np.full((1, 1), 0.9, dtype=F32), True)
    with pytest.raises(ValueError) as info:
        det.execute_all(np.full(shape, 0.9, dtype=F32), np.ones(eof_len, dtype=bool))
    assert str(info.value) == "Invalid parameter: " + message
    assert det.execute(np.full((1, 1), 0.9, dtype=F32), True).tolist() == [[1]]


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.execute(np.zeros((1, 1)), True),
        lambda d: d.execute(np.zeros(1, dtype=F32), True),
        lambda d: d.execute(np.zeros((1, 1), dtype=F32), 1),
        lambda d: d.execute_all(np.zeros((1, 1), dtype=F32), np.ones(1, dtype=bool)),
        lambda d: d.execute_all(np.zeros((1, 1, 2), dtype=F32), np.ones(2, dtype=np.uint8)),
        lambda d: d.execute_all(np.zeros((1, 1, 2), dtype=F32), [True, True]),
    ],
)
def test_nnp_argument_type_errors(call):
    with pytest.raises(TypeError):
        call(rs.NNPDetect())


def random_detector_kwargs(rng, classes):
    return {
        "channels": 3,
        "classes": classes,
        "risethresh": rng.uniform(0.3, 0.7, classes).tolist(),
        "fallthresh": rng.uniform(0.2, 0.6, classes).tolist(),
        "riseframes": rng.integers(-1, 3, classes).tolist(),
        "fallframes": rng.integers(0, 3, classes).tolist(),
        "hold": rng.integers(0, 6, classes).tolist(),
        "smoothf": rng.uniform(0.0, 0.6, classes).tolist(),
    }


def test_nnp_execute_all_matches_execute():
    rng = np.random.default_rng(11)
    kwargs = random_detector_kwargs(rng, 2)
    prob = rng.random((3, 2, 200), dtype=F32)
    eof = rng.random(200) < 0.8
    one, batch = rs.NNPDetect(**kwargs), rs.NNPDetect(**kwargs)
    expected = np.stack([one.execute(prob[:, :, f], bool(eof[f])) for f in range(200)], axis=-1)
    got = np.concatenate([batch.execute_all(prob[:, :, :70], eof[:70]), batch.execute_all(prob[:, :, 70:], eof[70:])],
                         axis=-1)
    assert got.dtype == np.int32 and got.shape == (3, 2, 200)
    np.testing.assert_array_equal(got, expected)
    assert 0 < expected.sum() < expected.size
    assert not expected[:, :, ~eof].any()


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[:, :, ::2],
        lambda a: a[::-1, :, 3:40:3],
        lambda a: np.asfortranarray(a),
    ],
)
def test_nnp_strided_input(view):
    rng = np.random.default_rng(5)
    kwargs = random_detector_kwargs(rng, 2)
    prob = view(rng.random((3, 2, 80), dtype=F32))
    eof = (rng.random(2 * prob.shape[2]) < 0.8)[::2]
    assert not prob.flags.c_contiguous and not eof.flags.c_contiguous
    np.testing.assert_array_equal(rs.NNPDetect(**kwargs).execute_all(prob, eof),
                                  rs.NNPDetect(**kwargs).execute_all(np.ascontiguousarray(prob), eof.copy()))
    frame = prob[:, :, 0]
    np.testing.assert_array_equal(rs.NNPDetect(**kwargs).execute(frame, True),
                                  rs.NNPDetect(**kwargs).execute(np.ascontiguousarray(frame), True))


@pytest.mark.parametrize("channels, classes", [(1, 1), (2, 5)])
def test_nnp_execute_all_no_frames(channels, classes):
    det = rs.NNPDetect(channels=channels, classes=classes, riseframes=[1])
    out = det.execute_all(np.zeros((channels, classes, 0), dtype=F32), np.zeros(0, dtype=bool))
    assert out.shape == (channels, classes, 0) and out.dtype == np.int32


def test_nnp_reset_mid_event_restores_fresh_detector():
    rng = np.random.default_rng(2)
    kwargs = random_detector_kwargs(rng, 3)
    kwargs["hold"] = [50, 50, 50]
    used = rs.NNPDetect(**kwargs)
    used.execute_all(np.full((3, 3, 10), 0.95, dtype=F32), np.ones(10, dtype=bool))
    assert used.execute(np.zeros((3, 3), dtype=F32), True).all()  # every cell inside a held event
    assert used.reset() is None
    prob = rng.random((3, 3, 30), dtype=F32)
    eof = np.ones(30, dtype=bool)
    np.testing.assert_array_equal(used.execute_all(prob, eof), rs.NNPDetect(**kwargs).execute_all(prob, eof))


def test_nnp_results_are_independent():
    det = rs.NNPDetect(channels=2, classes=2)
    frame = np.full((2, 2), 0.9, dtype=F32)
    first = det.execute(frame, True)
    assert first.flags.c_contiguous and first.flags.writeable
    first[:] = 9
    assert det.execute(frame, True).tolist() == [[1, 1], [1, 1]]


# ---------------------------------------------------------------------------------------
# Poisoned state lock: no input can fault inside a detection step, so a small native
# program poisons the lock directly and checks what the detectors report afterwards.
# ---------------------------------------------------------------------------------------

def test_poisoned_lock_fails_later_steps(run_native):
    run_native("detector_lock")
