import numpy as np
import pytest

from dazeruzaz import rs

RNG = np.random.default_rng(7)


def random_spectra(frames, bins, scale=10.0):
    return (RNG.standard_normal((frames, bins)) * scale + 1j * RNG.standard_normal((frames, bins)) * scale).astype(
        np.complex64)


def constant_spectra(values, bins):
    """One spectrum per value, every bin holding that (real) value."""
    return np.repeat(np.asarray(values, np.float32)[:, None], bins, axis=1).astype(np.complex64)


def features_of(mode, spectra, truth=None):
    return rs.FeatureGenerator(mode).execute_tf_all(spectra, truth)[0]


# --- generator attributes -------------------------------------------------------------------

def test_generator_attributes_for_hun00ns1():
    g = rs.FeatureGenerator("hun00ns1")
    assert (g.feature_mode, g.feature_parameters, g.stride, g.step, g.decimation) == ("hun00ns1", 402, 1, 1, 1)
    assert (g.delay, g.samples_per_feature, g.bin_start, g.bin_end, g.total_truth_parameters) == (300, 100, 0, 200, 0)
    assert g.ftransform_ttype is rs.TransformType.StftOlsaHannd
    assert (g.ftransform_length, g.ftransform_overlap) == (400, 100)
    features, truth = g.execute_all(np.zeros(1000, np.float32), None)
    assert features.shape == (10, 1, 402) and features.dtype == np.float32 and truth is None


def test_generator_declares_attributes_and_methods_in_order():
    names = [n for n in vars(rs.FeatureGenerator) if not n.startswith("_")]
    methods = ["reset", "execute_tf_all", "execute_all"]
    assert [n for n in names if n in methods] == methods
    assert [n for n in names if n not in methods] == [
        "feature_mode", "total_truth_parameters", "bin_start", "bin_end", "feature_parameters", "stride", "step",
        "delay", "decimation", "samples_per_feature", "ftransform_length", "ftransform_overlap", "ftransform_ttype",
        "eftransform_length", "eftransform_overlap", "eftransform_ttype", "itransform_length", "itransform_overlap",
        "itransform_ttype"]


def test_y_modes_build_their_extra_transforms_at_half_length():
    g = rs.FeatureGenerator("ycn00nb1")
    assert (g.decimation, g.feature_parameters) == (2, 129)
    assert (g.eftransform_overlap, g.eftransform_ttype) == (128, rs.TransformType.StftOlsaHann)
    assert (g.itransform_overlap, g.itransform_ttype) == (128, rs.TransformType.StftOlsaHann)


@pytest.mark.parametrize("mode", ["hun00ns01", "hun00ts1", "xxn00ns1", "hun00ns"])
def test_invalid_modes_are_rejected_at_construction(mode):
    with pytest.raises(ValueError, match="^Invalid feature mode$"):
        rs.FeatureGenerator(mode)


# --- value maps ----------------------------------------------------------------------------

def test_plcd3_values_are_compressed_cos_and_sin_parts():
    x = random_spectra(3, 201)
    x[0, :3] = [0, 1e12, -1e12 + 1e12j]  # zero and saturating magnitudes
    f = features_of("hun00ns1", x)[:, 0, :]
    m = np.abs(x.astype(np.complex128)) ** 0.3
    theta = np.angle(x.astype(np.complex128))
    expect = np.clip(np.concatenate([m * np.cos(theta), m * np.sin(theta)], axis=1), -32768, 32767)
    np.testing.assert_allclose(f, expect, rtol=2e-6, atol=1e-6)


def test_plcd3p_values_are_compressed_magnitude_and_phase():
    x = random_spectra(2, 201)
    f = features_of("pun00ns1", x)[:, 0, :]
    expect = np.concatenate([np.abs(x.astype(np.complex128)) ** 0.3, np.angle(x.astype(np.complex128))], axis=1)
    np.testing.assert_allclose(f, expect, rtol=2e-6, atol=1e-6)


def test_raw_values_saturate_and_cosine_only_tdac_keeps_real_parts():
    x = random_spectra(1, 201)
    x[0, 0] = 40000 - 40000j
    f = features_of("cun00ns1", x)[0, 0]
    np.testing.assert_array_equal(f[:201], np.clip(x.real, -32768, 32767)[0])
    np.testing.assert_array_equal(f[201:], np.clip(x.imag, -32768, 32767)[0])
    assert f[0] == 32767 and f[201] == -32768
    y = random_spectra(1, 200)
    g = features_of("cto00ns1", y)[0, 0]
    assert g.shape == (200,)
    np.testing.assert_array_equal(g, y.real[0])


def test_frequency_domain_hann_uses_mirrored_edges():
    x = random_spectra(1, 201)
    f = features_of("cuh00ns1", x)[0, 0]
    padded = np.concatenate([np.conj(x[0, 1:2]), x[0], np.conj(x[0, -2:-1])])
    y = 0.5 * padded[1:-1] - 0.25 * padded[:-2] - 0.25 * padded[2:]
    np.testing.assert_allclose(f[:201], y.real, rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose(f[201:], y.imag, rtol=1e-5, atol=1e-4)
    # A constant real spectrum windows to zero at bin 0.
    assert features_of("puh00ns1", constant_spectra([1.0], 201))[0, 0, 0] == 0.0


def triangular_bands(power, starts, bin_end):
    """Band powers written out from the band starts, as a listener's filterbank."""
    starts = [min(s, bin_end) for s in starts]
    n = len(starts)
    widths = [starts[0]] + [starts[i] - starts[i - 1] for i in range(1, n)] + [bin_end - starts[-1] + 1]
    bands = np.zeros(n)
    for i in range(n - 1):
        d = widths[i + 1]
        for e in range(d):
            g = e / d
            bands[i] += (1 - g) * power[starts[i] + e]
            bands[i + 1] += g * power[starts[i] + e]
    d = widths[n]
    for e in range(d):
        bands[n - 1] += (1 - e / d) * power[starts[n - 1] + e]
    for j in range(widths[0], 0, -1):
        bands[0] += j / (widths[0] + 1) * power[j - 1]
    if starts[0] <= 0:
        bands[0] *= 2
    if starts[-1] >= bin_end:
        bands[-1] *= 2
    return bands


GF16 = [0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 104, 128]
ML26 = [2, 3, 4, 6, 8, 10, 12, 14, 16, 19, 22, 25, 28, 32, 36, 40, 45, 50, 56, 63, 70, 78, 86, 95, 105, 116]


@pytest.mark.parametrize("mode,starts,bin_end,value", [
    ("gfn16ts1", GF16, 128, np.cbrt),
    ("mln26ts1", ML26, 128, lambda p: np.log(p * 65536 + 2.0 ** -46)),
])
def test_triangular_bands_match_a_written_out_filterbank(mode, starts, bin_end, value):
    x = random_spectra(2, bin_end + 1)
    f = features_of(mode, x)[:, 0, :]
    power = np.abs(x.astype(np.complex128)) ** 2
    expect = np.stack([value(triangular_bands(p, starts, bin_end)) for p in power])
    np.testing.assert_allclose(f, expect, rtol=1e-4)


def test_power_in_bin_zero_lands_doubled_in_band_zero_and_silence_logs_to_the_floor():
    x = np.zeros((1, 129), np.complex64)
    x[0, 0] = 3.0
    f = features_of("gfn16ts1", x)[0, 0]
    np.testing.assert_allclose(f[0], np.cbrt(2 * 9.0), rtol=1e-6)
    assert np.all(f[1:] == 0)
    silent = features_of("bln00ns1", np.zeros((1, 129), np.complex64))[0, 0]
    np.testing.assert_allclose(silent, -46 * np.log(2), rtol=1e-6)


def ulps_apart(got, want):
    """Distance in float32 steps; both arrays finite."""
    def ordered(a):
        i = a.astype(np.float32).view(np.int32).astype(np.int64)
        return np.where(i < 0, -(i & 0x7FFFFFFF), i)
    return np.abs(ordered(got) - ordered(want))


def wide_and_edge_spectra(bins):
    """Magnitudes from 1e-25 to 1e20 at every phase, parts on the axes, and the values where
    the formula alone decides: zeros of either sign, subnormal and huge parts, inf, NaN."""
    rng = np.random.default_rng(11)
    n = 40 * bins
    z = 10 ** rng.uniform(-25, 20, n) * np.exp(1j * rng.uniform(-np.pi, np.pi, n))
    z[::7] = z[::7].real
    z[::11] = 1j * z[::11].imag
    inf, nan = np.inf, np.nan
    edge = [0, -0.0 + 0j, complex(0, -0.0), complex(-0.0, -0.0), -1, complex(-1, -0.0), 1j, 1e-45, 1e-45j,
            1e-20 + 1e-20j, 3e-19, 2e19, 3e38 + 3e38j, inf, -inf, complex(0, -inf), complex(inf, inf),
            complex(nan, 0), complex(1, nan), complex(inf, nan), complex(-2.5, -7), complex(-1, 1e-40)]
    z[:len(edge)] = edge
    return z.astype(np.complex64).reshape(-1, bins)


def literal_values(mode, x):
    """The value maps written out: each float32 step rounded from a float64 evaluation, as the
    libm calls round them."""
    re, im = x.real.astype(np.float64), x.imag.astype(np.float64)
    f32 = np.float32
    with np.errstate(all="ignore"):
        if mode == "pun00ns1":
            m = f32(np.hypot(re, im)).astype(np.float64) ** np.float64(f32(0.3))
            v = np.concatenate([m, np.arctan2(im, re)], axis=-1)
        elif mode == "bcn00ns1":
            v = np.cbrt((x.real * x.real + x.imag * x.imag).astype(np.float64))
        else:
            p = x.real * x.real + x.imag * x.imag
            v = np.log((p * f32(65536) + f32(2.0 ** -46)).astype(np.float64))
    return np.clip(v.astype(np.float32), -32768, 32767)


@pytest.mark.parametrize("mode", ["pun00ns1", "bcn00ns1", "bln00ns1"])
def test_value_maps_agree_with_their_formulas_to_an_ulp(mode):
    bins = 201 if mode.startswith("p") else 129
    x = wide_and_edge_spectra(bins)
    got = features_of(mode, x)[:, 0, :]
    want = literal_values(mode, x)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    finite = ~np.isnan(want)
    assert ulps_apart(got[finite], want[finite]).max() <= 1
    # Zeros, infinities and NaN give exactly the formula's values, signs included.
    special = np.tile((x == 0) | ~np.isfinite(x), (1, want.shape[1] // bins)) & finite
    assert special.sum() >= 10
    np.testing.assert_array_equal(np.signbit(got[special]), np.signbit(want[special]))
    np.testing.assert_array_equal(got[special], want[special])


def test_band_window_r_fails_at_the_first_frame():
    g = rs.FeatureGenerator("gfn16rs1")
    with pytest.raises(ValueError, match="^Invalid feature mode$"):
        g.execute_tf_all(np.zeros((1, 129), np.complex64), None)


# --- decimation, stacking, padding ---------------------------------------------------------

def test_overlapping_stacks_start_with_zero_frames_and_repeat_their_predecessor():
    # stride 10, step 8; frame t carries the value t + 1 in every bin.
    f = features_of("cun00ne10", constant_spectra(np.arange(1, 17), 201))
    assert f.shape == (2, 10, 402)
    np.testing.assert_array_equal(f[0, :, 0], [0, 0, 1, 2, 3, 4, 5, 6, 7, 8])
    np.testing.assert_array_equal(f[1, :, 0], np.arange(7, 17))


def test_decimation_keeps_every_second_frame_and_merges_truth_by_maximum():
    g = rs.FeatureGenerator("cun00nb2", {"A": {"p": 2}})
    spectra = constant_spectra([1, 2, 3, 4, 5, 6, 7, 8], 201)
    truth = np.array([[1, np.nan], [5, 2], [np.nan, 3], [0, np.nan], [1, 1], [2, 2], [4, 4], [3, 3]], np.float32)
    f, t = g.execute_tf_all(spectra, {"A": {"p": truth}})
    assert f.shape == (2, 2, 402)
    np.testing.assert_array_equal(f[:, :, 0], [[2, 4], [6, 8]])
    np.testing.assert_array_equal(t["A"]["p"], [[[5, 2], [0, 3]], [[2, 2], [4, 4]]])


@pytest.mark.parametrize("mode,frames,features", [
    ("cun00ns4", 10, 3),  # padded to 12
    ("cun00nb4", 10, 1),  # decimation 2, step 4: 12 // 8
    ("cun00ns4", 3, 1),   # padded to 4
])
def test_frames_pad_to_whole_steps(mode, frames, features):
    assert features_of(mode, random_spectra(frames, 201)).shape[0] == features


def test_too_few_frames_and_wrong_bin_count_fail():
    with pytest.raises(ValueError, match=r"^Invalid parameter: too few frames to produce output: num_frames=0, d=1, st=4$"):
        features_of("cun00ns4", np.zeros((0, 201), np.complex64))
    with pytest.raises(ValueError, match=r"too few frames to produce output: num_frames=0, d=1, st=1$"):
        rs.FeatureGenerator("hun00ns1").execute_all(np.zeros(0, np.float32), None)
    with pytest.raises(ValueError, match="^Invalid input length$"):
        features_of("hun00ns1", np.zeros((3, 202), np.complex64))


def test_a_partial_hop_is_padded_into_one_feature():
    f, _ = rs.FeatureGenerator("hun00ns1").execute_all(np.ones(50, np.float32), None)
    assert f.shape == (1, 1, 402)


# --- streaming -----------------------------------------------------------------------------

AUDIO = RNG.standard_normal(16000).astype(np.float32)


@pytest.mark.parametrize("mode", ["hun00ns1", "hun00ne10", "gfn32te10", "mln64ts1", "cun00nb3", "bcn00nb2"])
def test_chunked_audio_equals_one_shot(mode):
    whole = rs.get_feature_from_audio(AUDIO, mode)
    g = rs.FeatureGenerator(mode)
    chunk = g.samples_per_feature * 3
    parts = [g.execute_all(AUDIO[i:i + chunk], None)[0] for i in range(0, len(AUDIO), chunk)]
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    g.reset()
    np.testing.assert_array_equal(g.execute_all(AUDIO, None)[0], whole)


def test_two_halves_equal_one_call_and_reset_forgets_history():
    g = rs.FeatureGenerator("hun00ns1")
    first, _ = g.execute_all(AUDIO[:500], None)
    second, _ = g.execute_all(AUDIO[500:1000], None)
    whole, _ = rs.FeatureGenerator("hun00ns1").execute_all(AUDIO[:1000], None)
    assert first.shape == second.shape == (5, 1, 402)
    np.testing.assert_array_equal(np.concatenate([first, second]), whole)
    g.reset()
    np.testing.assert_array_equal(g.execute_all(AUDIO[:500], None)[0], first)


def test_a_feature_completed_by_carried_counters_is_returned_not_dropped():
    # Decimation 2: an odd frame count leaves half a group for the next call to complete.
    spectra = random_spectra(6, 201)
    g = rs.FeatureGenerator("cun00nb1")
    a, _ = g.execute_tf_all(spectra[:3], None)
    b, _ = g.execute_tf_all(spectra[3:], None)
    assert (a.shape[0], b.shape[0]) == (1, 2)
    np.testing.assert_array_equal(np.concatenate([a, b]), features_of("cun00nb1", spectra))


def test_get_feature_from_audio_equals_a_fresh_generator():
    for mode in ["hun00ns1", "gfn32te10", "ycn00nb1"]:
        np.testing.assert_array_equal(rs.get_feature_from_audio(AUDIO, mode),
                                      rs.FeatureGenerator(mode).execute_all(AUDIO, None)[0])


def test_strided_audio_is_read_in_place():
    doubled = np.repeat(AUDIO[:4000], 2)
    np.testing.assert_array_equal(rs.get_feature_from_audio(doubled[::2], "hun00ns1"),
                                  rs.get_feature_from_audio(AUDIO[:4000].copy(), "hun00ns1"))


def test_strided_spectra_read_like_contiguous_ones():
    x = random_spectra(6, 402)
    np.testing.assert_array_equal(features_of("hun00ns1", x[:, ::2]), features_of("hun00ns1", x[:, ::2].copy()))
    np.testing.assert_array_equal(features_of("hun00ns1", x[::-1, :201]), features_of("hun00ns1", x[::-1, :201].copy()))


# --- truth ---------------------------------------------------------------------------------

CONFIG = {"A": {"p": 3}, "B": {"q": None}}


def truth_call(truth_in, mode="cun00ns1", frames=4, config=CONFIG):
    g = rs.FeatureGenerator(mode, config)
    return g.execute_tf_all(random_spectra(frames, 201), truth_in)


def test_truth_travels_with_the_features():
    assert rs.FeatureGenerator("cun00ns1", CONFIG).total_truth_parameters == 3
    p = RNG.standard_normal((4, 3)).astype(np.float32)
    features, truth = truth_call({"A": {"p": p}, "B": {"q": "speech"}})
    assert features.shape == (4, 1, 402)
    assert truth["B"]["q"] == "speech"
    np.testing.assert_array_equal(truth["A"]["p"], p[:, None, :])
    _, truth = truth_call({"A": {"p": p}, "B": {"q": np.zeros((4, 0), np.float32)}})
    assert truth["B"]["q"].shape == (4, 1, 0)


@pytest.mark.parametrize("truth_in,message", [
    ({"A": {"p": np.zeros((4, 4), np.float32)}, "B": {"q": "x"}},
     "Truth parameter A:p has incorrect width: 4 != 3"),
    ({"A": {"p": "text"}, "B": {"q": "x"}}, "Expected frame truth for A:p but got non-frame"),
    ({"A": {"p": np.zeros((4, 3))}, "B": {"q": "x"}}, "Parameter A.p has unsupported type"),
    ({"A": {"p": [1.0, 2.0]}, "B": {"q": "x"}}, "Parameter A.p has unsupported type"),
    ({"A": {"p": np.zeros((4, 3), np.float32)}, "B": {"q": "x"}, "C": {}}, "Unknown truth category: C"),
    ({"A": {"p": np.zeros((4, 3), np.float32)}}, "Missing truth category: B"),
    ({"A": {"p": np.zeros((4, 3), np.float32), "r": "x"}, "B": {"q": "x"}}, "Unknown truth parameter in category A: r"),
    ({"A": {}, "B": {"q": "x"}}, "Missing truth parameter: A:p"),
    ([], "truth_in must be a dictionary"),
    ({"A": []}, "Category 'A' must be a dictionary"),
])
def test_truth_input_errors(truth_in, message):
    with pytest.raises(ValueError) as e:
        truth_call(truth_in)
    assert str(e.value).endswith(message)


def test_truth_frame_counts_must_agree_and_fit_the_spectra():
    config = {"A": {"p": 3, "s": 1}}
    with pytest.raises(ValueError, match="has incorrect number of frames: 5 != 4"):
        truth_call({"A": {"p": np.zeros((4, 3), np.float32), "s": np.zeros((5, 1), np.float32)}}, config=config)
    with pytest.raises(ValueError, match="has incorrect number of frames: 6 != 4"):
        truth_call({"A": {"p": np.zeros((6, 3), np.float32), "s": np.zeros((6, 1), np.float32)}}, config=config)


def test_failed_truth_validation_leaves_the_stream_untouched():
    g = rs.FeatureGenerator("cun00nb1", {"A": {"p": 1}})
    spectra = random_spectra(4, 201)
    with pytest.raises(ValueError):
        g.execute_tf_all(spectra, {"A": {}})
    f, _ = g.execute_tf_all(spectra, {"A": {"p": np.zeros((4, 1), np.float32)}})
    np.testing.assert_array_equal(f, features_of("cun00nb1", spectra))


@pytest.mark.parametrize("config,message", [
    ({"A": 5}, "Failed to convert truth_parameters: Category 'A' must be a dictionary"),
    ({"A": {"p": -1}}, "Failed to convert truth_parameters: "),
    ({"A": {"p": "wide"}}, "Failed to convert truth_parameters: "),
    ([1], "Failed to convert truth_parameters: "),
])
def test_truth_configuration_errors(config, message):
    with pytest.raises(ValueError, match="^" + message):
        rs.FeatureGenerator("hun00ns1", config)


def test_a_generator_without_truth_configuration_takes_only_empty_truth():
    features, truth = truth_call({}, config=None)
    assert features.shape == (4, 1, 402) and truth == {}
    with pytest.raises(ValueError, match="Unknown truth category: A"):
        truth_call({"A": {}}, config=None)


# --- sov2nov and audio from features -------------------------------------------------------

def test_sov2nov_drops_repeated_frames():
    f = RNG.standard_normal((3, 10, 32)).astype(np.float32)
    np.testing.assert_array_equal(rs.sov2nov(f, "gfn32te10"), f[:, 2:, :].reshape(24, 32))
    np.testing.assert_array_equal(rs.sov2nov(f, "gfn32ts10"), f.reshape(30, 32))
    assert rs.sov2nov(np.zeros((2, 1, 402), np.float32), "hun00ns1").shape == (2, 402)
    with pytest.raises(ValueError, match=r"^Invalid parameter: stride mismatch: 4 != 10$"):
        rs.sov2nov(np.zeros((3, 4, 32), np.float32), "gfn32te10")
    with pytest.raises(ValueError, match=r"^Invalid parameter: parameters mismatch: 31 != 32$"):
        rs.sov2nov(np.zeros((3, 10, 31), np.float32), "gfn32te10")


def snr_db(reference, estimate):
    return 10 * np.log10(np.sum(reference.astype(np.float64) ** 2) /
                         np.sum((reference.astype(np.float64) - estimate) ** 2))


@pytest.mark.parametrize("mode", ["hun00ns1", "cun00ns1", "pun00ns1", "hdn00ns1", "hum00ns1", "cjm00ns1",
                                  "hun00ne10", "cto00ns1", "hmt00ns1"])
def test_features_rebuild_the_audio(mode):
    # The inverse transform's trimmed flush frames undo the analysis delay.
    audio = rs.get_audio_from_feature(rs.get_feature_from_audio(AUDIO, mode), mode)
    assert audio.shape == AUDIO.shape
    g = rs.FeatureGenerator(mode)
    usable = len(AUDIO) - g.ftransform_length
    assert snr_db(AUDIO[:usable], audio[:usable]) > 60


@pytest.mark.parametrize("mode, compression", [("hun00ns1", "plcd3"), ("pun00ns1", "plcd3p"), ("cun00ns1", "none"),
                                               ("hun00ne10", "plcd3"), ("hmt00ns1", "plcd3"), ("cto00ns1", "none"),
                                               ("cjm00ns1", "none")])
def test_audio_from_features_equals_its_parts_over_all_frames(mode, compression):
    # The spectra are made and synthesised a block of frames at a time: across block edges,
    # through silent frames and for rows read through strides, the samples must be those of
    # the parts run over all frames at once.
    features = rs.get_feature_from_audio(np.tile(AUDIO, 3), mode)
    features[40:60] = 0
    backwards = np.ascontiguousarray(features[:, :, ::-1])[:, :, ::-1]
    frames = rs.sov2nov(features, mode)
    tdac_co = rs.FeatureGenerator(mode).ftransform_ttype == rs.TransformType.TdacCo
    spectra = frames.astype(np.complex64) if tdac_co else rs.unstack_complex(frames)
    inverse = rs.InverseTransform(**rs.feature_inverse_transform_config(mode), trim=True)
    expected = inverse.execute_all(rs.power_uncompress(spectra, compression))
    for f in (features, backwards):
        np.testing.assert_array_equal(rs.get_audio_from_feature(f, mode), expected)


def test_audio_from_features_shapes_and_errors():
    assert rs.get_audio_from_feature(np.zeros((7, 1, 402), np.float32), "hun00ns1").shape == (700,)
    assert rs.get_audio_from_feature(np.zeros((3, 10, 402), np.float32), "hun00ne10").shape == (2400,)
    assert rs.get_audio_from_feature(np.zeros((0, 1, 402), np.float32), "hun00ns1").shape == (0,)
    with pytest.raises(ValueError, match="stride mismatch: 1 != 10"):
        rs.get_audio_from_feature(np.zeros((3, 1, 402), np.float32), "hun00ne10")
    with pytest.raises(ValueError, match="parameters mismatch: 400 != 402"):
        rs.get_audio_from_feature(np.zeros((3, 1, 400), np.float32), "hun00ns1")
    with pytest.raises(ValueError, match="band or bin powers"):
        rs.get_audio_from_feature(np.zeros((3, 1, 32), np.float32), "gfn32ts1")
    with pytest.raises(TypeError, match="feature"):
        rs.get_audio_from_feature(np.zeros((3, 402), np.float32), "hun00ns1")
