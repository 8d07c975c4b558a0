"""Writes the seed corpus of every harness into a directory (default build/fuzz/seeds): small
valid and nearly valid files built byte by byte with the tests' builders, files encoded by
the ffmpeg command for the FFmpeg path, and feature modes for the mode parser.

    python fuzz/make_seeds.py [DIRECTORY]
"""
import hashlib
import math
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import audio_files as af  # noqa: E402

# The FFmpeg harness picks the extension by the first byte, in this order.
FFMPEG_EXTENSIONS = ["flac", "mp3", "ogg", "m4a"]


def tone(n, bits=16, channels=1):
    """n frames of a short tone, as interleaved little-endian integers of `bits` bits."""
    top = 2 ** (bits - 1) - 1
    values = [round(top * 0.5 * math.sin(i / 3)) for i in range(n)]
    frame = [values] * channels
    if bits == 8:
        return bytes(v + 128 for v in values for _ in range(channels))
    if bits == 24:
        return b"".join(struct.pack("<i", v)[:3] for v in values for _ in range(channels))
    return af.interleave(frame, {16: "h", 32: "i"}[bits])


def floats(n, fmt):
    return struct.pack(f"<{n}{fmt}", *(0.5 * math.sin(i / 3) for i in range(n)))


def wav_seeds():
    pcm = tone(64)
    info = af.riff_chunk(b"LIST", b"INFO" + af.riff_chunk(b"INAM", b"tone\0"))
    return {
        "pcm16": af.wav(pcm),
        "pcm16 stereo": af.wav(tone(32, channels=2), fmt=af.fmt_body(channels=2)),
        "pcm8": af.wav(tone(64, 8), fmt=af.fmt_body(bits=8)),
        "pcm24": af.wav(tone(64, 24), fmt=af.fmt_body(bits=24)),
        "pcm32": af.wav(tone(64, 32), fmt=af.fmt_body(bits=32)),
        "float32": af.wav(floats(64, "f"), fmt=af.fmt_body(code=3, bits=32)),
        "float64": af.wav(floats(32, "d"), fmt=af.fmt_body(code=3, bits=64)),
        "extensible pcm": af.wav(pcm, fmt=af.fmt_body(code=0xFFFE, size=40, sub_format=1)),
        "extensible float": af.wav(floats(64, "f"), fmt=af.fmt_body(code=0xFFFE, bits=32, size=40, sub_format=3)),
        "fmt 18": af.wav(pcm, fmt=af.fmt_body(size=18)),
        "list before fmt": af.wav(pcm, before_fmt=info),
        "odd chunk after fmt": af.wav(pcm, after_fmt=af.riff_chunk(b"junk", b"odd")),
        "data streamed": af.wav(pcm, data_size=0xFFFFFFFF),
        "data short": af.wav(pcm, data_size=len(pcm) * 2),
        "sphere inside": af.sphere(af.sphere_fields(64), pcm),
        # variants left to FFmpeg
        "mu-law fmt 20": af.wav(pcm, fmt=af.fmt_body(code=7, bits=8, size=20)),
        "a-law": af.wav(pcm, fmt=af.fmt_body(code=6, bits=8)),
        "ima adpcm": af.wav(bytes(512), fmt=af.fmt_body(code=0x11, bits=4, size=20)[:12] +
                            struct.pack("<HHHH", 256, 4, 2, 505)),
        "pcm12": af.wav(pcm, fmt=af.fmt_body(bits=12)),
        "rf64": af.rf64(pcm),
    }


def aiff_seeds():
    pcm = struct.pack(">64h", *(round(16000 * math.sin(i / 3)) for i in range(64)))
    comm = af.iff_chunk(b"COMM", af.comm_body(frames=64))
    ssnd = af.iff_chunk(b"SSND", af.ssnd_body(pcm))
    aifc_comm = af.iff_chunk(b"COMM", af.comm_body(frames=64) + b"NONE" + b"\x0enot compressed\0")
    return {
        "pcm16": af.aiff(comm + ssnd),
        "pcm8": af.aiff(af.iff_chunk(b"COMM", af.comm_body(frames=64, bits=8)) + af.iff_chunk(b"SSND", af.ssnd_body(pcm[:64]))),
        "pcm24": af.aiff(af.iff_chunk(b"COMM", af.comm_body(frames=32, bits=24)) + af.iff_chunk(b"SSND", af.ssnd_body(pcm[:96]))),
        "pcm32 stereo": af.aiff(af.iff_chunk(b"COMM", af.comm_body(channels=2, frames=16, bits=32)) + ssnd),
        "ssnd before comm": af.aiff(ssnd + comm),
        "ssnd offset": af.aiff(comm + af.iff_chunk(b"SSND", af.ssnd_body(pcm, offset=6, block_size=8))),
        "name chunk": af.aiff(af.iff_chunk(b"NAME", b"tone!") + comm + ssnd),
        "aifc none": af.aiff(af.iff_chunk(b"FVER", struct.pack(">I", 0xA2805140)) + aifc_comm + ssnd, form_type=b"AIFC"),
        "rate 44100": af.aiff(af.iff_chunk(b"COMM", af.comm_body(frames=64, rate=44100.0)) + ssnd),
        # variants left to FFmpeg
        "aifc ulaw": af.aiff(af.iff_chunk(b"COMM", af.comm_body(frames=128) + b"ulaw\0\0") + ssnd,
                             form_type=b"AIFC"),
        "pcm12": af.aiff(af.iff_chunk(b"COMM", af.comm_body(frames=64, bits=12)) + ssnd),
    }


def sphere_seeds():
    pcm = tone(64)
    fields = af.sphere_fields
    return {
        "pcm16": af.sphere(fields(64), pcm),
        "pcm16 big-endian": af.sphere(fields(64, extra=["sample_byte_format -s2 10"]), pcm),
        "pcm16 little-endian": af.sphere(fields(64, extra=["sample_byte_format -s2 01", "sample_coding -s3 pcm"]), pcm),
        "pcm8": af.sphere(fields(64, n_bytes=1), tone(64, 8)),
        "stereo": af.sphere(fields(32, channels=2), pcm),
        "ulaw": af.sphere(fields(64, n_bytes=1, extra=["sample_coding -s4 ulaw"]), bytes(range(64))),
        "real and text fields": af.sphere(fields(64, extra=["sample_sig_bits -i 16", "gain -r 1.5", "note -s5 hello"]),
                                          pcm),
        "header 2048": af.sphere(["NIST_1A", "   2048", *fields(64)[2:]], pcm, header_size=2048),
    }


def ffmpeg_seeds(work):
    """A 50 ms tone in each container of the FFmpeg harness, several codecs where the
    container has them; none without the ffmpeg command."""
    if shutil.which("ffmpeg") is None:
        print("make_seeds: no ffmpeg command, the FFmpeg harness starts without seeds", file=sys.stderr)
        return {}
    source = work / "tone.wav"
    source.write_bytes(af.wav(tone(400), fmt=af.fmt_body(rate=8000)))
    stereo = work / "stereo.wav"
    stereo.write_bytes(af.wav(tone(200, channels=2), fmt=af.fmt_body(channels=2, rate=8000)))
    encodings = {
        "flac": [[], ["-compression_level", "0"], ["-sample_fmt", "s32"]],
        "mp3": [[], ["-id3v2_version", "3", "-metadata", "title=tone"], ["-write_xing", "0"]],
        "ogg": [["-c:a", "libvorbis"], ["-c:a", "libopus", "-ar", "48000"], ["-c:a", "flac"]],
        "m4a": [["-c:a", "aac"], ["-c:a", "alac"], ["-c:a", "aac", "-movflags", "+faststart"]],
    }
    out = {}
    for index, ext in enumerate(FFMPEG_EXTENSIONS):
        for i, options in enumerate(encodings[ext]):
            for name, src in (("mono", source), ("stereo", stereo)):
                target = work / f"{ext}{i}{name}.{ext}"
                run = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", str(src), *options,
                                      str(target)], capture_output=True)
                if run.returncode == 0:
                    out[f"{ext} {i} {name}"] = bytes([index]) + target.read_bytes()
    return out


def mode_seeds():
    modes = ["hun00ns1", "hun00nb2", "hun00ne10", "hun00nd3", "hun00ns4", "hum00ns1", "huo00ns1", "hdn00ns1",
             "hmt00ns1", "cun00ns1", "cun00nb4", "cuo00ns1", "cuh00ns1", "cjm00ns1", "cmt00ns1", "cto00ns1",
             "bcn00ns1", "bcn00ts1", "bln00ns1", "bln00nd3", "gfn16ns1", "gfn32ts10", "gft16ts1", "gfn17ts4",
             "mln20ts1", "mln40ns1", "mln64ts1", "hun00rs1", "hun00ts1", "hun00ns01", "hun00ns18446744073709551615"]
    return {m: m.encode() for m in modes}


def write(directory, seeds):
    directory.mkdir(parents=True, exist_ok=True)
    for old in directory.iterdir():
        old.unlink()
    for data in seeds.values():
        (directory / hashlib.sha1(data).hexdigest()).write_bytes(data)


def main():
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "fuzz" / "seeds"
    with tempfile.TemporaryDirectory() as work:
        harnesses = {"wav": wav_seeds(), "aiff": aiff_seeds(), "sphere": sphere_seeds(),
                     "ffmpeg": ffmpeg_seeds(Path(work)), "mode": mode_seeds()}
    for name, seeds in harnesses.items():
        write(target / name, seeds)
        print(f"make_seeds: {len(seeds):3d} seeds for {name}")


if __name__ == "__main__":
    main()
