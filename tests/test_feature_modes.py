"""Feature-mode grammar and the sizes and transform configurations derived from a mode."""

import pytest

from dazeruzaz import rs

FWD_KEYS = ["length", "overlap", "bin_start", "bin_end", "ttype"]
INV_KEYS = FWD_KEYS + ["gain"]

# Size letter -> (transform length, hop).
SIZES = {
    "m": (256, 128), "n": (256, 64), "8": (256, 32), "f": (256, 16), "q": (320, 160), "r": (320, 80),
    "s": (320, 40), "t": (400, 200), "u": (400, 100), "v": (400, 50), "e": (512, 256), "d": (512, 128),
    "a": (512, 64), "b": (512, 32), "c": (512, 16), "j": (1024, 128), "k": (1024, 64), "l": (1024, 32),
}

# Window code -> (forward feature transform type, inverse transform type, spectrum is TDAC).
WINDOWS = {
    "h": ("stft-olsa", "stft-olsa-hann", False),
    "m": ("stft-olsa-hammd", "stft-olsa-hammd", False),
    "n": ("stft-olsa-hannd", "stft-olsa-hannd", False),
    "o": ("tdac-co", "tdac-co", True),
    "r": ("stft-olsa-hanns", "stft-olsa-hanns", False),
    "t": ("tdac", "tdac", True),
}

BAND_ROWS_A = [16, 20, 26, 32, 40, 48, 64]
BAND_ROWS_B = [26, 40, 48, 64]


def fwd(mode):
    return rs.feature_forward_transform_config(mode)


def inv(mode):
    return rs.feature_inverse_transform_config(mode)


# mode, feature_parameters, forward (length, overlap, bin_end, ttype), inverse (length, overlap, ttype)
DERIVED = [
    ("hun00ns1", 402, (400, 100, 200, "stft-olsa-hannd"), (400, 100, "stft-olsa-hannd")),
    ("cuh00ns1", 402, (400, 100, 200, "stft-olsa"), (400, 100, "stft-olsa-hann")),
    ("gfn32te10", 32, (256, 64, 128, "stft-olsa-hannd"), (256, 64, "stft-olsa-hannd")),
    ("ycn00nb1", 129, (256, 64, 128, "stft-olsa-hannd"), (256, 128, "stft-olsa-hann")),
    ("ycn00ns2", 129, (256, 64, 128, "stft-olsa-hannd"), (256, 128, "stft-olsa-hann")),
    ("cuo00ns1", 200, (400, 100, 199, "tdac-co"), (400, 100, "tdac-co")),
    ("gft16ts1", 16, (256, 64, 127, "tdac"), (256, 64, "tdac")),
    ("mln40ts1", 40, (256, 64, 128, "stft-olsa-hannd"), (256, 64, "stft-olsa-hannd")),
    ("bln00nd3", 129, (256, 64, 128, "stft-olsa-hannd"), (256, 64, "stft-olsa-hannd")),
]


@pytest.mark.parametrize("mode,params,f,i", DERIVED)
def test_stated_modes_derive_their_sizes_and_transforms(mode, params, f, i):
    assert rs.feature_parameters(mode) == params
    assert fwd(mode) == dict(zip(FWD_KEYS, (f[0], f[1], 0, f[2], f[3])))
    assert inv(mode) == dict(zip(INV_KEYS, (i[0], i[1], 0, f[2], i[2], 1)))


@pytest.mark.parametrize("first", "chp")
@pytest.mark.parametrize("size", list(SIZES))
def test_complex_spectrum_codes_use_their_size_letter(first, size):
    length, hop = SIZES[size]
    mode = f"{first}{size}n00ns1"
    assert rs.feature_parameters(mode) == 2 * (length // 2 + 1)
    assert fwd(mode) == dict(zip(FWD_KEYS, (length, hop, 0, length // 2, "stft-olsa-hannd")))


@pytest.mark.parametrize("window", list(WINDOWS))
def test_window_codes_choose_transform_types_and_last_bin(window):
    f_type, i_type, tdac = WINDOWS[window]
    mode = f"cd{window}00ns1"  # 512 / 128
    bin_end = 255 if tdac else 256
    assert fwd(mode)["ttype"] == f_type and fwd(mode)["bin_end"] == bin_end
    assert inv(mode)["ttype"] == i_type and inv(mode)["bin_end"] == bin_end
    # Cosine-only TDAC keeps real values: one per bin.
    assert rs.feature_parameters(mode) == (bin_end + 1) * (1 if window == "o" else 2)


@pytest.mark.parametrize("code,rows", [("gf", BAND_ROWS_A), ("ml", BAND_ROWS_B)])
def test_band_codes_give_one_parameter_per_band(code, rows):
    for bands in rows:
        for band_window in "tr":  # "r" parses; extraction rejects it
            assert rs.feature_parameters(f"{code}n{bands}{band_window}s4") == bands
    for bands in set(range(10, 100)) - set(rows):
        with pytest.raises(ValueError, match="^Invalid feature mode$"):
            rs.feature_parameters(f"{code}n{bands}ts4")


@pytest.mark.parametrize("code", ["bc", "bl", "yc", "yl"])
def test_bin_codes_ignore_the_band_code(code):
    assert rs.feature_parameters(f"{code}nxyns1") == 129
    assert rs.feature_parameters(f"{code}t00ns1") == 128


@pytest.mark.parametrize("code,count", [("b", 1), ("d", 7), ("e", 2), ("f", 2), ("o", 2), ("s", 1), ("t", 2),
                                        ("v", 2), ("e", 10), ("s", 4096)])
def test_every_stacking_code_parses(code, count):
    assert rs.feature_parameters(f"hun00n{code}{count}") == 402


INVALID = [
    # length, cutting and the canonical count
    "hun00ns", "hun00ns01", "hun00ns+1", "hun00nsx", "hun00ns1 ", " hun00ns1", "hun00ns-1", "hun00ns1.0",
    "hun00ns18446744073709551616", "hun00ns99999999999999999999",
    # unknown pieces
    "xxn00ns1", "hux00ns1", "hun00xs1", "hun00nx1", "HUN00NS1", "hUn00ns1",
    # complex-spectrum codes take no bands and, with cosine-only TDAC, only raw values
    "hun00ts1", "hun00rs1", "huo00ns1", "puo00ns1",
    # bin codes take no bands
    "bcn00ts1", "yln00rs1",
    # band codes: rows exist only in their own table
    "gfn17ts4", "mln16ts4", "mln20ts1", "gfn16ts",
    # "y" codes stack at most one "b" frame or two of anything else
    "ycn00nb2", "ycn00ns3", "yln00ne3",
    # no stride, step or decimation of zero
    "hun00ns0", "hun00nd0", "hun00nb0", "hun00ne1", "hun00nf1", "hun00no1", "hun00nt1", "hun00nv1",
    # band codes without band windowing
    "gfn16ns1", "mln40ns1",
    # stacks too large to ever be held
    "hun00ns18446744073709551615", "hun00nd18446744073709551615",
    # non-ASCII characters, including one that shifts the character positions against the byte positions
    "h\u00fcn00ns1", "hu\u00f100ns1", "hun\u00e9ns1", "hun0\u00e9ns1", "hun00\u00f1s1", "hun00n\u00df1",
    "hun00ns\u0661", "hun00ns\uff11",
]


@pytest.mark.parametrize("mode", INVALID)
def test_invalid_modes_are_rejected_by_every_function(mode):
    for fn in (rs.feature_parameters, rs.feature_forward_transform_config, rs.feature_inverse_transform_config):
        with pytest.raises(ValueError, match="^Invalid feature mode$"):
            fn(mode)


def test_config_dicts_have_fixed_keys_and_python_types():
    f, i = fwd("cuh00ns1"), inv("cuh00ns1")
    assert list(f) == FWD_KEYS and list(i) == INV_KEYS
    assert all(type(f[k]) is int for k in FWD_KEYS[:4]) and type(f["ttype"]) is str
    assert type(i["gain"]) is int and i["gain"] == 1
    assert f["ttype"] == str(rs.TransformType.StftOlsa) and i["ttype"] == str(rs.TransformType.StftOlsaHann)
    # Every call builds a new dict.
    f["length"] = 0
    assert fwd("cuh00ns1")["length"] == 400


@pytest.mark.parametrize("mode", ["hun00ns1", "cuh00ns1", "gfn32te10", "ycn00nb1", "cmt00ns1", "pdr00ns1"])
def test_config_dicts_unpack_into_transforms(mode):
    forward = rs.ForwardTransform(**fwd(mode))
    assert (forward.length, forward.overlap, forward.bin_end) == (fwd(mode)["length"], fwd(mode)["overlap"],
                                                                  fwd(mode)["bin_end"])
    # The inverse dict holds no trim flag; the constructor needs one.
    inverse = rs.InverseTransform(**inv(mode), trim=True)
    assert str(inverse.ttype) == inv(mode)["ttype"] and inverse.overlap == inv(mode)["overlap"]


@pytest.mark.parametrize("fn", [rs.feature_parameters, rs.feature_forward_transform_config,
                                rs.feature_inverse_transform_config])
def test_feature_mode_argument(fn):
    assert fn(feature_mode="hun00ns1") == fn("hun00ns1")
    for bad in (b"hun00ns1", None, 5):
        with pytest.raises(TypeError, match="feature_mode"):
            fn(bad)
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn("hun00ns1", "hun00ns1")
    with pytest.raises(TypeError):
        fn(mode="hun00ns1")


def test_docstrings_open_with_their_summary():
    assert rs.feature_parameters.__doc__.startswith("Number of feature parameters for a feature mode.")
    assert rs.feature_forward_transform_config.__doc__.startswith("Forward-transform config dict for a feature mode.")
    assert rs.feature_inverse_transform_config.__doc__.startswith("Inverse-transform config dict for a feature mode.")


# Band starts and widths, and the stacking sizes, are read by feature extraction only; a small
# native program checks them on the parsed mode itself.
def test_parsed_bands_and_stacking(run_native):
    run_native("feature_inspector")
