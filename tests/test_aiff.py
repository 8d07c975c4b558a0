import numpy as np
import pytest

from dazeruzaz import rs

import audio_files as af


@pytest.fixture
def write(write_file):
    """Files are named x.aiff unless a test names another."""
    return lambda data, name="x.aiff": write_file(data, name)


def aiff_file(data, channels=1, bits=16, rate=16000.0, frames=None, offset=0, extra_before=b""):
    frames = len(data) // (channels * ((bits + 7) // 8)) if frames is None else frames
    return af.aiff(extra_before + af.iff_chunk(b"COMM", af.comm_body(channels, frames, bits, rate)) +
                   af.iff_chunk(b"SSND", af.ssnd_body(data, offset)))


def read(path):
    samples, rate = rs.raw_read_audio(path)
    assert samples.dtype == np.float32
    return samples, rate


@pytest.mark.parametrize("bits,frames,expected", [
    # signed 8-bit, channel 1 being junk
    (8, [b"\x80\x11", b"\x7f\x11", b"\x00\x11", b"\xff\x11"], [-1.0, 127 / 128, 0.0, -1 / 128]),
    (16, [b"\x80\x00\x7f\xff", b"\x7f\xff\x80\x00", b"\x00\x01\x00\x00"], [-1.0, 32767 / 32768, 2**-15]),
    (24, [b"\x80\x00\x00" * 2, b"\x7f\xff\xff" * 2, b"\xff\xff\xff" * 2], [-1.0, 8388607 * 2**-23, -(2**-23)]),
    (32, [b"\x80\x00\x00\x00" * 2, b"\x00\x01\x00\x00" * 2], [-1.0, 2**-15]),
])
def test_samples_are_big_endian_channel_0(write, bits, frames, expected):
    samples, rate = read(write(aiff_file(b"".join(frames), channels=2, bits=bits)))
    assert rate == 16000
    np.testing.assert_array_equal(samples, np.array(expected, np.float32))


@pytest.mark.parametrize("rate_bytes,rate", [
    ("400EAC44000000000000", 44100), ("400CAC44000000000000", 11025), ("400DBB80000000000000", 24000),
    ("4000C000000000000000", 3), ("400FFA00000000000000", 128000),
])
def test_rate_decoding(write, rate_bytes, rate):
    data = aiff_file(b"\0\0", rate=bytes.fromhex(rate_bytes))
    assert read(write(data))[1] == rate


@pytest.mark.parametrize("rate_bytes", [
    af.extended_rate(200000),           # above 192 kHz
    "401E8000000000000000",             # 2**31: exponent too large
    "3FFE8000000000000000",             # 0.5 Hz: negative exponent
    "C00EAC44000000000000",             # -44100 Hz
])
def test_invalid_rates(write, rate_bytes):
    rate = rate_bytes if isinstance(rate_bytes, bytes) else bytes.fromhex(rate_bytes)
    with pytest.raises(ValueError) as e:
        read(write(aiff_file(b"\0\0", rate=rate)))
    assert str(e.value) == "AIFF error: Invalid sample rate"


def test_zero_exponent_gives_rate_zero(write):
    assert read(write(aiff_file(b"\0\x10", rate=bytes(10))))[1] == 0


def test_ssnd_size_decides_the_frame_count(write):
    # COMM claims 1000 frames; SSND holds 3 and a stray byte.
    samples, _ = read(write(aiff_file(b"\x40\x00\x20\x00\xc0\x00\x01", frames=1000)))
    np.testing.assert_array_equal(samples, np.array([0.5, 0.25, -0.5], np.float32))


def test_odd_chunks_are_skipped_with_pad_byte(write):
    extra = af.iff_chunk(b"ANNO", b"hello") + af.iff_chunk(b"NAME", b"x")
    samples, _ = read(write(aiff_file(b"\x40\x00", extra_before=extra)))
    np.testing.assert_array_equal(samples, [0.5])


def test_ssnd_offset_is_honoured(write):
    samples, _ = read(write(aiff_file(b"\x40\x00\xc0\x00", offset=6)))
    np.testing.assert_array_equal(samples, np.array([0.5, -0.5], np.float32))


def test_data_smaller_than_one_frame_is_empty(write):
    samples, _ = read(write(aiff_file(b"\x40\x00\x00", channels=2)))
    assert samples.shape == (0,)


def comm(channels=1, bits=16):
    return af.iff_chunk(b"COMM", af.comm_body(channels, 1, bits, 8000.0))


def aifc_file(compression, data, channels=1, bits=16, frames=None):
    frames = len(data) // (channels * ((bits + 7) // 8)) if frames is None else frames
    comm = af.comm_body(channels, frames, bits, 8000.0) + compression + b"\0\0"
    return af.aiff(af.iff_chunk(b"FVER", b"\xa2\x80\x51\x40") + af.iff_chunk(b"COMM", comm) +
                   af.iff_chunk(b"SSND", af.ssnd_body(data)), form_type=b"AIFC")


@pytest.mark.parametrize("data,message", [
    (b"RIFF" + bytes(20), "Invalid AIFF FORM header"),
    (af.aiff(comm(), form_type=b"AIFC"), "Invalid AIFF type"),
    (af.aiff(af.iff_chunk(b"SSND", af.ssnd_body(b"\0\0")) + comm()),
     "Missing a required chunk: COMM must come before SSND"),
    (af.aiff(af.iff_chunk(b"ANNO", b"text")), "Missing a required chunk: COMM"),
    (af.aiff(comm()), "Missing a required chunk: SSND"),
    # variants FFmpeg reads, made unreadable for it too by holding no samples
    (af.aiff(comm(bits=12) + af.iff_chunk(b"SSND", af.ssnd_body(b""))), "Unsupported sample size: 12 bits"),
    (af.aiff(comm(bits=20) + af.iff_chunk(b"SSND", af.ssnd_body(b""))), "Unsupported sample size: 20 bits"),
    (aifc_file(b"ulaw", b""), "Invalid AIFF type"),
])
def test_messages(write, data, message):
    with pytest.raises(ValueError) as e:
        read(write(data))
    assert str(e.value) == "AIFF error: " + message


@pytest.mark.parametrize("data", [
    af.aiff(comm(channels=0) + af.iff_chunk(b"SSND", af.ssnd_body(b"\0\0"))),
    af.aiff(comm(bits=0) + af.iff_chunk(b"SSND", af.ssnd_body(b"\0\0"))),
    af.aiff(comm() + af.iff_chunk(b"SSND", b"\0\0\0\0")),               # SSND smaller than its fields
    af.aiff(comm() + af.iff_chunk(b"SSND", af.ssnd_body(b"\0\0", offset=4), size=10)),  # offset past the chunk
])
def test_broken_layouts_are_aiff_errors(write, data):
    with pytest.raises(ValueError, match="^AIFF error: "):
        read(write(data))


@pytest.mark.parametrize("data", [
    af.aiff(comm() + af.iff_chunk(b"SSND", af.ssnd_body(b"\0\0"), size=0xFFFFFFF0)),  # 4 GiB claim
    af.aiff(comm() + af.iff_chunk(b"SSND", af.ssnd_body(b"\0\0"), size=12)),
    af.aiff(comm()[:20]),                                                           # COMM cut short
    b"FORM\0\0",
])
def test_short_files_are_io_errors(write, data):
    with pytest.raises(ValueError, match="^IO error: "):
        read(write(data))


def test_info_scan(write):
    path = write(aiff_file(b"\0" * 16, channels=2, frames=4, rate=22050.0))
    info = rs.get_audio_info(path)
    assert (info.num_samples, info.sample_rate, info.channels, info.duration) == (4, 22050, 2, 4 / 22050)


def test_aifc_named_aif_reads_through_ffmpeg_as_its_info_says(write):
    data = af.aiff(af.iff_chunk(b"FVER", b"\xa2\x80\x51\x40") + af.iff_chunk(b"COMM", af.comm_body(
        3, 7, 16, 8000.0) + b"NONE\x0enot compressed\0") + af.iff_chunk(b"SSND", af.ssnd_body(bytes(42))),
        form_type=b"AIFC")
    path = write(data, "x.aif")
    samples, rate = read(path)
    assert rate == 8000
    np.testing.assert_array_equal(samples, np.zeros(7, np.float32))
    info = rs.get_audio_info(path)
    assert (info.num_samples, info.sample_rate, info.channels) == (7, 8000, 3)


def stereo(values, fmt, byteorder=">"):
    """Frames of `values` in channel 0 and a decoy in channel 1."""
    return af.interleave([values, [values[2]] * len(values)], fmt, byteorder)


G711 = bytes(range(0, 256, 5))
NARROW = [0, -(2**15), 2**15 - 16, 16, -16]  # 12-bit steps in 16-bit containers


# AIFC of every coding FFmpeg reads, and AIFF of sample sizes between the own decoder's.
@pytest.mark.parametrize("data,expected", [
    (aifc_file(b"NONE", stereo(NARROW, "h"), channels=2), np.array(NARROW) / 2**15),
    (aifc_file(b"sowt", stereo(NARROW, "h", "<"), channels=2), np.array(NARROW) / 2**15),
    (aifc_file(b"fl32", stereo([0.5, -1.25, 3.0], "f"), channels=2, bits=32), [0.5, -1.25, 3.0]),
    (aifc_file(b"fl64", stereo([0.5, -1.25, 1e-3], "d"), channels=2, bits=64), np.float32([0.5, -1.25, 1e-3])),
    (aifc_file(b"ulaw", G711, frames=len(G711)), np.array([af.ULAW[c] for c in G711]) / 2**15),
    (aifc_file(b"alaw", G711, frames=len(G711)), np.array([af.ALAW[c] for c in G711]) / 2**15),
    (aiff_file(stereo(NARROW, "h"), channels=2, bits=12, rate=8000.0), np.array(NARROW) / 2**15),
    (aiff_file(b"".join(v.to_bytes(3, "big", signed=True) for v in (16, -(2**23), 2**23 - 16)), bits=20,
               rate=8000.0), np.array([16, -(2**23), 2**23 - 16]) / 2**23),
], ids=["NONE", "sowt", "fl32", "fl64", "ulaw", "alaw", "12-bit", "20-bit"])
def test_variants_read_through_ffmpeg_as_their_info_says(write, data, expected):
    path = write(data)
    samples, rate = read(path)
    assert rate == 8000
    np.testing.assert_array_equal(samples, np.array(expected, np.float32))
    assert rs.get_audio_info(path).num_samples == len(expected)


@pytest.mark.parametrize("data", [
    af.aiff(af.iff_chunk(b"COMM", af.comm_body(1, 8, 16, 8000.0) + b"ulaw\0\0") +
            af.iff_chunk(b"SSND", af.ssnd_body(bytes(6)), size=16), form_type=b"AIFC"),
    af.aiff(comm(bits=12) + af.iff_chunk(b"SSND", af.ssnd_body(bytes(6)), size=16)),
])
def test_short_variants_are_io_errors(write, data):
    # FFmpeg would read the part there is.
    with pytest.raises(ValueError, match="^IO error: unexpected end of file$"):
        read(write(data))


def test_ima4_info_counts_samples_not_packets(write):
    # COMM counts packets of 34 bytes (a 2-byte header, 64 four-bit steps): 2 here, 128 samples.
    data = af.aiff(af.iff_chunk(b"COMM", af.comm_body(1, 2, 16, 8000.0) + b"ima4\0\0") +
                   af.iff_chunk(b"SSND", af.ssnd_body(bytes(68))), form_type=b"AIFC")
    path = write(data)
    samples, _ = read(path)
    np.testing.assert_array_equal(samples, np.zeros(128, np.float32))
    assert rs.get_audio_info(path).num_samples == 128


@pytest.mark.parametrize("ext", ["aif", "aiff", "caf"])
def test_extensions_choose_the_aiff_reader(write, ext):
    samples, rate = read(write(aiff_file(b"\x20\x00", rate=8000.0), "x." + ext))
    assert rate == 8000
    np.testing.assert_array_equal(samples, [0.25])
