import shutil
import subprocess

import numpy as np
import pytest

from dazeruzaz import rs

import audio_files as af

RATE = 16000
N = RATE  # one second

needs_ffmpeg = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the ffmpeg command is not installed")


def tone(freq, n=N, amp=0.5):
    return (amp * np.sin(2 * np.pi * freq * np.arange(n) / RATE)).astype(np.float32)


def peak_hz(samples):
    spectrum = np.abs(np.fft.rfft(samples[:N]))
    return np.argmax(spectrum) * RATE / len(samples[:N])


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


@pytest.fixture(scope="module")
def stereo_dir(tmp_path_factory):
    """A stereo WAV (440 Hz left, 3000 Hz right) and its encodings in other containers."""
    d = tmp_path_factory.mktemp("stereo")
    rs.write_wav(str(d / "src.wav"), np.stack([tone(440), tone(3000)]), RATE)
    if shutil.which("ffmpeg"):
        for ext in ["flac", "mp3", "ogg", "m4a", "caf"]:
            ffmpeg("-i", str(d / "src.wav"), str(d / f"src.{ext}"))
    return d


def test_supported_formats_are_fixed_and_fresh():
    first = rs.get_supported_formats()
    assert first == ["wav", "flac", "aiff", "aif", "sph", "caf", "mp3", "ogg", "m4a", "aac"]
    first.append("xyz")
    assert rs.get_supported_formats() == ["wav", "flac", "aiff", "aif", "sph", "caf", "mp3", "ogg", "m4a", "aac"]


@needs_ffmpeg
@pytest.mark.parametrize("ext", ["flac", "mp3", "ogg", "m4a", "caf"])
def test_decoded_formats_yield_the_left_channel(stereo_dir, ext):
    path = str(stereo_dir / f"src.{ext}")
    samples, rate = rs.raw_read_audio(path)
    assert samples.dtype == np.float32 and rate == RATE
    # Codecs may add priming or padding frames, never drop a whole second.
    assert N <= len(samples) <= N + 2 * 2048
    assert peak_hz(samples) == pytest.approx(440, abs=2)
    info = rs.get_audio_info(path)
    assert (info.channels, info.sample_rate) == (2, RATE)
    assert info.num_samples == pytest.approx(N, rel=0.1)


@needs_ffmpeg
@pytest.mark.parametrize("ext", ["flac", "caf"])
def test_lossless_decoding_matches_the_wav_reader(stereo_dir, ext):
    wav, _ = rs.raw_read_audio(str(stereo_dir / "src.wav"))
    decoded, _ = rs.raw_read_audio(str(stereo_dir / f"src.{ext}"))
    np.testing.assert_array_equal(decoded, wav)
    assert rs.get_audio_info(str(stereo_dir / f"src.{ext}")).num_samples == N


@needs_ffmpeg
def test_only_the_selected_track_is_decoded(stereo_dir, tmp_path):
    # Two audio tracks: the first 1 s at 440 Hz, the second 3 s at 3000 Hz.
    long = tmp_path / "long.wav"
    rs.write_wav(str(long), tone(3000, 3 * N), RATE)
    mka = str(tmp_path / "two.mka")
    ffmpeg("-i", str(stereo_dir / "src.wav"), "-i", str(long), "-map", "0", "-map", "1", "-c:a", "flac", mka)
    samples, _ = rs.raw_read_audio(mka)
    wav, _ = rs.raw_read_audio(str(stereo_dir / "src.wav"))
    np.testing.assert_array_equal(samples, wav)


@needs_ffmpeg
def test_ffmpeg_stays_silent_on_damaged_input(stereo_dir, tmp_path, capfd):
    data = (stereo_dir / "src.mp3").read_bytes()
    damaged = tmp_path / "bad.mp3"
    damaged.write_bytes(data[:600] + bytes(range(256)) * 8 + data[2600:])
    try:
        rs.raw_read_audio(str(damaged))
    except ValueError as e:
        assert str(e).startswith("FFmpeg error: ")
    rs.get_audio_info(str(damaged))
    assert capfd.readouterr().err == ""


def test_selection_is_case_sensitive(tmp_path):
    # A data chunk claiming one frame more than the file holds is refused by the WAV reader,
    # but FFmpeg reads the frames there are.
    pcm = af.interleave([[8192, -16384], [100, 100]], "h")
    data = af.wav(pcm, fmt=af.fmt_body(channels=2), data_size=len(pcm) + 4)
    (tmp_path / "x.wav").write_bytes(data)
    (tmp_path / "speech.WAV").write_bytes(data)
    with pytest.raises(ValueError, match="^IO error: unexpected end of file$"):
        rs.raw_read_audio(str(tmp_path / "x.wav"))
    samples, rate = rs.raw_read_audio(str(tmp_path / "speech.WAV"))
    assert rate == 16000
    np.testing.assert_array_equal(samples, [0.25, -0.5])
    info = rs.get_audio_info(str(tmp_path / "speech.WAV"))
    assert (info.num_samples, info.channels) == (3, 2)


def test_caf_that_is_aiff_inside_but_not_aiff_type_fails_in_the_aiff_reader(tmp_path):
    path = tmp_path / "x.caf"
    path.write_bytes(af.aiff(af.iff_chunk(b"COMM", af.comm_body(1, 1, 16, 8000.0)), form_type=b"AIFC"))
    with pytest.raises(ValueError, match="^AIFF error: Invalid AIFF type$"):
        rs.raw_read_audio(str(path))


@pytest.mark.parametrize("name", ["noext", ".wav", "dir.wav/take", ".."])
def test_paths_without_extension(tmp_path, name):
    with pytest.raises(ValueError) as e:
        rs.raw_read_audio(str(tmp_path / name))
    assert str(e.value) == "Unsupported audio format: No extension"


@pytest.mark.parametrize("name", ["absent.wav", "absent.flac", "absent.aif", "absent.sph"])
def test_missing_file(tmp_path, name):
    with pytest.raises(ValueError, match="^IO error: No such file or directory"):
        rs.raw_read_audio(str(tmp_path / name))
    with pytest.raises(RuntimeError, match="^IO error: No such file or directory"):
        rs.get_audio_info(str(tmp_path / name))


def test_container_without_audio_frames(tmp_path):
    path = tmp_path / "empty.bin"
    path.write_bytes(af.wav(b""))
    with pytest.raises(ValueError) as e:
        rs.raw_read_audio(str(path))
    assert str(e.value) == "No audio packets"


def test_file_without_audio_track(tmp_path):
    path = tmp_path / "x.srt"
    path.write_text("1\n00:00:00,000 --> 00:00:01,000\nhello\n")
    with pytest.raises(ValueError, match="^No audio track$"):
        rs.raw_read_audio(str(path))
    with pytest.raises(RuntimeError, match="^No audio track$"):
        rs.get_audio_info(str(path))


def test_unreadable_wav_info_falls_back_to_ffmpeg_and_reports_its_error(tmp_path):
    path = tmp_path / "x.wav"
    path.write_bytes(b"\x01\x02" * 40)
    with pytest.raises(RuntimeError):
        rs.get_audio_info(str(path))


class BytesPath:
    """An os.PathLike whose path is bytes, which the readers do not take."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def test_paths_may_be_path_like(tmp_path):
    path = tmp_path / "both.wav"
    audio = np.stack([tone(440), tone(3000)])
    rs.write_wav(path, audio, RATE)
    rs.write_wav(str(tmp_path / "str.wav"), audio, RATE)
    assert path.read_bytes() == (tmp_path / "str.wav").read_bytes()
    for as_path in (path, BytesPath(str(path))):
        samples, rate = rs.raw_read_audio(as_path)
        assert rate == RATE and np.array_equal(samples, rs.raw_read_audio(str(path))[0])
        assert rs.get_audio_info(as_path) == rs.get_audio_info(str(path))
        assert np.array_equal(rs.read_audio(as_path, 8000, None), rs.read_audio(str(path), 8000, None))
    # Failures read the same through either form.
    with pytest.raises(ValueError) as by_path:
        rs.raw_read_audio(tmp_path / "absent.wav")
    with pytest.raises(ValueError) as by_str:
        rs.raw_read_audio(str(tmp_path / "absent.wav"))
    assert str(by_path.value) == str(by_str.value)


@pytest.mark.parametrize("call", [
    lambda p: rs.raw_read_audio(p),
    lambda p: rs.read_audio(p, 8000, None),
    lambda p: rs.get_audio_info(p),
    lambda p: rs.write_wav(p, np.zeros(8, np.float32), 8000),
])
@pytest.mark.parametrize("path,message", [
    (b"x.wav", "'bytes' object cannot be converted to 'str'"),
    (7, "'int' object cannot be converted to 'str'"),
    (BytesPath(b"x.wav"), "the path of a 'BytesPath' object is 'bytes', not 'str'"),
])
def test_other_path_types_are_type_errors(call, path, message):
    with pytest.raises(TypeError, match=message):
        call(path)


def test_argument_types():
    with pytest.raises(TypeError):
        rs.get_audio_info()
    with pytest.raises(TypeError):
        rs.get_supported_formats("wav")


def test_audio_info_is_read_only_and_made_only_by_get_audio_info(tmp_path):
    path = tmp_path / "x.wav"
    rs.write_wav(str(path), np.zeros((3, 800), np.float32), 8000)
    info = rs.get_audio_info(str(path))
    assert type(info) is rs.AudioInfo
    assert (info.num_samples, info.duration, info.sample_rate, info.channels) == (800, 0.1, 8000, 3)
    with pytest.raises(AttributeError):
        info.channels = 1
    with pytest.raises(TypeError):
        rs.AudioInfo()


# ---- read_audio ------------------------------------------------------------------------

@pytest.fixture
def tone_wav(tmp_path):
    path = tmp_path / "tone.wav"
    rs.write_wav(str(path), np.stack([tone(440), tone(3000)]), RATE)
    return str(path)


def test_read_audio_at_the_file_rate_is_the_raw_samples(tone_wav):
    raw, _ = rs.raw_read_audio(tone_wav)
    same = rs.read_audio(tone_wav, RATE, None)
    assert same.dtype == np.float32
    np.testing.assert_array_equal(same, raw)


def test_read_audio_resamples_channel_0(tone_wav):
    raw, _ = rs.raw_read_audio(tone_wav)
    out = rs.read_audio(tone_wav, 8000, None)
    np.testing.assert_array_equal(out, rs.resample(raw, RATE, 8000, rs.ResampleMode.SoxrHq))
    assert len(out) == pytest.approx(N // 2, abs=64)
    spectrum = np.abs(np.fft.rfft(out[: N // 2]))
    assert np.argmax(spectrum) * 8000 / (N // 2) == pytest.approx(440, abs=2)


@pytest.mark.parametrize("mode,member", [
    ("SOXR_VHQ", "SoxrVhq"), ("soxr_lq", "SoxrLq"), ("Soxr_Mq", "SoxrMq"), (rs.ResampleMode.SoxrVhq, "SoxrVhq"),
])
def test_read_audio_modes(tone_wav, mode, member):
    raw, _ = rs.raw_read_audio(tone_wav)
    expected = rs.resample(raw, RATE, 22050, getattr(rs.ResampleMode, member))
    np.testing.assert_array_equal(rs.read_audio(tone_wav, 22050, mode), expected)


@pytest.mark.parametrize("args,exc,message", [
    ((0, None), ValueError, "Resample error: Sample rates must be greater than 0"),
    ((8000, "soxr-vhq"), ValueError,
     "Unknown resample mode: soxr-vhq. Supported modes: soxr_vhq, soxr_hq, soxr_mq, soxr_lq"),
    ((-1, None), OverflowError, None),
    ((8000, 3), TypeError, None),
])
def test_read_audio_argument_failures(tone_wav, args, exc, message):
    with pytest.raises(exc) as e:
        rs.read_audio(tone_wav, *args)
    if message:
        assert str(e.value) == message


def test_read_audio_checks_rates_before_emptiness(tmp_path):
    empty = tmp_path / "empty.wav"
    empty.write_bytes(af.wav(b""))
    assert rs.raw_read_audio(str(empty))[0].shape == (0,)
    with pytest.raises(ValueError) as e:
        rs.read_audio(str(empty), RATE, None)
    assert str(e.value) == "Resample error: Input array cannot be empty"
    zero_rate = tmp_path / "zero.aif"
    zero_rate.write_bytes(af.aiff(af.iff_chunk(b"COMM", af.comm_body(1, 1, 16, bytes(10))) +
                                  af.iff_chunk(b"SSND", af.ssnd_body(b""))))
    with pytest.raises(ValueError) as e:
        rs.read_audio(str(zero_rate), RATE, None)
    assert str(e.value) == "Resample error: Sample rates must be greater than 0"


def test_read_audio_reports_reader_errors(tmp_path):
    with pytest.raises(ValueError, match="^IO error: "):
        rs.read_audio(str(tmp_path / "absent.flac"), RATE, None)
    with pytest.raises(TypeError):
        rs.read_audio(None, -1, "bad")  # path is converted first
