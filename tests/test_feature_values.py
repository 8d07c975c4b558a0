"""Power compression of complex values and the stacked complex layout."""
import numpy as np
import pytest

from dazeruzaz import rs

F32 = np.float32
EXP = F32(0.3)
UNEXP = F32(10.0) / F32(3.0)


def random_complex(shape, seed=0, scale=10.0):
    rng = np.random.default_rng(seed)
    return np.asarray(rng.standard_normal(shape) * scale + 1j * rng.standard_normal(shape) * scale, np.complex64)


def wide_range_complex(n, seed=0):
    """Magnitudes from 1e-18 to 1e18 at every phase."""
    rng = np.random.default_rng(seed)
    return np.asarray(10 ** rng.uniform(-18, 18, n) * np.exp(1j * rng.uniform(-np.pi, np.pi, n)), np.complex64)


def literal_polar(z, exponent):
    """The maps written out in float32: |z|^e (cos arg z + i sin arg z)."""
    re, im = z.real.astype(F32), z.imag.astype(F32)
    with np.errstate(all="ignore"):
        m = np.power(np.hypot(re, im), exponent)
        theta = np.arctan2(im, re)
        out = np.empty(z.shape, np.complex64)
        out.real, out.imag = m * np.cos(theta), m * np.sin(theta)
    return out


def assert_close_to(got, want, rel=6e-7):
    """Within a few float32 ulp of the magnitude (5 ulp of 1 is 6e-7); inf and NaN in the same places."""
    assert got.shape == want.shape and got.dtype == np.complex64
    for g, w in ((got.real, want.real), (got.imag, want.imag)):
        np.testing.assert_array_equal(np.isnan(g), np.isnan(w))
        np.testing.assert_array_equal(np.isinf(g), np.isinf(w))
        finite = np.isfinite(w)
        np.testing.assert_array_equal(g[~finite & ~np.isnan(w)], w[~finite & ~np.isnan(w)])
        scale = np.abs(want[finite]).astype(np.float64)
        assert np.all(np.abs(g[finite].astype(np.float64) - w[finite]) <= rel * scale + 1e-30)


INF, NAN = float("inf"), float("nan")
EDGE = np.array([complex(*p) for p in [
    (0, 0), (-0.0, 0), (0, -0.0), (1, 0), (-1, 0), (0, 1), (0, -1), (8, 0), (1e-30, 1e-30), (3e38, 3e38),
    (INF, 0), (-INF, 0), (0, INF), (INF, INF), (-INF, -2), (NAN, 0), (1, NAN), (INF, NAN), (1e-45, 0), (-2.5, -7),
    # magnitudes whose square, or whose power, leaves the normal float range
    (1e-19, 0), (5e-20, -5e-20), (2e19, 0), (-1.5e19, 1.5e19), (1e-12, 1e-12), (1e12, 0), (1e11, 1e-3),
    (3e11, -4e11), (1e-3, 2e11),
]], dtype=np.complex64)


# ---- power compression ---------------------------------------------------------------


def test_compress_stated_values():
    out = rs.power_compress(np.array([0, 1, 8, 1j], np.complex64))
    assert out[0] == 0 and out[1] == 1
    assert out[2] == F32(8.0 ** float(EXP)) and out[2].imag == 0  # 8^0.3 correctly rounded
    assert abs(out[3] - 1j) < 1e-6


@pytest.mark.parametrize("values", [random_complex(4096, seed=1), wide_range_complex(20000, seed=2), EDGE])
def test_maps_follow_the_literal_formulas(values):
    assert_close_to(rs.power_compress(values), literal_polar(values, EXP))
    assert_close_to(rs.power_uncompress(values), literal_polar(values, UNEXP))


def test_plcd3p_reads_magnitude_and_phase():
    out = rs.power_uncompress(np.array([1 + np.pi * 1j, np.power(F32(8), EXP), 2 - 0.5j], np.complex64), "plcd3p")
    assert abs(out[0] - (-1)) < 1e-6
    assert abs(out[1] - 8) < 1e-5
    m = np.power(F32(2), UNEXP)
    assert abs(out[2] - m * np.exp(-0.5j)) < 1e-5 * m
    # A negative compressed magnitude has no real power.
    assert np.isnan(rs.power_uncompress(np.array([-1 + 0j], np.complex64), rs.CompressionType.Plcd3p)).all()


@pytest.mark.parametrize("shape", [(), (0,), (3, 0, 2), (7,), (4, 5), (2, 3, 4, 5)])
def test_round_trip_keeps_shape_and_values(shape):
    x = random_complex(shape, seed=3)
    c = rs.power_compress(x)
    back = rs.power_uncompress(c)
    assert c.shape == back.shape == x.shape and c.dtype == back.dtype == np.complex64
    np.testing.assert_allclose(back, x, rtol=1e-5, atol=1e-5)


def test_strided_inputs_read_like_contiguous_copies():
    base = random_complex((6, 8), seed=4)
    for view in (base[::2, ::-3], base.T, base[:, 1::2], base[::-1]):
        assert not view.flags.c_contiguous
        np.testing.assert_array_equal(rs.power_compress(view), rs.power_compress(view.copy()))
        np.testing.assert_array_equal(rs.power_uncompress(view, "plcd3p"),
                                      rs.power_uncompress(view.copy(), "plcd3p"))


def test_absent_and_none_type_mean_plcd3():
    x = random_complex((3, 4), seed=5)
    want = rs.power_uncompress(x, rs.CompressionType.Plcd3)
    for got in (rs.power_uncompress(x), rs.power_uncompress(x, None), rs.power_uncompress(x, "plcd3"),
                rs.power_uncompress(compressed_features=x, compression_type=None)):
        np.testing.assert_array_equal(got, want)
    assert not np.allclose(want, x)


@pytest.mark.parametrize("ctype", ["none", "loge", "cbrte", getattr(rs.CompressionType, "None"),
                                   rs.CompressionType.Loge, rs.CompressionType.Cbrte])
def test_non_power_types_copy_the_values(ctype):
    x = np.concatenate([random_complex(5, seed=6), EDGE, special_bits().ravel()])
    out = rs.power_uncompress(x, ctype)
    assert out is not x and not np.shares_memory(out, x)
    np.testing.assert_array_equal(out.view(np.uint32), x.view(np.uint32))


def test_inputs_stay_untouched_and_results_are_independent():
    x = random_complex(16, seed=7)
    keep = x.copy()
    out = rs.power_compress(x)
    out[:] = 0
    rs.power_uncompress(x, "plcd3p")
    np.testing.assert_array_equal(x, keep)


@pytest.mark.parametrize("text", ["Plcd3", "PLCD3", "plcd3 ", "", "Plcd3p", "none\0"])
def test_unknown_compression_text(text):
    with pytest.raises(ValueError, match="^Invalid compression type$"):
        rs.power_uncompress(np.zeros(2, np.complex64), text)


@pytest.mark.parametrize("value,tname", [(3, "int"), (0.3, "float"), (b"plcd3", "bytes")])
def test_compression_type_of_another_type(value, tname):
    with pytest.raises(TypeError, match=f"^'{tname}' object is not an instance of 'CompressionType'$"):
        rs.power_uncompress(np.zeros(2, np.complex64), value)


@pytest.mark.parametrize("bad", [np.zeros(3, np.float32), np.zeros(3, np.complex128), [1j, 2j], 1j])
def test_arrays_are_never_converted(bad):
    with pytest.raises(TypeError, match="feature"):
        rs.power_compress(bad)
    # The array is examined before the compression type.
    with pytest.raises(TypeError, match="compressed_features"):
        rs.power_uncompress(bad, "bogus")


# ---- stacked complex layout ----------------------------------------------------------


def test_stated_vector():
    x = np.array([1 + 2j, 3 + 4j, 5 + 6j], np.complex64)
    s = rs.stack_complex(x)
    assert s.dtype == np.float32
    np.testing.assert_array_equal(s, [1, 3, 5, 2, 4, 6])
    np.testing.assert_array_equal(rs.unstack_complex(s), x)
    np.testing.assert_array_equal(rs.stacked_complex_real(s), [1, 3, 5])
    np.testing.assert_array_equal(rs.stacked_complex_imag(s), [2, 4, 6])


@pytest.mark.parametrize("shape", [(5,), (3, 4), (2, 3, 4), (4, 0), (0, 3), (1, 1, 1, 2)])
def test_only_the_last_axis_changes(shape):
    x = random_complex(shape, seed=8)
    s = rs.stack_complex(x)
    assert s.shape == shape[:-1] + (2 * shape[-1],)
    np.testing.assert_array_equal(s, np.concatenate([x.real, x.imag], axis=-1))
    u = rs.unstack_complex(s)
    assert u.shape == shape and u.dtype == np.complex64
    assert rs.stacked_complex_real(s).shape == rs.stacked_complex_imag(s).shape == shape
    for out in (s, u):
        assert out.flags.c_contiguous and out.flags.writeable


def special_bits():
    """Complex values whose float halves are NaNs with payloads (quiet and signalling), -0.0, inf, denormals."""
    bits = np.array([0x7FC00001, 0xFFC12345, 0x7F800001, 0xFFBFFFFF, 0x80000000, 0x00000000, 0x7F800000,
                     0x00000001, 0x3F800000, 0x807FFFFF, 0x7FFFFFFF, 0xBF800000], np.uint32)
    return bits.view(np.complex64).reshape(2, 3)


def test_round_trips_are_bit_exact():
    x = special_bits()
    s = rs.stack_complex(x)
    halves = x.view(np.uint32).reshape(2, 3, 2)
    np.testing.assert_array_equal(s.view(np.uint32), np.concatenate([halves[..., 0], halves[..., 1]], axis=-1))
    np.testing.assert_array_equal(rs.unstack_complex(s).view(np.uint32), x.view(np.uint32))
    np.testing.assert_array_equal(rs.stacked_complex_real(s).view(np.uint32), halves[..., 0])
    np.testing.assert_array_equal(rs.stacked_complex_imag(s).view(np.uint32), halves[..., 1])


def test_strided_views_read_like_contiguous_copies():
    x = random_complex((5, 6, 8), seed=9)
    views = [x[::2, :, ::3], x.transpose(2, 0, 1), x[::-1, ::-1, ::-1], x[:, 2]]
    # A complex view four bytes into float memory: misaligned for complex64.
    raw = np.arange(33, dtype=np.float32)
    views.append(raw[1:].view(np.complex64).reshape(4, 4))
    for v in views:
        np.testing.assert_array_equal(rs.stack_complex(v), rs.stack_complex(v.copy()))
    s = rs.stack_complex(x).transpose(1, 0, 2)[:, ::-1]
    assert not s.flags.c_contiguous
    for fn in (rs.unstack_complex, rs.stacked_complex_real, rs.stacked_complex_imag):
        np.testing.assert_array_equal(fn(s), fn(s.copy()))
    odd_step = np.arange(24, dtype=np.float32).reshape(2, 12)[:, ::3]  # last axis of 4, stride 12 bytes
    np.testing.assert_array_equal(rs.unstack_complex(odd_step), [[0 + 6j, 3 + 9j], [12 + 18j, 15 + 21j]])


def test_inputs_stay_untouched():
    x = random_complex((3, 4), seed=10)
    keep = x.copy()
    s = rs.stack_complex(x)
    s_keep = s.copy()
    for fn in (rs.unstack_complex, rs.stacked_complex_real, rs.stacked_complex_imag):
        fn(s)[...] = 0
    np.testing.assert_array_equal(x, keep)
    np.testing.assert_array_equal(s, s_keep)


STACKED_READERS = [rs.unstack_complex, rs.stacked_complex_real, rs.stacked_complex_imag]


@pytest.mark.parametrize("fn,arg", [(rs.stack_complex, np.array(1 + 2j, np.complex64))] +
                         [(fn, np.array(1.0, np.float32)) for fn in STACKED_READERS])
def test_zero_dimensional_input(fn, arg):
    with pytest.raises(ValueError, match="^Array must have more than one dimension$"):
        fn(arg)


@pytest.mark.parametrize("fn", STACKED_READERS)
@pytest.mark.parametrize("shape", [(2, 5), (1,), (3, 2, 7)])
def test_odd_last_axis(fn, shape):
    with pytest.raises(ValueError, match="^The last dimension must be a multiple of 2$"):
        fn(np.zeros(shape, np.float32))


@pytest.mark.parametrize("fn,name,bad", [(rs.stack_complex, "unstacked", np.zeros(4, np.complex128)),
                                         (rs.stack_complex, "unstacked", np.zeros(4, np.float32)),
                                         (rs.stack_complex, "unstacked", [1j, 2j])] +
                         [(fn, "stacked", bad) for fn in STACKED_READERS
                          for bad in (np.zeros(4, np.float64), np.zeros(4, np.complex64), [1.0, 2.0])])
def test_wrong_array_types(fn, name, bad):
    with pytest.raises(TypeError, match=name):
        fn(bad)
    assert fn(**{name: np.zeros(4, np.float32 if name == "stacked" else np.complex64)}).size in (2, 8)
