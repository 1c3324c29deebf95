"""Byte builders of decodable silence in the two lossless formats that no
Debian package encodes: TAK and Monkey's Audio. ffmpeg decodes both; the
scripted runs open, hash and play them like any other file.

TAK: every frame carries the stream information, and each channel is one
subframe with no predictor whose residues use coding mode 0 (all zero). The
last-frame location block is optional, as it is in the format.

Monkey's Audio (version 3.99): every frame is flagged as stereo silence, with
the CRC of the silent PCM it stands for.
"""

import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from tak_files import ape_tag, crc24, tak_block  # noqa: E402


class LsbBits:
    """A bit writer that fills each byte from its least significant bit, as
    TAK streams are read."""

    def __init__(self):
        self.value = 0
        self.count = 0

    def put(self, width, value):
        assert 0 <= value < (1 << width), (width, value)
        self.value |= value << self.count
        self.count += width

    def align(self):
        self.count = (self.count + 7) // 8 * 8

    def bytes(self):
        self.align()
        return self.value.to_bytes(self.count // 8, "little")


# ---------------------------------------------------------------------------
# TAK

TAK_CODEC_STEREO = 2
TAK_FRAME_4096 = 4  # frame size type: 4096 samples per frame
TAK_FRAME_SAMPLES = 4096
TAK_SYNC = 0xA0FF
TAK_LAST = 0x1
TAK_HAS_INFO = 0x2


def tak_stream_info(bits, samples, rate, bps, channels):
    bits.put(6, TAK_CODEC_STEREO)
    bits.put(4, 0)  # profile
    bits.put(4, TAK_FRAME_4096)
    bits.put(35, samples)
    bits.put(3, 0)  # data type: PCM
    bits.put(18, rate - 6000)
    bits.put(5, bps - 8)
    bits.put(4, channels - 1)
    bits.put(1, 0)  # no channel layout


def tak_frame(number, frame_samples, last, stream):
    """One frame: a header with the stream information and its CRC-24, then
    per channel a zero shift, a zero first sample, no LPC and one subframe
    with no predictor and residue coding mode 0; for stereo one decorrelation
    subframe of mode 0; then the CRC-24 of that data."""
    samples, rate, bps, channels = stream
    header = LsbBits()
    header.put(16, TAK_SYNC)
    header.put(3, TAK_HAS_INFO | (TAK_LAST if last else 0))
    header.put(21, number)
    if last:
        header.put(14, frame_samples - 1)
        header.put(2, 0)
    tak_stream_info(header, samples, rate, bps, channels)
    header.put(6, 0)  # no extension
    head = header.bytes()
    data = LsbBits()
    for _ in range(channels):
        data.put(1, 0)  # sample shift: none
        data.put(bps, 0)  # first sample
        data.put(2, 0)  # LPC mode
        data.put(3, 0)  # one subframe
        data.put(1, 0)  # no predictor
        data.put(1, 0)  # residues in one segment
        data.put(6, 0)  # coding mode 0: every residue is zero
    if channels == 2:
        data.put(1, 0)  # one decorrelation subframe
        data.put(3, 0)  # decorrelation mode 0: none
    body = data.bytes()
    return (head + crc24(head).to_bytes(3, "little") + body + crc24(body).to_bytes(3, "little"))


def silent_tak(seconds, last_frame_block=True, rate=44100, bps=16, channels=2, encoder=(2, 2, 0)):
    """A TAK stream of `seconds` of silence: the stream information, the
    encoder version, the last-frame location when asked, and the frames."""
    samples = round(seconds * rate)
    stream = (samples, rate, bps, channels)
    info = LsbBits()
    tak_stream_info(info, samples, rate, bps, channels)
    frames = []
    done = 0
    while done < samples:
        count = min(TAK_FRAME_SAMPLES, samples - done)
        done += count
        frames.append(tak_frame(len(frames), count, done == samples, stream))
    audio = b"".join(frames)
    blocks = tak_block(1, info.bytes()) + tak_block(4, bytes(reversed(encoder)))
    if last_frame_block:
        position = len(audio) - len(frames[-1])
        blocks += tak_block(7, position.to_bytes(5, "little") + len(frames[-1]).to_bytes(3, "little"))
    return b"tBaK" + blocks + b"\0\0\0\0" + audio


# ---------------------------------------------------------------------------
# Monkey's Audio

APE_VERSION = 3990
APE_COMPRESSION_NORMAL = 2000
APE_BLOCKS_PER_FRAME = 73728 * 4
APE_CREATE_WAV_HEADER = 32  # no stored WAV header
APE_FRAME_CRC_FOLLOWS_FLAGS = 0x80000000
APE_STEREO_SILENCE = 3


def silent_ape(seconds, rate=44100, title=None):
    """A Monkey's Audio 3.99 stream of stereo 16-bit silence; with `title` an
    APEv2 tag with that Title follows the audio."""
    blocks = round(seconds * rate)
    counts = [min(APE_BLOCKS_PER_FRAME, blocks - start) for start in range(0, blocks, APE_BLOCKS_PER_FRAME)]
    frames = []
    for count in counts:
        # The CRC is that of the decoded interleaved little-endian PCM, halved.
        crc = zlib.crc32(bytes(count * 4)) >> 1
        frames.append(struct.pack("<II", crc | APE_FRAME_CRC_FOLLOWS_FLAGS, APE_STEREO_SILENCE) + bytes(8))
    seek_length = 4 * len(frames)
    first = 52 + 24 + seek_length
    offsets = [first + sum(len(f) for f in frames[:i]) for i in range(len(frames))]
    audio = b"".join(frames)
    descriptor = (b"MAC " + struct.pack("<HH", APE_VERSION, 0)
                  + struct.pack("<IIIIIII", 52, 24, seek_length, 0, len(audio), 0, 0) + bytes(16))
    header = struct.pack("<HHIIIHHI", APE_COMPRESSION_NORMAL, APE_CREATE_WAV_HEADER, APE_BLOCKS_PER_FRAME,
                         counts[-1], len(counts), 16, 2, rate)
    tag = ape_tag([(b"Title", title.encode(), 0)]) if title else b""
    return descriptor + header + struct.pack(f"<{len(offsets)}I", *offsets) + audio + tag
