"""Byte builders for small audio files, so that tests state every byte they feed a reader,
and the G.711 decoding that the bytes of mu-law and A-law files stand for."""

import math
import struct


def riff_chunk(tag: bytes, body: bytes, size: int | None = None, pad: bool = True) -> bytes:
    """Identifier, declared size (the body's length unless given), body, and the pad byte
    that follows an odd body."""
    declared = len(body) if size is None else size
    return tag + struct.pack("<I", declared) + body + (b"\0" if pad and len(body) % 2 else b"")


def iff_chunk(tag: bytes, body: bytes, size: int | None = None, pad: bool = True) -> bytes:
    declared = len(body) if size is None else size
    return tag + struct.pack(">I", declared) + body + (b"\0" if pad and len(body) % 2 else b"")


def fmt_body(code=1, channels=1, rate=16000, bits=16, size=16, sub_format=None) -> bytes:
    """A fmt chunk body of `size` bytes; size 40 carries the extensible block, whose
    sub-format GUID starts with the format code `sub_format`."""
    block_align = channels * ((bits + 7) // 8)
    body = struct.pack("<HHIIHH", code, channels, rate, rate * block_align, block_align, bits)
    if size >= 18:
        body += struct.pack("<H", size - 18)
    if size == 40:
        guid_tail = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        body += struct.pack("<HI", bits, 0) + struct.pack("<H", sub_format or 1) + guid_tail
    return body.ljust(size, b"\0")


def wav(data: bytes, *, fmt: bytes | None = None, before_fmt=b"", after_fmt=b"", data_size=None,
        form=b"WAVE", riff=b"RIFF") -> bytes:
    """A WAV file: RIFF header, optional raw chunks before and after fmt, then data (its
    declared size may differ from the bytes present; no pad byte follows it)."""
    fmt_chunk = riff_chunk(b"fmt ", fmt_body() if fmt is None else fmt)
    body = form + before_fmt + fmt_chunk + after_fmt + riff_chunk(b"data", data, size=data_size, pad=False)
    return riff + struct.pack("<I", len(body)) + body


def rf64(data: bytes, *, fmt: bytes | None = None, form=b"RF64", data_size=None) -> bytes:
    """An RF64 (or BW64) file: the ds64 chunk first, holding the RIFF size, the data size
    (the bytes present unless given) and the sample count, which the 32-bit size fields of
    the header and of the data chunk leave to it as 0xFFFFFFFF."""
    fmt = fmt_body() if fmt is None else fmt
    declared = len(data) if data_size is None else data_size
    frames = declared // struct.unpack_from("<H", fmt, 12)[0]
    rest = riff_chunk(b"fmt ", fmt) + riff_chunk(b"data", data, size=0xFFFFFFFF, pad=False)
    ds64 = riff_chunk(b"ds64", struct.pack("<QQQI", 4 + 36 + len(rest), declared, frames, 0))
    return form + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + ds64 + rest


def interleave(channels, fmt: str, byteorder="<") -> bytes:
    """Frames of struct-packed samples: channels[c][i] is sample i of channel c."""
    frames = zip(*channels)
    return b"".join(struct.pack(byteorder + fmt * len(channels), *frame) for frame in frames)


def extended_rate(rate: float) -> bytes:
    """80-bit IEEE extended encoding of a positive rate."""
    mantissa, exponent = math.frexp(rate)  # rate = mantissa * 2**exponent, 0.5 <= mantissa < 1
    return struct.pack(">HQ", exponent - 1 + 16383, int(mantissa * 2**64))


def comm_body(channels=1, frames=0, bits=16, rate: bytes | float = 16000.0) -> bytes:
    rate_bytes = rate if isinstance(rate, bytes) else extended_rate(rate)
    return struct.pack(">HIH", channels, frames, bits) + rate_bytes


def ssnd_body(data: bytes, offset: int = 0, block_size: int = 0) -> bytes:
    return struct.pack(">II", offset, block_size) + b"\xee" * offset + data


def aiff(chunks: bytes, form_type=b"AIFF", form=b"FORM") -> bytes:
    return form + struct.pack(">I", 4 + len(chunks)) + form_type + chunks


def sphere(lines, data: bytes = b"", header_size: int = 1024, fill: bytes = b" ") -> bytes:
    """A SPHERE file whose header text is the lines joined by newlines, padded with `fill`.
    A lone surrogate such as "\\udcff" in a line stands for that raw byte."""
    text = "\n".join(lines).encode("utf-8", "surrogateescape") + b"\n"
    assert len(text) <= header_size
    return text + fill * (header_size - len(text)) + data


def sphere_fields(count, rate=16000, n_bytes=2, channels=1, extra=()):
    """The usual header lines of a mono 16-bit file, with `extra` lines before end_head."""
    return ["NIST_1A", "   1024", f"sample_rate -i {rate}", f"sample_count -i {count}",
            f"sample_n_bytes -i {n_bytes}", f"channel_count -i {channels}", *extra, "end_head"]


def _ulaw_to_linear(code: int) -> int:
    """G.711 mu-law: the complemented code holds sign, 3-bit segment and 4-bit step."""
    u = ~code & 0xFF
    magnitude = ((((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4)) - 0x84
    return -magnitude if u & 0x80 else magnitude


def _alaw_to_linear(code: int) -> int:
    """G.711 A-law: the code with its even bits inverted holds sign, segment and step."""
    a = code ^ 0x55
    segment, step = (a & 0x70) >> 4, (a & 0x0F) << 4
    magnitude = step + 8 if segment == 0 else (step + 0x108) << (segment - 1)
    return magnitude if a & 0x80 else -magnitude


# The 16-bit linear value of every code byte.
ULAW = [_ulaw_to_linear(c) for c in range(256)]
ALAW = [_alaw_to_linear(c) for c in range(256)]
