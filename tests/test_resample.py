import re
import threading

import numpy as np
import pytest

from dazeruzaz import rs
from soxr_reference import soxr_resample, soxr_single_call

MODES = ["soxr_vhq", "soxr_hq", "soxr_mq", "soxr_lq"]



def resample_error(msg):
    return pytest.raises(ValueError, match=r"^" + re.escape("Resample error: " + msg) + r"$")


# --- one-shot -------------------------------------------------------------------------

@pytest.mark.parametrize("view", [
    lambda x: x,
    lambda x: x[::2],
    lambda x: x[::-3],
    lambda x: x[5:6],
    lambda x: x[::7][2:3],
], ids=["contiguous", "every-second", "reversed-stride", "one-sample", "one-sample-strided"])
def test_equal_rates_return_an_exact_copy(noise, view):
    base = noise(101)
    x = view(base)
    before = base.copy()
    y = rs.resample(x, 22050, 22050, "soxr_hq")
    assert y.dtype == np.float32 and y.flags.c_contiguous and y.flags.writeable
    np.testing.assert_array_equal(y, x)
    assert not np.shares_memory(y, base)
    y[:] = 0
    np.testing.assert_array_equal(base, before)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("orig_sr,target_sr,n", [(48000, 16000, 200_000), (16000, 44100, 90_000), (8000, 8001, 300)])
def test_matches_libsoxr_over_the_whole_signal(noise, mode, orig_sr, target_sr, n):
    # Inputs longer than one libsoxr block must give the very samples of a single call.
    x = noise(n)
    y = rs.resample(x, orig_sr, target_sr, mode)
    ref = soxr_resample(x, orig_sr, target_sr, mode)
    assert y.dtype == np.float32
    np.testing.assert_array_equal(y, ref)


@pytest.mark.parametrize("text,member", list(zip(MODES, ["SoxrVhq", "SoxrHq", "SoxrMq", "SoxrLq"])))
def test_mode_given_as_member_or_text_in_any_case(noise, text, member):
    x = noise(4000)
    ref = soxr_resample(x, 44100, 16000, text)
    for mode in (getattr(rs.ResampleMode, member), text.upper(), text.title()):
        np.testing.assert_array_equal(rs.resample(x, 44100, 16000, mode), ref)


def test_one_sample_with_different_rates_is_resampled(noise):
    base = noise(30)
    strided_one = base[::4][3:4]
    y = rs.resample(strided_one, 8000, 16000, "soxr_hq")
    np.testing.assert_array_equal(y, soxr_resample(base[12:13], 8000, 16000, "soxr_hq"))


@pytest.mark.parametrize("x,orig_sr,target_sr,msg", [
    (np.zeros(0, np.float32), 0, 16000, "Sample rates must be greater than 0"),
    (np.zeros(10, np.float32), 16000, 0, "Sample rates must be greater than 0"),
    (np.zeros(0, np.float32), 16000, 16000, "Input array cannot be empty"),
    (np.zeros(0, np.float32), 16000, 8000, "Input array cannot be empty"),
    (np.zeros(20, np.float32)[::2], 16000, 8000, "Failed to get input data as a slice"),
    (np.zeros(20, np.float32), 1, 65537,
     "soxr error: SOXR error: 'Could not create soxr struct: rates must be within a factor of 65536 of each other'"
     " from function 'Soxr::create'"),
    (np.zeros(20, np.float32), 2**64 - 1, 1,
     "soxr error: SOXR error: 'Could not create soxr struct: rates must be within a factor of 65536 of each other'"
     " from function 'Soxr::create'"),
], ids=["zero-rate-before-empty", "zero-target", "empty-equal", "empty", "non-contiguous", "factor-up",
        "factor-down"])
def test_failures_in_check_order(x, orig_sr, target_sr, msg):
    with resample_error(msg):
        rs.resample(x, orig_sr, target_sr, "soxr_hq")


def test_concurrent_calls_share_nothing(noise):
    x = noise(30_000)
    expected = {m: rs.resample(x, 48000, 16000, m) for m in MODES}
    results = {}

    def work(i):
        m = MODES[i % len(MODES)]
        results[i] = (m, [rs.resample(x, 48000, 16000, m) for _ in range(5)])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 8
    for m, outs in results.values():
        for o in outs:
            np.testing.assert_array_equal(o, expected[m])


def test_argument_conversion(noise):
    x = noise(10)
    with pytest.raises(TypeError):
        rs.resample(x.astype(np.float64), 16000, 8000, "soxr_hq")
    with pytest.raises(TypeError):
        rs.resample(x.reshape(2, 5), 16000, 8000, "soxr_hq")
    with pytest.raises(OverflowError):
        rs.resample(x, -1, 8000, "soxr_hq")
    with pytest.raises(ValueError, match=r"^Unknown resample mode: soxr-vhq\. Supported modes: soxr_vhq, soxr_hq, "
                                         r"soxr_mq, soxr_lq$"):
        rs.resample(x, 16000, 8000, "soxr-vhq")
    with pytest.raises(TypeError, match="'int' object is not an instance of 'ResampleMode'"):
        rs.resample(x, 16000, 8000, 1)
    with pytest.raises(TypeError):
        rs.resample(x, 16000, 8000)


# --- streaming ------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["soxr_vhq", "soxr_lq"])
@pytest.mark.parametrize("orig_sr,target_sr", [(44100, 16000), (16000, 48000)])
def test_chunks_plus_flush_equal_the_whole_stream(noise, mode, orig_sr, target_sr):
    x = noise(150_000, seed=3)
    bounds = [0, 1, 1, 700, 5000, 5001, 80_000, 150_000]  # includes empty and one-sample chunks
    r = rs.StreamingResampler(orig_sr, target_sr, mode)
    pieces = [r.process(x[a:b]) for a, b in zip(bounds, bounds[1:])]
    pieces.append(r.flush())
    assert all(p.dtype == np.float32 for p in pieces)
    np.testing.assert_array_equal(np.concatenate(pieces), soxr_resample(x, orig_sr, target_sr, mode))


def test_input_after_flush_starts_a_new_stream(noise):
    a, b = noise(3000, 1), noise(2000, 2)
    r = rs.StreamingResampler(8000, 22050, "soxr_hq")
    r.process(a)
    r.flush()
    assert len(r.flush()) == 0
    second = np.concatenate([r.process(b), r.flush()])
    np.testing.assert_array_equal(second, soxr_resample(b, 8000, 22050, "soxr_hq"))
    count, out = r.process_into_buffer(b, 50_000)
    assert count == len(out) > 0
    fresh = rs.StreamingResampler(8000, 22050, "soxr_hq")
    assert len(fresh.flush()) == 0
    np.testing.assert_array_equal(np.concatenate([fresh.process(b), fresh.flush()]), second)


def test_equal_rates_stream_copies(noise):
    x = noise(50)
    r = rs.StreamingResampler(16000, 16000, rs.ResampleMode.SoxrHq)
    np.testing.assert_array_equal(r.process(x), x)
    np.testing.assert_array_equal(r.process(x[::-2]), x[::-2])
    assert len(r.flush()) == 0


def test_process_rejects_strided_input_when_rates_differ(noise):
    r = rs.StreamingResampler(16000, 8000, "soxr_hq")
    with resample_error("Failed to get input data as a slice"):
        r.process(noise(20)[::2])
    # the object stays usable and one sample counts as contiguous
    assert r.process(noise(20)[::2][:1]).dtype == np.float32


def test_process_into_buffer_makes_one_call_into_a_capped_buffer(noise):
    x = noise(20_000)
    r = rs.StreamingResampler(16000, 8000, "soxr_hq")
    count, out = r.process_into_buffer(x, 10)
    assert isinstance(count, int) and 0 <= count <= 10 and len(out) == count and out.dtype == np.float32
    assert r.process_into_buffer(x, 0)[0] == 0
    count, out = r.process_into_buffer(np.zeros(0, np.float32), 10)
    assert count == 0 and len(out) == 0
    # no equal-rate shortcut: strided input fails and the buffer still caps the output
    same = rs.StreamingResampler(16000, 16000, "soxr_hq")
    with resample_error("Failed to get input data as a slice"):
        same.process_into_buffer(x[::2], 10)
    assert same.process_into_buffer(x, 10)[0] <= 10


@pytest.mark.parametrize("n,orig_sr,target_sr,room", [
    (200_000, 16000, 8000, 50_000),       # the room, not the input, limits the call
    (1_200_000, 16000, 48000, 3_000_000), # more input and room than one libsoxr block
    (5000, 44100, 16000, 1),
])
def test_process_into_buffer_gives_what_one_libsoxr_call_gives(noise, n, orig_sr, target_sr, room):
    x = noise(n, seed=5)
    count, out = rs.StreamingResampler(orig_sr, target_sr, "soxr_hq").process_into_buffer(x, room)
    np.testing.assert_array_equal(out, soxr_single_call(x, orig_sr, target_sr, "soxr_hq", room))
    assert count == len(out)


# libsoxr 0.1.3 computes with its size_t counts as int: offered room for 2^31 samples or
# more, it copied past its buffers and killed the process. Such rooms are now offered in
# blocks; the buffers here are reserved but never touched beyond what is written.
ROOM_PAST_INT = 2**31 + 1000


def test_process_into_buffer_with_room_past_32_bits(noise):
    x = noise(48000)
    count, out = rs.StreamingResampler(16000, 48000, "soxr_hq").process_into_buffer(x, ROOM_PAST_INT)
    assert count > 0
    np.testing.assert_array_equal(out, soxr_single_call(x, 16000, 48000, "soxr_hq", 10**6))


def test_flush_through_scratch_past_32_bits(noise):
    x = noise(48000)
    r = rs.StreamingResampler(16000, 48000, "soxr_hq", ROOM_PAST_INT)
    stream = np.concatenate([r.process(x), r.flush()])
    np.testing.assert_array_equal(stream, soxr_resample(x, 16000, 48000, "soxr_hq"))


@pytest.mark.parametrize("args,kwargs,exc,msg", [
    ((0, 16000, "soxr_hq"), {}, ValueError, "Resample error: Sample rates must be greater than 0"),
    ((16000, 0, "soxr_hq"), {"buffer_size": 0}, ValueError, "Resample error: Sample rates must be greater than 0"),
    ((16000, 8000, "soxr_hq"), {"buffer_size": 0}, ValueError, "Resample error: Buffer size must be greater than 0"),
    # buffer_size is converted before mode
    ((16000, 8000, "bogus"), {"buffer_size": -1}, OverflowError, None),
    ((16000, 8000, "bogus"), {}, ValueError, "Unknown resample mode: bogus. Supported modes: soxr_vhq, soxr_hq, "
                                             "soxr_mq, soxr_lq"),
    ((16000, 8000), {}, TypeError, None),
])
def test_constructor_failures(args, kwargs, exc, msg):
    with pytest.raises(exc) as info:
        rs.StreamingResampler(*args, **kwargs)
    if msg is not None:
        assert str(info.value) == msg


def test_buffer_size_none_is_the_default(noise):
    x = noise(5000)
    outs = []
    for bs in (None, 4096, 7):
        r = rs.StreamingResampler(44100, 16000, "soxr_hq", buffer_size=bs)
        outs.append(np.concatenate([r.process(x), r.flush()]))
    for o in outs[1:]:
        np.testing.assert_array_equal(o, outs[0])


def test_getters_estimate_and_repr():
    r = rs.StreamingResampler(44100, 16000, "SOXR_MQ")
    assert r.orig_sr == 44100 and r.target_sr == 16000
    assert isinstance(r.ratio, float) and r.ratio == 16000 / 44100
    assert r.mode is rs.ResampleMode.SoxrMq
    assert isinstance(r.delay, int) and r.delay >= 0
    assert r.estimate_output_size(1000) == 363
    assert r.estimate_output_size(0) == 0
    assert repr(r) == "StreamingResampler(orig_sr=44100, target_sr=16000, ratio=0.362812)"
    assert repr(rs.StreamingResampler(16000, 8000, "soxr_hq")) == \
        "StreamingResampler(orig_sr=16000, target_sr=8000, ratio=0.500000)"
    up = rs.StreamingResampler(8000, 48000, "soxr_hq")
    assert up.estimate_output_size(2**64 - 1) == 2**64 - 1
    with pytest.raises(OverflowError):
        up.estimate_output_size(-1)


def test_text_signatures():
    assert rs.resample.__text_signature__ == "(audio, orig_sr, target_sr, mode)"
    assert rs.StreamingResampler.__text_signature__ == "(orig_sr, target_sr, mode, buffer_size=None)"
    assert rs.StreamingResampler.process_into_buffer.__text_signature__ == "($self, input, buffer_size)"


@pytest.mark.parametrize("call", [
    lambda r: r.process(np.ones(100, np.float32)),
    lambda r: r.process_into_buffer(np.ones(100, np.float32), 10),
    lambda r: r.flush(),
    lambda r: r.estimate_output_size(10),
    lambda r: r.delay,
    lambda r: r.mode,
], ids=["process", "process_into_buffer", "flush", "estimate_output_size", "delay", "mode"])
def test_bound_to_the_creating_thread(noise, call):
    r = rs.StreamingResampler(16000, 8000, "soxr_hq")
    caught = []

    def other():
        try:
            call(r)
        except BaseException as e:  # the internal-failure exception is not an Exception
            caught.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(caught) == 1
    assert not isinstance(caught[0], Exception)
    assert "thread" in str(caught[0])
    # nothing happened to the object: the stream is still whole in the owner thread
    x = noise(8000)
    np.testing.assert_array_equal(np.concatenate([r.process(x), r.flush()]),
                                  soxr_resample(x, 16000, 8000, "soxr_hq"))
