import struct

import numpy as np
import pytest

from dazeruzaz import rs

import audio_files as af


@pytest.fixture
def write(write_file):
    """Files are named x.wav unless a test names another."""
    return lambda data, name="x.wav": write_file(data, name)


def read(path):
    samples, rate = rs.raw_read_audio(path)
    assert samples.dtype == np.float32 and samples.ndim == 1
    return samples, rate


# Stereo frames: channel 0 holds the stated values, channel 1 a loud decoy that must be dropped.
PCM_CASES = [
    (8, "B", [0x80, 0x00, 0xFF, 0x01], [0.0, -1.0, 127 / 128, -127 / 128], 0x7F),
    (16, "h", [0, -32768, 32767, 1], [0.0, -1.0, 32767 / 32768, 2**-15], -1000),
    (32, "i", [0, -(2**31), 65536, -1], [0.0, -1.0, 2**-15, -(2**-31)], 5),
]


@pytest.mark.parametrize("bits,code,values,expected,decoy", PCM_CASES)
def test_integer_pcm_reads_channel_0(write, bits, code, values, expected, decoy):
    data = af.interleave([values, [decoy] * len(values)], code)
    samples, rate = read(write(af.wav(data, fmt=af.fmt_body(channels=2, bits=bits, rate=22050))))
    assert rate == 22050
    np.testing.assert_array_equal(samples, np.array(expected, np.float32))


def test_24_bit_samples_sign_extend(write):
    # Little-endian 3-byte samples, channel 1 being junk bytes.
    frames = [b"\xff\xff\x7f", b"\x00\x00\x80", b"\xff\xff\xff", b"\x01\x00\x00"]
    data = b"".join(f + b"\x12\x34\x56" for f in frames)
    samples, _ = read(write(af.wav(data, fmt=af.fmt_body(channels=2, bits=24))))
    np.testing.assert_array_equal(samples, np.array([8388607 * 2**-23, -1.0, -(2**-23), 2**-23], np.float32))


# Plain IEEE float, extensible with the float sub-format (decoded as float from the start),
# and extensible 64-bit with the PCM sub-format (read as float once the integer decoder
# has rejected 64-bit samples).
@pytest.mark.parametrize("bits,fmt,code,sub_format", [
    (32, "f", 3, None), (64, "d", 3, None), (32, "f", 0xFFFE, 3), (64, "d", 0xFFFE, 3), (64, "d", 0xFFFE, 1),
])
def test_float_samples(write, bits, fmt, code, sub_format):
    values = [0.5, -1.25, 1e-3, 3.0]
    data = af.interleave([values, [9.0] * 4], fmt)
    header = af.fmt_body(code=code, channels=2, bits=bits, size=40 if sub_format else 16, sub_format=sub_format)
    samples, _ = read(write(af.wav(data, fmt=header)))
    np.testing.assert_array_equal(samples, np.array(values, np.float32))


def test_extensible_pcm_sub_format_stays_integer(write):
    data = af.interleave([[16384, -32768]], "h")
    samples, _ = read(write(af.wav(data, fmt=af.fmt_body(code=0xFFFE, bits=16, size=40, sub_format=1))))
    np.testing.assert_array_equal(samples, np.array([0.5, -1.0], np.float32))


def test_odd_data_size_needs_no_pad_byte(write):
    data = bytes(range(101))
    samples, _ = read(write(af.wav(data, fmt=af.fmt_body(bits=8))))
    assert samples.shape == (101,)
    np.testing.assert_array_equal(samples, (np.arange(101, dtype=np.float32) - 128) / 128)


def test_unknown_chunks_are_skipped_with_their_pad_bytes(write):
    data = af.interleave([[100, -200, 300]], "h")
    before = af.riff_chunk(b"JUNK", b"abc")            # odd: one pad byte follows
    after = af.riff_chunk(b"LIST", b"INFOxxxxx") + af.riff_chunk(b"fact", struct.pack("<I", 3))
    samples, _ = read(write(af.wav(data, before_fmt=before, after_fmt=after)))
    np.testing.assert_array_equal(samples, np.array([100, -200, 300], np.float32) / 32768)


@pytest.mark.parametrize("size", [16, 17, 18, 40])
def test_accepted_fmt_sizes(write, size):
    data = af.interleave([[1234]], "h")
    samples, _ = read(write(af.wav(data, fmt=af.fmt_body(size=size))))
    np.testing.assert_array_equal(samples, np.array([1234 / 32768], np.float32))


@pytest.mark.parametrize("size", [14, 20, 0])
def test_rejected_fmt_sizes(write, size):
    # No samples: FFmpeg, which takes the 20-byte chunk, has nothing to decode either.
    fmt = af.fmt_body(size=max(size, 16))[:size]
    with pytest.raises(ValueError, match="^WAV error: Invalid fmt chunk size$"):
        read(write(af.wav(b"", fmt=fmt)))


@pytest.mark.parametrize("mutate,message", [
    (lambda b: b"RIFX" + b[4:], "WAV error: Invalid RIFF signature"),
    (lambda b: b[:8] + b"WAVX" + b[12:], "WAV error: Invalid WAVE signature"),
])
def test_signatures(write, mutate, message):
    path = write(mutate(af.wav(b"\0\0")))
    with pytest.raises(ValueError) as e:
        read(path)
    assert str(e.value) == message


@pytest.mark.parametrize("fmt,message", [
    (af.fmt_body(code=0x55), "WAV error: Invalid format: 0x0055. Supported formats: PCM (0x0001), "
                             "IEEE Float (0x0003), Extensible (0xFFFE)"),
    (af.fmt_body(code=0xABC), "WAV error: Invalid format: 0x0ABC. Supported formats: PCM (0x0001), "
                              "IEEE Float (0x0003), Extensible (0xFFFE)"),
    (af.fmt_body(bits=12), "WAV error: Invalid format: 12-bit samples are not supported"),
    (af.fmt_body(code=3, bits=16), "WAV error: Invalid format: Unsupported bits per sample for IEEE float: 16. "
                                   "Supported: 32, 64"),
    (af.fmt_body(code=0xFFFE, bits=12, size=40),
     "WAV error: Invalid format: Unsupported bits per sample for IEEE float: 12. Supported: 32, 64"),
])
def test_format_messages(write, fmt, message):
    # No samples, so that FFmpeg, which reads some of these formats, cannot read them either.
    with pytest.raises(ValueError) as e:
        read(write(af.wav(b"", fmt=fmt)))
    assert str(e.value) == message


@pytest.mark.parametrize("channels,bits", [(0, 16), (2, 4), (1, 0)])
def test_frames_without_bytes_are_a_wav_error(write, channels, bits):
    with pytest.raises(ValueError, match="^WAV error: "):
        read(write(af.wav(b"\0" * 8, fmt=af.fmt_body(channels=channels, bits=bits))))


@pytest.mark.parametrize("build", [
    # declared data longer than the bytes present
    lambda: af.wav(b"\0" * 10, data_size=12),
    # a 4 GiB claim in a small file fails before anything is allocated for it
    lambda: af.wav(b"\0" * 10, data_size=0xFFFFFFFE),
    lambda: af.wav(b"\0" * 10, fmt=af.fmt_body(code=3, bits=32), data_size=0xFFFFFFFC),
    # data before fmt is dropped, so the walk for data runs off the end
    lambda: b"RIFF\0\0\0\0WAVE" + af.riff_chunk(b"data", b"\0\0") + af.riff_chunk(b"fmt ", af.fmt_body()),
    # a chunk whose body runs past the end of the file
    lambda: af.wav(b"\0\0", before_fmt=af.riff_chunk(b"JUNK", b"", size=0xFFFFFF00)),
    lambda: b"RIFF\0\0\0\0WA",
    # files left to FFmpeg, which would read the part there is
    lambda: af.wav(b"\0" * 10, fmt=af.fmt_body(code=7, bits=8), data_size=12),
    lambda: af.wav(b"\0" * 10, fmt=af.fmt_body(bits=12), data_size=12),
    lambda: af.rf64(b"\0" * 10, data_size=12),
])
def test_short_files_are_io_errors(write, build):
    with pytest.raises(ValueError, match="^IO error: "):
        read(write(build()))


# ---- variants left to FFmpeg ------------------------------------------------------------

@pytest.mark.parametrize("code,table", [(7, af.ULAW), (6, af.ALAW)], ids=["mu-law", "A-law"])
@pytest.mark.parametrize("size", [16, 18, 20])
def test_g711_reads_as_its_decoding(write, code, table, size):
    # Every code byte in channel 0; channel 1 a decoy.
    data = af.interleave([range(256), [0x55] * 256], "B")
    path = write(af.wav(data, fmt=af.fmt_body(code=code, channels=2, bits=8, rate=8000, size=size)))
    samples, rate = read(path)
    assert rate == 8000
    np.testing.assert_array_equal(samples, np.array(table, np.float32) / 32768)
    info = rs.get_audio_info(path)
    assert (info.num_samples, info.channels) == (256, 2)


@pytest.mark.parametrize("form", [b"RF64", b"BW64"])
@pytest.mark.parametrize("fmt,data", [
    (af.fmt_body(channels=2), af.interleave([[0, -32768, 32767, 1], [5, 5, 5, 5]], "h")),
    (af.fmt_body(code=3, bits=32), af.interleave([[0.5, -1.25, 3.0]], "f")),
    (af.fmt_body(code=7, bits=8), bytes(range(0, 256, 15))),
], ids=["pcm16", "float32", "mu-law"])
def test_rf64_reads_as_riff(write, form, fmt, data):
    riff = read(write(af.wav(data, fmt=fmt), "riff.wav"))
    path = write(af.rf64(data, fmt=fmt, form=form))
    samples, rate = read(path)
    assert rate == riff[1]
    np.testing.assert_array_equal(samples, riff[0])
    assert rs.get_audio_info(path).num_samples == len(samples)


def container_bytes(values, bits):
    """Little-endian samples of `bits` significant bits, left-justified in whole bytes."""
    width = (bits + 7) // 8
    return b"".join((v << (8 * width - bits)).to_bytes(width, "little", signed=True) for v in values)


# Samples narrower than their container read as the container's samples: 12 bits in 16, 20
# in 24, with channel 0 of 4 channels and of 2.
@pytest.mark.parametrize("bits,channels,code,size", [
    (12, 4, 1, 16), (20, 2, 1, 16), (12, 2, 0xFFFE, 40), (20, 1, 0xFFFE, 40),
])
def test_narrow_samples_read_as_their_container(write, bits, channels, code, size):
    top = 2 ** (bits - 1)
    values = [0, -top, top - 1, 1, -1, top // 3]
    frames = [container_bytes([v] + [top // 2] * (channels - 1), bits) for v in values]
    fmt = af.fmt_body(code=code, channels=channels, bits=bits, size=size)
    path = write(af.wav(b"".join(frames), fmt=fmt))
    samples, _ = read(path)
    np.testing.assert_array_equal(samples, np.array(values, np.float32) / top)
    info = rs.get_audio_info(path)
    assert (info.num_samples, info.channels) == (len(values), channels)


def rifx(data: bytes) -> bytes:
    """A big-endian RIFX file of 16-bit mono PCM."""
    fmt = struct.pack(">IHHIIHH", 16, 1, 1, 8000, 16000, 2, 16)
    body = b"WAVEfmt " + fmt + b"data" + struct.pack(">I", len(data))
    return b"RIFX" + struct.pack(">I", len(body) + len(data)) + body + data


# Files of the variants FFmpeg reads, made unreadable for it too (no samples, no ds64 chunk),
# and a RIFX file, which FFmpeg would read in the wrong byte order. FFmpeg takes an empty data
# chunk for a stream of unknown length and would decode the chunk after it.
@pytest.mark.parametrize("data,message", [
    (af.wav(b"", fmt=af.fmt_body(code=7, bits=8)) + af.riff_chunk(b"LIST", b"INFOISFTxyz\0"),
     "Invalid format: 0x0007. Supported formats: PCM (0x0001), IEEE Float (0x0003), Extensible (0xFFFE)"),
    (af.wav(b"", fmt=af.fmt_body(code=6, bits=8, size=20)), "Invalid fmt chunk size"),
    (af.wav(b"", fmt=af.fmt_body(bits=20)), "Invalid format: 20-bit samples are not supported"),
    (af.rf64(b""), "Invalid RIFF signature"),
    (b"RF64" + af.wav(b"\0\0")[4:], "Invalid RIFF signature"),
    (rifx(struct.pack(">2h", 100, -200)), "Invalid RIFF signature"),
])
def test_unreadable_variants_keep_the_readers_messages(write, data, message):
    with pytest.raises(ValueError) as e:
        read(write(data))
    assert str(e.value) == "WAV error: " + message


# Compressed codecs pack samples whose count the data size does not give: FFmpeg counts them.
def test_ima_adpcm_info_counts_the_decoded_samples(write):
    # Two silent blocks of 256 bytes: a 4-byte header, then 504 four-bit steps, 505 samples;
    # the fact chunk states the count, as in every compressed WAV file.
    fmt = af.fmt_body(code=0x11, bits=4, rate=8000, size=20)
    fmt = fmt[:12] + struct.pack("<HHHH", 256, 4, 2, 505)
    path = write(af.wav(bytes(512), fmt=fmt, after_fmt=af.riff_chunk(b"fact", struct.pack("<I", 1010))))
    samples, _ = read(path)
    np.testing.assert_array_equal(samples, np.zeros(1010, np.float32))
    assert rs.get_audio_info(path).num_samples == 1010


def test_info_reports_all_channels(write):
    data = af.interleave([[1, 2, 3], [4, 5, 6], [7, 8, 9]], "h")
    info = rs.get_audio_info(write(af.wav(data, fmt=af.fmt_body(channels=3, rate=8000))))
    assert (info.num_samples, info.sample_rate, info.channels) == (3, 8000, 3)
    assert info.duration == 3 / 8000


# ---- writer ---------------------------------------------------------------------------

def test_write_mono_header_and_samples(tmp_path):
    path = tmp_path / "out.wav"
    assert rs.write_wav(str(path), np.array([1.5, -2.0, 0.25], np.float32), 16000) is None
    data = path.read_bytes()
    expected_header = (b"RIFF" + struct.pack("<I", 42) + b"WAVEfmt " +
                       struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", 6))
    assert data[:44] == expected_header
    assert struct.unpack("<3h", data[44:]) == (32767, -32767, 8191)


def test_write_stereo_interleaves_frames(tmp_path):
    path = tmp_path / "out.wav"
    a = np.array([[0.1, 0.2, 0.3], [-0.1, -0.2, -0.3]], np.float32)
    rs.write_wav(str(path), a, 44100)
    data = path.read_bytes()
    assert struct.unpack("<HHIIHH", data[20:36]) == (1, 2, 44100, 44100 * 4, 4, 16)
    expected = (a.T.reshape(-1) * np.float32(32767)).astype(np.int16)
    np.testing.assert_array_equal(np.frombuffer(data[44:], "<i2"), expected)


def test_write_conversion_truncates_clamps_and_zeroes_nan(tmp_path):
    path = tmp_path / "out.wav"
    values = np.array([0.5, -0.5, np.nan, np.inf, -np.inf, 1e-9, -0.99999], np.float32)
    rs.write_wav(str(path), values, 8000)
    got = np.frombuffer(path.read_bytes()[44:], "<i2")
    np.testing.assert_array_equal(got, [16383, -16383, 0, 32767, -32767, 0, -32766])


def test_write_reads_strided_views_in_place(tmp_path):
    path = tmp_path / "out.wav"
    base = np.arange(24, dtype=np.float32).reshape(4, 6) / 32
    view = base[::2, ::-3]  # (2, 2), negative and non-unit strides
    rs.write_wav(str(path), view, 8000)
    samples, rate = rs.raw_read_audio(str(path))
    assert rate == 8000
    np.testing.assert_array_equal(samples, np.trunc(view[0] * np.float32(32767)) / 32768)


def test_write_then_read_round_trip(tmp_path):
    path = str(tmp_path / "out.wav")
    rng = np.random.default_rng(1)
    a = rng.uniform(-1, 1, (2, 1000)).astype(np.float32)
    rs.write_wav(path, a, 48000)
    samples, rate = rs.raw_read_audio(path)
    assert rate == 48000
    np.testing.assert_allclose(samples, a[0], atol=2 / 32768)
    assert rs.get_audio_info(path).channels == 2


@pytest.mark.parametrize("audio", [
    np.zeros(4, np.float64), np.zeros((1, 2, 2), np.float32), np.float32(1.0), [0.0, 1.0], np.zeros(3, np.int16),
])
def test_write_rejects_other_arrays(tmp_path, audio):
    with pytest.raises(ValueError) as e:
        rs.write_wav(str(tmp_path / "out.wav"), audio, 8000)
    assert str(e.value) == "audio must be a 1D or 2D numpy array of float32"


@pytest.mark.parametrize("shape,rate,message", [
    ((1, 2**32), 8000, "Invalid parameter: samples.len(): out of range integral type conversion attempted"),
    ((1, 2**31 - 17), 8000, "Invalid parameter: samples.len(): 2147483631 samples overflow the 32-bit RIFF size field"),
    ((65536, 1), 8000, "Invalid parameter: num_channels: out of range integral type conversion attempted"),
    ((32768, 1), 8000, "Invalid parameter: num_channels: 32768 channels overflow the 16-bit block align field"),
    ((1, 1), 2**32, "Invalid parameter: sample_rate: out of range integral type conversion attempted"),
    ((2, 1), 2**30, "Invalid parameter: sample_rate: 1073741824 Hz with 2 channels overflows the 32-bit byte rate field"),
])
def test_write_range_checks_leave_no_file(tmp_path, shape, rate, message):
    path = tmp_path / "out.wav"
    audio = np.broadcast_to(np.float32(0), shape)  # huge shapes without the memory
    with pytest.raises(ValueError) as e:
        rs.write_wav(str(path), audio, rate)
    assert str(e.value) == message
    assert not path.exists()


def test_write_largest_header_values_fit(tmp_path):
    path = tmp_path / "out.wav"
    rs.write_wav(str(path), np.zeros((32767, 1), np.float32), 65537)
    assert struct.unpack("<HIIH", path.read_bytes()[22:34]) == (32767, 65537, 2 * 32767 * 65537, 65534)


def test_write_argument_conversion(tmp_path):
    a = np.zeros(2, np.float32)
    with pytest.raises(OverflowError):
        rs.write_wav(str(tmp_path / "o.wav"), a, -1)
    with pytest.raises(TypeError):
        rs.write_wav(str(tmp_path / "o.wav"), a, 8000.0)
    with pytest.raises(ValueError, match="^IO error: "):
        rs.write_wav(str(tmp_path / "no" / "dir.wav"), a, 8000)
