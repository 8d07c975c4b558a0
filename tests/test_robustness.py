"""Hostile arguments and damaged files: every entry point returns its result or raises an
ordinary exception. A crash, a hang, or the internal-failure exception (a BaseException, so
`except Exception` lets it through) fails the test; so does a MemoryError from reading a
small file, which would mean an allocation sized by a number the file merely claims."""

import copy
import os
import random
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

from dazeruzaz import rs

import audio_files as af

MODE = "hun00ns1"  # length 400, hop 100, 201 bins, 402 feature parameters
# ASan's operator new aborts on a request it cannot serve instead of throwing bad_alloc, so
# the cases that honestly ask for terabytes (MemoryError in a normal build) cannot run there.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
TERABYTES = {"2**40", "mode K=2**40"}


def f32(*shape):
    n = int(np.prod(shape))
    return np.linspace(-1.0, 1.0, n, dtype=np.float32).reshape(shape)


def c64(*shape):
    return (f32(*shape) + 1j * f32(*shape)[..., ::-1]).astype(np.complex64)


# Label -> factory, so that every case gets fresh arrays.
HOSTILE = {
    "None": lambda: None,
    "-1": lambda: -1,
    "0": lambda: 0,
    "1": lambda: 1,
    "2**40": lambda: 2**40,
    "2**63": lambda: 2**63,
    "2**64": lambda: 2**64,
    "-2**63": lambda: -(2**63),
    "nan": lambda: float("nan"),
    "inf": lambda: float("inf"),
    "-inf": lambda: float("-inf"),
    "True": lambda: True,
    "str": lambda: "stft-ola",
    "empty str": lambda: "",
    "nul str": lambda: "soxr_hq\0x",
    "bytes": lambda: b"hun00ns1",
    "list": lambda: [0.5, 2**40],
    "object": lambda: object(),
    "mode K=0": lambda: "hun00ns0",
    "mode K=2**40": lambda: "hun00ns1099511627776",
    "mode y": lambda: "ycn00nb1",
    "mode bands": lambda: "gfn32te10",
    "mode tdac-co": lambda: "cuo00ns1",
    "mode non-ascii": lambda: "hu\u00e900ns1",
    "truth odd": lambda: {"c": {"p": np.ones((3, 2), np.float32), "t": "x", "n": None}},
    "truth bad": lambda: {"c": 5, 1: {"p": 2}},
    "f32 empty": lambda: np.zeros(0, np.float32),
    "f32 0-d": lambda: np.array(0.5, np.float32),
    "f32 nan/inf": lambda: np.array([np.nan, np.inf, -np.inf, 1e38] * 100, np.float32),
    "f32 reversed": lambda: f32(1600)[::-1],
    "f32 every 3rd": lambda: f32(1203)[::3],
    "f32 zero-stride": lambda: np.broadcast_to(np.float32(0.5), (4000,)),
    "f32 (0, 402)": lambda: np.zeros((0, 402), np.float32),
    "f32 (4, 0)": lambda: np.zeros((4, 0), np.float32),
    "f32 fortran": lambda: np.asfortranarray(f32(3, 402)),
    "f32 3-d": lambda: f32(2, 1, 402),
    "f32 (0, 1, 402)": lambda: np.zeros((0, 1, 402), np.float32),
    "f32 (2, 0, 402)": lambda: np.zeros((2, 0, 402), np.float32),
    "f32 (1, 1, 0)": lambda: np.zeros((1, 1, 0), np.float32),
    "f64": lambda: np.zeros(400, np.float64),
    "int16": lambda: np.zeros(400, np.int16),
    "bool array": lambda: np.ones(4, bool),
    "c64 1-d": lambda: c64(201),
    "c64 empty": lambda: np.zeros((0, 201), np.complex64),
    "c64 (5, 0)": lambda: np.zeros((5, 0), np.complex64),
    "c64 reversed": lambda: c64(5, 201)[::-1, ::-1],
    "c64 fortran": lambda: np.asfortranarray(c64(5, 201)),
    "c64 zero-stride": lambda: np.broadcast_to(np.complex64(1 - 1j), (5, 201)),
    "c64 0-d": lambda: np.array(1 + 1j, np.complex64),
    "c64 nan": lambda: np.full((3, 201), complex(np.nan, np.inf), np.complex64),
    "c128": lambda: np.zeros((5, 201), np.complex128),
}


def fresh(cls, *args):
    return lambda: cls(*args)


FWD = (400, 100, 0, 200, "stft-olsa-hannd")
INV = (*FWD, 1.0, True)
TRUTH = {"c": {"p": 2, "t": None}}


def truth_in(frames):
    return {"c": {"p": np.ones((frames, 2), np.float32), "t": "x"}}


TONE = "tone.wav"  # written into each case's own working directory


# Name -> (callable factory, valid arguments). Every valid call returns; each case then
# swaps one argument for a hostile value.
TARGETS = {
    "feature_parameters": (lambda: rs.feature_parameters, lambda: (MODE,)),
    "feature_forward_transform_config": (lambda: rs.feature_forward_transform_config, lambda: (MODE,)),
    "feature_inverse_transform_config": (lambda: rs.feature_inverse_transform_config, lambda: (MODE,)),
    "get_feature_from_audio": (lambda: rs.get_feature_from_audio, lambda: (f32(1600), MODE)),
    "get_audio_from_feature": (lambda: rs.get_audio_from_feature, lambda: (f32(3, 1, 402), MODE)),
    "sov2nov": (lambda: rs.sov2nov, lambda: (f32(3, 1, 402), MODE)),
    "power_compress": (lambda: rs.power_compress, lambda: (c64(3, 4),)),
    "power_uncompress": (lambda: rs.power_uncompress, lambda: (c64(3, 4), "plcd3")),
    "stack_complex": (lambda: rs.stack_complex, lambda: (c64(3, 4),)),
    "unstack_complex": (lambda: rs.unstack_complex, lambda: (f32(3, 8),)),
    "stacked_complex_real": (lambda: rs.stacked_complex_real, lambda: (f32(3, 8),)),
    "stacked_complex_imag": (lambda: rs.stacked_complex_imag, lambda: (f32(3, 8),)),
    "resample": (lambda: rs.resample, lambda: (f32(1600), 16000, 8000, "soxr_hq")),
    "get_supported_formats": (lambda: rs.get_supported_formats, lambda: ()),
    "get_audio_info": (lambda: rs.get_audio_info, lambda: (TONE,)),
    "raw_read_audio": (lambda: rs.raw_read_audio, lambda: (TONE,)),
    "read_audio": (lambda: rs.read_audio, lambda: (TONE, 8000, "soxr_lq")),
    "write_wav": (lambda: rs.write_wav, lambda: ("out.wav", f32(2, 100), 8000)),
    "FeatureGenerator": (lambda: rs.FeatureGenerator, lambda: (MODE, TRUTH)),
    "FeatureGenerator.execute_all": (lambda: rs.FeatureGenerator(MODE, TRUTH).execute_all,
                                     lambda: (f32(1600), truth_in(16))),
    "FeatureGenerator.execute_tf_all": (lambda: rs.FeatureGenerator(MODE, TRUTH).execute_tf_all,
                                        lambda: (c64(5, 201), truth_in(5))),
    "FeatureGenerator.reset": (lambda: rs.FeatureGenerator(MODE).reset, lambda: ()),
    "ForwardTransform": (lambda: rs.ForwardTransform, lambda: FWD),
    "ForwardTransform.execute": (lambda: rs.ForwardTransform(*FWD).execute, lambda: (f32(100),)),
    "ForwardTransform.execute_with_energy": (lambda: rs.ForwardTransform(*FWD).execute_with_energy,
                                             lambda: (f32(100),)),
    "ForwardTransform.execute_all": (lambda: rs.ForwardTransform(*FWD).execute_all, lambda: (f32(1000),)),
    "ForwardTransform.execute_all_with_energy": (lambda: rs.ForwardTransform(*FWD).execute_all_with_energy,
                                                 lambda: (f32(1000),)),
    "ForwardTransform.window": (lambda: rs.ForwardTransform(*FWD).window, lambda: ()),
    "ForwardTransform.reset": (lambda: rs.ForwardTransform(*FWD).reset, lambda: ()),
    "ForwardTransform.frames": (lambda: rs.ForwardTransform(*FWD).frames, lambda: (f32(1000),)),
    "ForwardTransform(tdac).execute_all": (lambda: rs.ForwardTransform(512, 256, 0, 255, "tdac").execute_all,
                                           lambda: (f32(1000),)),
    "InverseTransform": (lambda: rs.InverseTransform, lambda: INV),
    "InverseTransform.execute": (lambda: rs.InverseTransform(*INV).execute, lambda: (c64(201),)),
    "InverseTransform.execute_with_energy": (lambda: rs.InverseTransform(*INV).execute_with_energy,
                                             lambda: (c64(201),)),
    "InverseTransform.execute_all": (lambda: rs.InverseTransform(*INV).execute_all, lambda: (c64(5, 201),)),
    "InverseTransform.execute_all_with_energy": (lambda: rs.InverseTransform(*INV).execute_all_with_energy,
                                                 lambda: (c64(5, 201),)),
    "InverseTransform.window": (lambda: rs.InverseTransform(*INV).window, lambda: ()),
    "InverseTransform.reset": (lambda: rs.InverseTransform(*INV).reset, lambda: ()),
    "InverseTransform(tdac-co).execute_all": (
        lambda: rs.InverseTransform(512, 256, 0, 255, "tdac-co", 1.0, False).execute_all, lambda: (c64(5, 256),)),
    "ResolvedForwardConfig": (lambda: rs.ResolvedForwardConfig, lambda: FWD),
    "ResolvedInverseConfig": (lambda: rs.ResolvedInverseConfig, lambda: INV),
    "SED": (lambda: rs.SED, lambda: ([0.1, 0.2, 0.3], [0, 2], 4, 3, True)),
    "SED.execute": (lambda: rs.SED().execute, lambda: (0.5,)),
    "SED.execute_all": (lambda: rs.SED(None, None, 4, 2).execute_all, lambda: (f32(200),)),
    "SED.reset": (lambda: rs.SED().reset, lambda: ()),
    "NNPDetect": (lambda: rs.NNPDetect, lambda: (2, 2, [0.5], [0.4, 0.3], [1], [2], [3], [0.5])),
    "NNPDetect.execute": (lambda: rs.NNPDetect(2, 3).execute, lambda: (f32(2, 3), True)),
    "NNPDetect.execute_all": (lambda: rs.NNPDetect(2, 3).execute_all, lambda: (f32(2, 3, 4), np.ones(4, bool))),
    "NNPDetect.reset": (lambda: rs.NNPDetect().reset, lambda: ()),
    "StreamingResampler": (lambda: rs.StreamingResampler, lambda: (16000, 8000, "soxr_hq", 256)),
    "StreamingResampler.process": (lambda: rs.StreamingResampler(16000, 8000, "soxr_lq").process,
                                   lambda: (f32(1600),)),
    "StreamingResampler.process_into_buffer": (
        lambda: rs.StreamingResampler(16000, 8000, "soxr_lq").process_into_buffer, lambda: (f32(1600), 100)),
    "StreamingResampler.flush": (lambda: rs.StreamingResampler(16000, 44100, "soxr_lq", 7).flush, lambda: ()),
    "StreamingResampler.estimate_output_size": (
        lambda: rs.StreamingResampler(16000, 8000, "soxr_lq").estimate_output_size, lambda: (1000,)),
    "TransformType.__eq__": (lambda: rs.TransformType.Tdac.__eq__, lambda: ("tdac",)),
    "CompressionType.__lt__": (lambda: rs.CompressionType.Loge.__lt__, lambda: (rs.CompressionType.Cbrte,)),
}

CASES_PER_ARGUMENT = 3


def test_every_entry_point_has_a_target():
    """Functions, constructors and methods of the module, as registered, are all swept."""
    names = set()
    for name in dir(rs):
        item = getattr(rs, name)
        if isinstance(item, type):
            if item.__text_signature__:
                names.add(name)
            names.update(f"{name}.{m}" for m in vars(item) if not m.startswith("_") and callable(getattr(item, m))
                         and not isinstance(getattr(item, m), item))
        elif callable(item):
            names.add(name)
    assert names <= set(TARGETS)


needs_plain_allocator = pytest.mark.skipif(UNDER_ASAN, reason="ASan aborts on a terabyte request")


def argument_cases():
    """The valid call of every target, then each argument swapped for a seeded sample of
    hostile values; twice as many where a target takes one argument."""
    rng = random.Random(20261213)
    labels = sorted(HOSTILE)
    cases = []
    for name, (_, valid) in TARGETS.items():
        count = len(valid())
        cases.append(pytest.param(name, None, None, id=f"{name}-valid"))
        for position in range(count):
            for label in rng.sample(labels, CASES_PER_ARGUMENT * (2 if count == 1 else 1)):
                marks = [needs_plain_allocator] if label in TERABYTES else []
                cases.append(pytest.param(name, position, label, id=f"{name}-{position}-{label}", marks=marks))
    return cases


@pytest.mark.parametrize("name, position, label", argument_cases())
@pytest.mark.filterwarnings("ignore:Casting complex values")  # NumPy, for a complex offered as an int
def test_hostile_argument(name, position, label, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rs.write_wav(TONE, f32(1600), 16000)
    make, valid = TARGETS[name]
    args = list(valid())
    if position is None:
        # The valid call must work, or the hostile cases test nothing; read every getter of
        # what it made as well.
        result = make()(*args)
        for attribute in dir(result) if type(result).__module__ == "dazeruzaz.rs" else []:
            getattr(result, attribute)
        return
    args[position] = HOSTILE[label]()
    try:
        make()(*args)
    except Exception:
        pass


# Other roads to an object or a method than its constructor and its own instances.
PROTOCOL = {
    "bare __new__": lambda: rs.ForwardTransform.__new__(rs.ForwardTransform).execute(f32(100)),
    "__new__ then use": lambda: rs.SED.__new__(rs.SED).execute(1.0),
    "copy": lambda: copy.copy(rs.SED()).execute(1.0),
    "deepcopy": lambda: copy.deepcopy(rs.FeatureGenerator(MODE)).reset(),
    "second __init__": lambda: [r := rs.StreamingResampler(16000, 8000, "soxr_hq"),
                                r.__init__(8000, 16000, "soxr_lq"), r.process(f32(100))],
    "subclass": lambda: type("Sub", (rs.SED,), {})(),
    "another class's method": lambda: rs.ForwardTransform.execute(rs.InverseTransform(*INV), f32(100)),
    "another class's getter": lambda: rs.AudioInfo.duration.__get__(rs.SED()),
    "another enum's __eq__": lambda: rs.TransformType.__eq__(rs.CompressionType.Loge, "loge"),
    "enum instance made directly": lambda: type(rs.TransformType.Tdac)(),
    "attribute assignment": lambda: setattr(rs.NNPDetect(), "classes", 7),
}


@pytest.mark.parametrize("road", PROTOCOL.values(), ids=PROTOCOL.keys())
def test_class_protocol(road):
    try:
        road()
    except Exception:
        pass


def zero_stride(value, shape):
    """A read-only view of any length over one element."""
    return np.broadcast_to(value, shape)


# ccn00ns1 has a hop of 16 and 514 feature parameters: this many frames make a result of
# 2**64 + 256 values, which once wrapped to a 256-value buffer that the features overran.
WRAPPING_FRAMES = 2**64 // 514 + 1


# Sizes beyond any memory. Each case once escaped as the internal-failure exception, wrapped
# around to a small buffer that the result then overran, or filled gigabytes before failing.
@pytest.mark.parametrize("call", [
    pytest.param(lambda: rs.get_feature_from_audio(zero_stride(np.float32(1), (WRAPPING_FRAMES * 16,)), "ccn00ns1"),
                 id="features"),
    pytest.param(lambda: rs.FeatureGenerator("ccn00ns1").execute_all(
        zero_stride(np.float32(1), (WRAPPING_FRAMES * 16,)), None), id="generator features"),
    pytest.param(lambda: rs.InverseTransform(2**20, 2**19, 0, 1, "stft-ola", 1.0, False).execute_all(
        zero_stride(np.complex64(1), (2**58, 2))), id="inverse samples"),
    pytest.param(lambda: rs.NNPDetect(2**32, 2**32), id="detector cells"),
    pytest.param(lambda: rs.ResolvedForwardConfig(2**64 - 2, 2**63 - 1, 0, 10, "stft-ols"), id="window"),
    pytest.param(lambda: rs.StreamingResampler(16000, 8000, "soxr_hq", 2**62).flush(), id="flush scratch"),
    pytest.param(lambda: rs.StreamingResampler(16000, 8000, "soxr_hq").process_into_buffer(f32(100), 2**63),
                 id="output buffer"),
])
def test_sizes_beyond_addressable_memory_raise_memory_error(call):
    with pytest.raises(MemoryError):
        call()


@pytest.mark.parametrize("suffix", ["", ".wav", ".flac"])
def test_a_path_with_a_nul_byte_names_no_file(tmp_path, suffix):
    """The C library would cut the path at the NUL and read or write another file."""
    real = tmp_path / "a.wav"
    rs.write_wav(str(real), f32(100), 8000)
    with pytest.raises(ValueError, match="^IO error: "):
        rs.raw_read_audio(f"{real}\0{suffix}")
    with pytest.raises(RuntimeError, match="^IO error: "):
        rs.get_audio_info(f"{real}\0{suffix}")
    with pytest.raises(ValueError, match="^IO error: "):
        rs.write_wav(f"{tmp_path / 'b.wav'}\0{suffix}", f32(100), 8000)
    assert not (tmp_path / "b.wav").exists()


def test_a_str_subclass_mode_runs_no_python_code_mid_call():
    """Its own lower() could free the samples the call already reads (it crashed once)."""
    audio = f32(100000)

    class Mode(str):
        def lower(self):
            audio.resize((0,), refcheck=False)
            return "soxr_hq"

    out = rs.resample(audio, 16000, 8000, Mode("SOXR_HQ"))
    assert audio.shape == (100000,) and out.shape == (50000,)


# --- damaged files -------------------------------------------------------------------------

EXTENSIONS = ["wav", "aif", "aiff", "caf", "sph", "flac", "mp3", "ogg", ""]
PCM = struct.pack("<200h", *range(-10000, 10000, 100))


def valid_headers():
    """A small valid file of each format the readers parse themselves."""
    pcm_be = struct.pack(">200h", *range(-10000, 10000, 100))
    return {
        "wav": af.wav(PCM),
        "aiff": af.aiff(af.iff_chunk(b"COMM", af.comm_body(frames=200)) + af.iff_chunk(b"SSND", af.ssnd_body(pcm_be))),
        "sph": af.sphere(af.sphere_fields(200), PCM),
    }


def claims(valid):
    """Files whose headers claim sizes, counts or layouts far beyond the bytes present."""
    wav, aiff = valid["wav"], valid["aiff"]
    fields = af.sphere_fields
    return {
        "wav data 4 GiB": wav[:40] + b"\xff\xff\xff\xff" + wav[44:],
        "wav riff 4 GiB": wav[:4] + b"\xff\xff\xff\xff" + wav[8:],
        "wav fmt 4 GiB": wav[:16] + b"\xff\xff\xff\xff" + wav[20:],
        "wav 65535 channels": af.wav(PCM, fmt=af.fmt_body(channels=65535, bits=8)),
        "wav 0 channels 0 bits": af.wav(PCM, fmt=af.fmt_body(channels=0, bits=0)),
        "wav 64-bit float 0 Hz": af.wav(PCM, fmt=af.fmt_body(code=3, bits=64, rate=0)),
        "wav extensible odd": af.wav(PCM, fmt=af.fmt_body(code=0xFFFE, bits=24, size=40, sub_format=3)),
        "aiff 2**32 frames": aiff[:22] + b"\xff\xff\xff\xff" + aiff[26:],
        "aiff 65535 channels": aiff[:20] + b"\xff\xff" + aiff[22:],
        "aiff rate exponent max": aiff[:28] + b"\x7f\xff" + aiff[30:],
        "aiff ssnd offset 4 GiB": aiff[:46] + b"\xff\xff\xff\xff" + aiff[50:],
        "sphere count 2**40": af.sphere(fields(2**40), PCM),
        "sphere 65535 channels": af.sphere(fields(200, channels=65535), PCM),
        "sphere 2**40 bytes per sample": af.sphere(fields(200, n_bytes=2**40), PCM),
        "sphere header 99999999": af.sphere(["NIST_1A", "99999999", "end_head"], PCM),
        "sphere shorten": af.sphere(fields(200, extra=["sample_coding -s7 shorten"]), PCM),
    }


def cuts_and_flips(name, data, rng):
    """Three truncations and two runs of overwritten bytes at seeded places."""
    out = {}
    for i in range(3):
        out[f"{name} cut {i}"] = data[: int(len(data) * rng.random())]
    for i in range(2):
        b = bytearray(data)
        for _ in range(6):
            b[rng.randrange(min(len(b), 96))] = rng.choice([0, 0xFF, rng.randrange(256)])
        out[f"{name} flipped {i}"] = bytes(b)
    return out


def damaged_files(encoded):
    rng = random.Random(7)
    files = {f"random {n}": rng.randbytes(n) for n in (0, 1, 12, 46, 1500)}
    valid = valid_headers()
    files.update(claims(valid))
    for name, data in {**valid, **encoded}.items():
        files.update(cuts_and_flips(name, data, rng))
    return files


def ffmpeg_encodings(directory):
    """The same short tone as flac, mp3 and ogg (empty when ffmpeg is not installed)."""
    if shutil.which("ffmpeg") is None:
        return {}
    source = directory / "tone.wav"
    rs.write_wav(str(source), np.sin(np.arange(4000, dtype=np.float32) / 5) / 2, 16000)
    out = {}
    for ext in ("flac", "mp3", "ogg"):
        target = directory / f"tone.{ext}"
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", str(source), str(target)], check=True)
        out[ext] = target.read_bytes()
    return out


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    return damaged_files(ffmpeg_encodings(tmp_path_factory.mktemp("encoded")))


def file_cases():
    """Each damaged file under its own format's extension and two more, chosen by seed.
    The labels are fixed here; the ffmpeg-made ones are skipped without ffmpeg."""
    rng = random.Random(11)
    labels = sorted(damaged_files({ext: bytes(100) for ext in ("flac", "mp3", "ogg")}))
    cases = []
    for label in labels:
        own = {"sphere": "sph", "random": ""}.get(label.split()[0], label.split()[0])
        for ext in sorted({own, *rng.sample(EXTENSIONS, 2)}):
            cases.append(pytest.param(label, ext, id=f"{label}.{ext or 'noext'}"))
    return cases


@pytest.mark.parametrize("label, ext", file_cases())
def test_damaged_file(damaged, label, ext, tmp_path):
    if label not in damaged:
        pytest.skip("the ffmpeg command is not installed")
    path = tmp_path / (f"f.{ext}" if ext else "f")
    path.write_bytes(damaged[label])
    for read in (rs.get_audio_info, rs.raw_read_audio, lambda p: rs.read_audio(p, 8000, None)):
        try:
            read(str(path))
        except MemoryError:
            raise
        except Exception:
            pass


@needs_plain_allocator
def test_running_out_of_memory_leaves_a_generator_usable():
    g = rs.FeatureGenerator("hun00ns1")
    endless = np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape=(2**60,), strides=(0,))
    with pytest.raises(MemoryError):
        g.execute_all(endless, None)
    audio = np.random.default_rng(3).standard_normal(1000).astype(np.float32)
    np.testing.assert_array_equal(g.execute_all(audio, None)[0], rs.get_feature_from_audio(audio, "hun00ns1"))


# --- files that FFmpeg reads ----------------------------------------------------------------

# FFmpeg allocates what a metadata chunk claims before it reads the chunk. Each file below is
# a few bytes long and once made a call allocate (and clear) up to gigabytes: a RIFF LIST/INFO
# entry claiming 0x2B2B2B2B or 0x7FFFFFF0 bytes, and an AIFF NAME chunk whose size field the
# end of the file cuts off (read as 1 GiB).
LIST_INFO = b"RIFF" + struct.pack("<I", 0x4C) + b"WAVE" + b"LIST" + b"\xff\xff\xff\xff" + b"INFO" + b"IT\x03+"
CLAIMING_FILES = {
    "info entry 0x2B2B2B2B": LIST_INFO + struct.pack("<I", 0x2B2B2B2B) + b"+",
    "info entry 0x7FFFFFF0": LIST_INFO + struct.pack("<I", 0x7FFFFFF0) + b"+",
    "name size cut off": b"FORM" + struct.pack(">I", 0x5A) + b"AIFF" + b"NAME" + b"\x40",
}

# Growth of the peak mapped and peak resident memory (KiB) over one call, in a fresh
# process, and how the call ended.
MEASURE_CALL = """
import sys
import numpy as np
from dazeruzaz import rs

def peaks():
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return [int(fields[k].split()[0]) for k in ("VmPeak", "VmHWM")]

before = peaks()
try:
    eval(sys.argv[1])
    outcome = "returned"
except Exception as e:
    outcome = type(e).__name__ + ": " + str(e)
print(*[after - b for after, b in zip(peaks(), before)], outcome, sep="\\n")
"""


def measured_call(expression):
    run = subprocess.run([sys.executable, "-c", MEASURE_CALL, expression], capture_output=True, text=True, check=True)
    mapped, resident, outcome = run.stdout.splitlines()
    return int(mapped), int(resident), outcome


@pytest.mark.parametrize("label, ext, call, raised", [
    ("info entry 0x2B2B2B2B", "wav", "get_audio_info", "RuntimeError: FFmpeg error: "),
    ("info entry 0x2B2B2B2B", "mp3", "raw_read_audio", "ValueError: Unsupported audio format: "),
    ("info entry 0x7FFFFFF0", "wav", "get_audio_info", "RuntimeError: FFmpeg error: "),
    ("name size cut off", "aiff", "get_audio_info", "RuntimeError: FFmpeg error: "),
    ("name size cut off", "aifc", "raw_read_audio", "ValueError: Unsupported audio format: "),
])
def test_a_tiny_file_cannot_make_ffmpeg_allocate_what_it_claims(label, ext, call, raised, tmp_path):
    path = tmp_path / f"claim.{ext}"
    path.write_bytes(CLAIMING_FILES[label])
    mapped, resident, outcome = measured_call(f"rs.{call}({str(path)!r})")
    assert outcome.startswith(raised)
    assert mapped < 64 * 1024 and resident < 64 * 1024


def test_a_call_too_short_for_one_feature_allocates_no_stacking_ring():
    # A stack of a million 402-value frames: 1.6 GB of ring, and 1000 samples make no feature.
    mapped, resident, outcome = measured_call('rs.get_feature_from_audio(np.zeros(1000, np.float32), "hun00nb1000000")')
    assert outcome == ("ValueError: Invalid parameter: too few frames to produce output: num_frames=1000000, d=2, "
                       "st=1000000")
    assert mapped < 64 * 1024 and resident < 64 * 1024


def ffmpeg_make(target, *args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args, str(target)], check=True)


def test_a_mu_law_wav_still_gets_its_info_through_ffmpeg(tmp_path):
    path = tmp_path / "mu.wav"
    path.write_bytes(af.wav(bytes(range(256)) * 3, fmt=af.fmt_body(code=7, bits=8, rate=8000)))
    info = rs.get_audio_info(str(path))
    assert (info.num_samples, info.sample_rate, info.channels) == (768, 8000, 1)


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the ffmpeg command is not installed")
def test_files_ffmpeg_reads_keep_working_under_the_bound(tmp_path):
    tone = tmp_path / "tone.wav"
    rs.write_wav(str(tone), np.sin(np.arange(16000, dtype=np.float32) / 7) / 2, 16000)
    # An upper-case extension sends the read to FFmpeg as well.
    adpcm = tmp_path / "adpcm.WAV"
    ffmpeg_make(adpcm, "-i", tone, "-c:a", "adpcm_ima_wav", "-f", "wav")
    assert rs.get_audio_info(str(adpcm)).sample_rate == 16000
    samples, rate = rs.raw_read_audio(str(adpcm))
    reference = rs.raw_read_audio(str(tone))[0]
    assert rate == 16000 and len(samples) >= len(reference)
    assert np.corrcoef(samples[:len(reference)], reference)[0, 1] > 0.99
    # Cover art of about a megabyte: an honest buffer far larger than the audio.
    cover = tmp_path / "cover.png"
    ffmpeg_make(cover, "-f", "lavfi", "-i", "nullsrc=s=900x900,geq=random(1)*255:128:128", "-frames:v", "1")
    plain, with_art = tmp_path / "plain.mp3", tmp_path / "art.mp3"
    ffmpeg_make(plain, "-i", tone)
    ffmpeg_make(with_art, "-i", tone, "-i", cover, "-map", "0:a", "-map", "1:v", "-c:v", "copy",
                "-disposition:v", "attached_pic", "-id3v2_version", "3")
    assert with_art.stat().st_size > plain.stat().st_size + 1_000_000
    samples, rate = rs.raw_read_audio(str(with_art))
    np.testing.assert_array_equal(samples, rs.raw_read_audio(str(plain))[0])
    assert rate == 16000
    assert rs.get_audio_info(str(with_art)).num_samples == rs.get_audio_info(str(plain)).num_samples
