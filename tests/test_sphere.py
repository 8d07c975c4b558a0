import struct

import numpy as np
import pytest

from dazeruzaz import rs

import audio_files as af

VALUES = [0, 16384, -32768, 32767, -2]
EXPECTED = np.array(VALUES, np.float32) / 32768


@pytest.fixture
def write(write_file):
    """Files are named x.sph unless a test names another."""
    return lambda data, name="x.sph": write_file(data, name)


def le16(values):
    return struct.pack(f"<{len(values)}h", *values)


def be16(values):
    return struct.pack(f">{len(values)}h", *values)


def error_text(path):
    with pytest.raises(ValueError) as e:
        rs.raw_read_audio(path)
    return str(e.value)


@pytest.mark.parametrize("extra,data", [
    ([], le16(VALUES)),                                                   # byte order defaults to "01"
    (["sample_byte_format -s2 01", "sample_coding -s3 pcm"], le16(VALUES)),
    (["sample_byte_format -s2 10"], be16(VALUES)),
])
def test_16_bit_samples(write, extra, data):
    samples, rate = rs.raw_read_audio(write(af.sphere(af.sphere_fields(5, extra=extra), data + b"trailing")))
    assert rate == 16000
    np.testing.assert_array_equal(samples, EXPECTED)


def test_one_byte_pcm_is_twos_complement(write):
    data = bytes([0x00, 0x40, 0x80, 0x7F, 0xFF])
    samples, _ = rs.raw_read_audio(write(af.sphere(af.sphere_fields(5, n_bytes=1), data)))
    np.testing.assert_array_equal(samples, np.array([0, 64, -128, 127, -1], np.float32) / 128)


@pytest.mark.parametrize("fill", [b" ", b"\0"])
def test_padding_after_end_head(write, fill):
    path = write(af.sphere(af.sphere_fields(5), le16(VALUES), fill=fill))
    np.testing.assert_array_equal(rs.raw_read_audio(path)[0], EXPECTED)
    assert rs.get_audio_info(path).num_samples == 5


def test_header_lines_tolerate_crlf_and_trailing_blanks(write):
    lines = [line + " \t\r" for line in af.sphere_fields(5)]
    np.testing.assert_array_equal(rs.raw_read_audio(write(af.sphere(lines, le16(VALUES))))[0], EXPECTED)


@pytest.mark.parametrize("lines", [
    ["NIST_1A", "   2048", "sample_rate -i 16000", "end_head"],
    ["NIST_1A", "1024", "sample_rate -i 16000", "end_head"],
    ["NIST_1B", "   1024", "sample_rate -i 16000", "end_head"],
    ["NIST_1A", "   1024", "sample_rate -i 16000"],
    ["NIST_1A", "end_head"],
])
def test_invalid_header(write, lines):
    assert error_text(write(af.sphere(lines, le16(VALUES)))) == "SPHERE error: Invalid header"


def fields_without(name):
    return [line for line in af.sphere_fields(5) if not line.startswith(name)]


@pytest.mark.parametrize("name", ["sample_rate", "sample_count", "sample_n_bytes", "channel_count"])
def test_missing_required_field(write, name):
    path = write(af.sphere(fields_without(name), le16(VALUES)))
    assert error_text(path) == f"SPHERE error: Missing a required header field: {name}"


@pytest.mark.parametrize("line,message", [
    ("sample_rate -i 16k", "sample_rate: '16k' - invalid digit found in string"),
    ("sample_rate -i -5", "sample_rate: '-5' - invalid digit found in string"),
    ("sample_rate -i 4294967296", "sample_rate: '4294967296' - number too large to fit in target type"),
    ("sample_count -i 18446744073709551616", "sample_count: '18446744073709551616' - number too large to fit in target type"),
    ("sample_rate -i +", "sample_rate: '+' - invalid digit found in string"),
])
def test_invalid_field_values(write, line, message):
    name = line.split()[0]
    lines = fields_without(name)
    lines.insert(2, line)
    assert error_text(write(af.sphere(lines, le16(VALUES)))) == "SPHERE error: Invalid value for the header field " + message


def test_plus_sign_is_accepted(write):
    lines = fields_without("sample_rate")
    lines.insert(2, "sample_rate -i +8000")
    assert rs.raw_read_audio(write(af.sphere(lines, le16(VALUES))))[1] == 8000


def test_multichannel_reads_fail_but_info_reports_channels(write):
    path = write(af.sphere(af.sphere_fields(2, channels=2), le16([1, 2, 3, 4])))
    assert error_text(path) == "SPHERE error: Multichannel SPHERE files are not supported"
    info = rs.get_audio_info(path)
    assert (info.channels, info.num_samples, info.sample_rate) == (2, 2, 16000)


@pytest.mark.parametrize("n_bytes,extra,placeholders", [
    (1, ["sample_coding -s4 ulaw"], "1-byte ulaw, byte format 01"),
    (2, ["sample_byte_format -s2 1"], "2-byte pcm, byte format 1"),
    (3, [], "3-byte pcm, byte format 01"),
    (2, ["sample_coding -s21 pcm,embedded-shorten-v2.00"], "2-byte pcm,embedded-shorten-v2.00, byte format 01"),
])
def test_unsupported_layouts(write, n_bytes, extra, placeholders):
    path = write(af.sphere(af.sphere_fields(5, n_bytes=n_bytes, extra=extra), bytes(20)))
    assert error_text(path) == "SPHERE error: Invalid format: " + placeholders


@pytest.mark.parametrize("count", [6, 2**40, 2**64 - 1])
def test_sample_count_beyond_the_data_is_an_io_error(write, count):
    assert error_text(write(af.sphere(af.sphere_fields(count), le16(VALUES)))).startswith("IO error: ")


def test_short_header_is_an_io_error(write):
    assert error_text(write(b"NIST_1A\n   1024\n")).startswith("IO error: ")


def test_invalid_utf8_in_a_value_is_replaced(write):
    lines = fields_without("sample_rate")
    lines.insert(2, "sample_rate -i 16\udcff")  # a raw 0xFF byte
    assert error_text(write(af.sphere(lines, le16(VALUES)))) == (
        "SPHERE error: Invalid value for the header field sample_rate: '16\ufffd' - invalid digit found in string")


def test_sphere_named_wav_reads_like_sph(tmp_path):
    data = af.sphere(af.sphere_fields(5, rate=8000, extra=["sample_byte_format -s2 10"]), be16(VALUES))
    (tmp_path / "x.wav").write_bytes(data)
    (tmp_path / "x.sph").write_bytes(data)
    as_wav = rs.raw_read_audio(str(tmp_path / "x.wav"))
    as_sph = rs.raw_read_audio(str(tmp_path / "x.sph"))
    assert as_wav[1] == as_sph[1] == 8000
    np.testing.assert_array_equal(as_wav[0], as_sph[0])
    assert rs.get_audio_info(str(tmp_path / "x.wav")).num_samples == 5


def test_wav_error_wins_when_both_readers_fail(write):
    path = write(b"RIFX" + bytes(40), "x.wav")
    assert error_text(path) == "WAV error: Invalid RIFF signature"


def test_info_scan(write):
    lines = ["NIST_1A", "   1024", "sample_rate -i 8000", "channel_count -i 1", "end_head", "sample_count -i 99"]
    info = rs.get_audio_info(write(af.sphere(lines, le16(VALUES))))
    # sample_count after end_head is not part of the header
    assert (info.num_samples, info.sample_rate, info.channels, info.duration) == (0, 8000, 1, 0.0)
