"""Byte builders of DSD files for the interoperability scripts, the
benchmark and the fuzz seeds: DSF (fixed chunks, sample data, a tag at the
metadata pointer) and DFF (DSDIFF chunks, DSD or DST sound data with its
frame index, native DIIN text). ffmpeg reads both formats but writes neither.
"""

import struct


def _samples(size, seed=1):
    return bytes((i * 7 + seed) & 0xFF for i in range(size))


def sine_dsd(size):
    """One-bit samples of a slow square-ish wave, so decoders give real sound."""
    unit = bytes([0x69, 0x96, 0x5A, 0xA5, 0x55, 0xAA, 0x33, 0xCC])
    return (unit * (size // len(unit) + 1))[:size]


# ---------------------------------------------------------------------------
# DSF


def dsf(channels=2, samples=4096 * 8 * 4, tag=b"", trailing=b"", total_size=None, frequency=2822400):
    channel_type = {1: 1, 2: 2, 3: 3, 4: 4, 5: 6, 6: 7}[channels]
    blocks = (samples + 32767) // 32768
    data = b"".join(sine_dsd(4096) for _ in range(channels * blocks))
    audio_end = 92 + len(data)
    length = audio_end + len(tag) + len(trailing)
    pointer = audio_end if tag else 0
    out = (b"DSD " + struct.pack("<QQQ", 28, length if total_size is None else total_size, pointer)
           + b"fmt " + struct.pack("<QIIIIIIQII", 52, 1, 0, channel_type, channels, frequency, 1, samples, 4096, 0)
           + b"data" + struct.pack("<Q", 12 + len(data)) + data)
    return out + tag + trailing


# ---------------------------------------------------------------------------
# DFF


def chunk(cid, payload, pad=b"\0"):
    return cid + struct.pack(">Q", len(payload)) + payload + (pad if len(payload) & 1 else b"")


def form(body):
    return b"FRM8" + struct.pack(">Q", len(body) + 4) + b"DSD " + body


def fver():
    return chunk(b"FVER", bytes([1, 5, 0, 0]))


def prop(channels=2, compression=b"DSD ", extra=b"", rate=2822400):
    ids = b"".join(b"SLFT" if i % 2 == 0 else b"SRGT" for i in range(channels))
    name = b"DST Encoded" if compression == b"DST " else b"not compressed"
    pstring = bytes([len(name)]) + name + (b"\0" if len(name) % 2 == 0 else b"")
    return chunk(b"PROP", b"SND " + chunk(b"FS  ", struct.pack(">I", rate))
                 + chunk(b"CHNL", struct.pack(">H", channels) + ids) + chunk(b"CMPR", compression + pstring) + extra)


def native_text(cid, text):
    raw = text.encode("ascii")
    return chunk(cid, struct.pack(">I", len(raw)) + raw)


def diin(title=None, artist=None, extra=b""):
    body = b""
    if title is not None:
        body += native_text(b"DITI", title)
    if artist is not None:
        body += native_text(b"DIAR", artist)
    return chunk(b"DIIN", body + extra)


def dsd_sound(size=2822400 // 8 * 2):
    return chunk(b"DSD ", sine_dsd(size))


def comt(text="A comment"):
    raw = text.encode("ascii")
    # One comment: time stamp, type, reference, count, text.
    entry = struct.pack(">HBBBBHHI", 2024, 1, 2, 3, 4, 0, 0, len(raw)) + raw
    if len(raw) & 1:
        entry += b"\0"
    return chunk(b"COMT", struct.pack(">H", 1) + entry)


def dst_file(frames, frame_size=5, before=b"", after=b"", crc=True):
    """FVER, PROP (DST), `before`, the DST chunk (FRTE, DSTF and DSTC per
    frame), DSTI, `after`. Frames are bytes, not a real DST stream."""
    head = fver() + prop(2, b"DST ") + before
    offset = 16 + len(head)
    parts = [chunk(b"FRTE", struct.pack(">IH", frames, 75))]
    position = offset + 12 + len(parts[0])
    index = bytearray()
    frame = chunk(b"DSTF", bytes(range(frame_size)))
    crc_chunk = chunk(b"DSTC", b"\1\2\3\4") if crc else b""
    for _ in range(frames):
        index += struct.pack(">QI", position + 12, frame_size)
        position += len(frame) + len(crc_chunk)
    body = (frame + crc_chunk) * frames
    sound = chunk(b"DST ", parts[0] + body)
    return form(head + sound + chunk(b"DSTI", bytes(index)) + after)


def dsd_dff(native=None, tag=None, before_sound=b"", after=b"", seconds=1):
    """FVER, PROP, the DIIN of `native` (title, artist) when given,
    `before_sound`, DSD sound data, `after`, then an "ID3 " chunk of `tag`."""
    body = fver() + prop()
    if native is not None:
        body += diin(*native)
    body += before_sound + dsd_sound(2822400 // 8 * 2 * seconds) + after
    if tag is not None:
        body += chunk(b"ID3 ", tag)
    return form(body)


def id3v24(frames, padding=0):
    """A v2.4 tag of (id, text) UTF-8 text frames."""
    body = b""
    for fid, text in frames:
        payload = b"\3" + text.encode()
        n = len(payload)
        body += fid.encode() + bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F]) + b"\0\0" + payload
    body += b"\0" * padding
    n = len(body)
    return b"ID3\4\0\0" + bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F]) + body
