#!/usr/bin/python3
"""Interoperability of the APEv2 module (Monkey's Audio, Musepack, WavPack, TAK).

Sources: WavPack made by ffmpeg (with and without an ID3v1 tail), Musepack
made by mpcenc from an ffmpeg WAV (also behind a leading ID3v2 tag), and
byte-built Monkey's Audio, Musepack SV7 and TAK files (TAK metadata blocks
with a real CRC-24). The media adapter, driven through the test harness over
copies, writes edits; then mutagen (APEv2 and the container readers), ffprobe
and exiftool read the same items back (key, value, binary cover), the bytes
in front of the tag are unchanged, an ID3v1 tail is still the last 128 bytes,
the tag carries header flags 0xA0000000 and footer flags 0x80000000, and the
decoded WavPack and Musepack audio keeps its `ffmpeg -f md5`. Tags written by
mutagen are read by the engine, and bad TAK input is refused without a write.

Usage: ape_interop.py PATH/TO/media_harness
Prints "N passed, N failed"; the exit status is 0 only when nothing failed.
"""

import json
import os
import shutil
import struct
import subprocess
import sys

import mutagen.apev2
import mutagen.monkeysaudio
import mutagen.musepack
import mutagen.tak
import mutagen.wavpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as ic  # noqa: E402
from interop_common import check, check_equal, png_bytes, audio_md5, harness, read_bytes  # noqa: E402
from tak_files import ape_tag, tak_block  # noqa: E402

PNG = png_bytes(3, 2)
TITLE = "Tïtle ✓ of the edit"
EDITS = {
    "title": TITLE,
    "album": "An Album",
    "year": "2024",
    "__values": {"artist": ["First Artist", "Zweite Künstlerin"]},
    "__custom": {"Mood Note": ["calm", "slow"]},
    "__artwork": [{"mime": "image/png", "type": 3, "description": "front", "data": ic.base64.b64encode(PNG).decode()}],
}
# What every APEv2 reader must find after EDITS: key (lower-cased) -> value.
EXPECTED = {
    "title": TITLE,
    "album": "An Album",
    "year": "2024",
    "artist": "First Artist\x00Zweite Künstlerin",
    "mood note": "calm\x00slow",
    "cover art (front)": b"front\x00" + PNG,
}


def id3v1_tail(title="tail title"):
    return b"TAG" + title.encode("latin-1").ljust(125, b"\x00")


def tak_bytes(audio=4000):
    # Stream information: 10 bytes of content and the checksum.
    info = bytes([0x00, 0x40, 0x25, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00])
    return b"tBaK" + tak_block(1, info) + b"\x00\x00\x00\x00" + bytes((i * 37 + 3) & 0xFF for i in range(audio))


def filler(n, seed=1):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


def sv7_bytes(frames=400):
    """A Musepack SV7 stream of silent frames: the 24-byte header (frame
    count; one subband, 44.1 kHz), then frames of a 20-bit length of 8 and 8
    zero bits from 8 bits into the first word, in 32-bit little-endian words
    read from their high bit."""
    bits = "0" * 8 + ("{:020b}".format(8) + "0" * 8) * frames
    bits += "0" * (-len(bits) % 32)
    words = b"".join(struct.pack("<I", int(bits[at:at + 32], 2)) for at in range(0, len(bits), 32))
    return b"MP+\x17" + struct.pack("<I", frames) + bytes(16) + words


def write_file(name, data):
    path = os.path.join(ic.WORK, name)
    with open(path, "wb") as out:
        out.write(data)
    return path


def copy(source, name):
    path = os.path.join(ic.WORK, name)
    shutil.copyfile(source, path)
    return path


def tag_span(data):
    """(start of the tag, end of the tag's region) of the APEv2 tag at the end
    of `data` or before an ID3v1 tail; start == end without a tag."""
    end = len(data)
    if data[end - 32:end - 24] != b"APETAGEX" and len(data) >= 128 and data[end - 128:end - 125] == b"TAG":
        end -= 128
    if data[end - 32:end - 24] != b"APETAGEX":
        return end, end
    size, _count, flags = struct.unpack("<III", data[end - 20:end - 8])
    start = end - size - (32 if flags & 0x80000000 else 0)
    return start, end


def mutagen_items(path):
    try:
        tag = mutagen.apev2.APEv2(path)
    except Exception as error:  # the reader's refusal fails the checks that use it
        return {"error": str(error)}
    out = {}
    for key, value in tag.items():
        if isinstance(value, mutagen.apev2.APEBinaryValue):
            out[key.lower()] = bytes(value.value)
        else:
            out[key.lower()] = str(value.value) if hasattr(value, "value") else str(value)
    return out


def exiftool_tags(path):
    result = subprocess.run(["exiftool", "-j", "-APE:all", "-b", path], capture_output=True, text=True)
    try:
        return json.loads(result.stdout)[0]
    except (ValueError, IndexError):
        return {"error": result.stderr.strip()}


def check_written(name, original, path, reply, container=None, md5=None, probe=False, exif=False):
    """The checks after an engine write of EDITS into `path`, made from `original` bytes."""
    check(f"{name}: write answered", reply.get("ok") is True, str(reply.get("error")))
    data = read_bytes(path)
    start, region_end = tag_span(original)
    check(f"{name}: bytes before the tag unchanged", data[:start] == original[:start])
    if region_end < len(original):
        check(f"{name}: ID3v1 tail still last", data[-128:] == original[-128:])
    new_start, new_end = tag_span(data)
    check_equal(f"{name}: tag sits where the old one was", new_start, start)
    header_flags = struct.unpack("<I", data[new_start + 20:new_start + 24])[0]
    footer_flags = struct.unpack("<I", data[new_end - 12:new_end - 8])[0]
    check_equal(f"{name}: header flags", header_flags, 0xA0000000)
    check_equal(f"{name}: footer flags", footer_flags, 0x80000000)

    items = mutagen_items(path)
    for key, value in EXPECTED.items():
        check_equal(f"{name}: mutagen APEv2 {key}", items.get(key), value)
    if container is not None:
        try:
            loaded = container(path)
            check_equal(f"{name}: {container.__module__} title", str(loaded.tags["Title"]), TITLE)
        except Exception as error:
            check(f"{name}: {container.__module__} reads the file", False, str(error))
    if probe:
        tags = ic.ffprobe_tags(path)
        check_equal(f"{name}: ffprobe title", tags.get("title"), TITLE)
        check_equal(f"{name}: ffprobe album", tags.get("album"), "An Album")
    if exif:
        tags = exiftool_tags(path)
        check_equal(f"{name}: exiftool title", tags.get("Title"), TITLE)
        check_equal(f"{name}: exiftool album", tags.get("Album"), "An Album")
    if md5 is not None:
        if md5 == "prefix":
            # ffmpeg's Musepack SV8 demuxer only skips a tag that ends the
            # file: an APEv2 tag in front of an ID3v1 tail (where the format
            # puts it) is read as one more packet, so the decode must begin
            # with the whole original decode.
            original_pcm = decoded_pcm(write_file("original.mpc", original))
            check(f"{name}: decoded audio keeps the original", decoded_pcm(path)[:len(original_pcm)] == original_pcm
                  and len(original_pcm) > 0)
        else:
            check_equal(f"{name}: decoded audio unchanged", audio_md5(path), md5)

    status, again = harness(path)
    check(f"{name}: engine reads its own write", status == 0 and again == reply, str(again.get("error")))


def check_mutagen_write(name, source):
    """A tag saved by mutagen is read by the engine."""
    path = copy(source, "mutagen-" + os.path.basename(source))
    tag = mutagen.apev2.APEv2()
    tag["Title"] = "From mutagen"
    tag["Artist"] = ["One", "Two"]
    tag["Cover Art (Back)"] = mutagen.apev2.APEValue(b"back\x00" + PNG, mutagen.apev2.BINARY)
    tag["Their Note"] = "theirs"
    tag.save(path)
    status, reply = harness(path)
    check(f"{name}: engine reads mutagen's tag", status == 0, str(reply.get("error")))
    if status != 0:
        return
    check_equal(f"{name}: title from mutagen", reply["fields"]["title"], "From mutagen")
    check_equal(f"{name}: artists from mutagen", reply["multiple"]["artist"], ["One", "Two"])
    art = reply["artwork"]
    check(f"{name}: cover from mutagen", len(art) == 1 and art[0]["type"] == 4 and art[0]["description"] == "back"
          and ic.base64.b64decode(art[0]["data"]) == PNG, str(art)[:200])
    check_equal(f"{name}: custom from mutagen", [c["key"] for c in reply["custom"]], ["Their Note"])


def decoded_pcm(path):
    return subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-i", path, "-f", "s16le", "-"],
                          capture_output=True).stdout


def run_case(name, source, container=None, decode=False, probe=False, exif=False):
    original = read_bytes(source)
    md5 = audio_md5(source) if decode is True else ("prefix" if decode else None)
    if md5 not in (None, "prefix"):
        check(f"{name}: source decodes", not md5.startswith("error"), md5)
    path = copy(source, "edited-" + os.path.basename(source))
    _status, reply = harness(path, EDITS)
    check_written(name, original, path, reply, container, md5, probe, exif)
    # Removing every item leaves exactly the bytes around the old tag.
    cleared = {"title": "", "album": "", "year": "", "__values": {"artist": []}, "__custom": {"Mood Note": []},
               "__artwork": []}
    for key in reply.get("fields", {}):
        if reply["fields"][key] and key not in cleared:
            cleared[key] = ""
    for entry in reply.get("custom", []):
        cleared["__custom"].setdefault(entry["key"], [])
    status, after = harness(path, cleared)
    start, end = tag_span(original)
    check(f"{name}: emptied tag removed", status == 0 and read_bytes(path) == original[:start] + original[end:],
          str(after.get("error")))
    if md5 is not None:
        expected = audio_md5(source) if md5 == "prefix" else md5
        check_equal(f"{name}: decoded audio after removal", audio_md5(path), expected)
    check_mutagen_write(name, source)


def run():
    wv = ic.ffmpeg_make("a.wv", ["-c:a", "wavpack", "-metadata", "title=Old", "-metadata", "encoder=lavf"])
    check("ffmpeg makes WavPack", wv is not None)
    if wv is not None:
        run_case("WavPack", wv, mutagen.wavpack.WavPack, decode=True, probe=True)
        tailed = write_file("tailed.wv", read_bytes(wv) + id3v1_tail())
        # ffprobe shows the ID3v1 tail instead of an APEv2 tag in front of it.
        run_case("WavPack with ID3v1", tailed, mutagen.wavpack.WavPack, decode=True)

    wav = ic.ffmpeg_make("a.wav", ["-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le"])
    mpc = os.path.join(ic.WORK, "a.mpc")
    made = wav is not None and subprocess.run(["mpcenc", "--silent", "--overwrite", wav, mpc],
                                              capture_output=True).returncode == 0
    check("mpcenc makes Musepack", made)
    if made:
        run_case("Musepack", mpc, mutagen.musepack.Musepack, decode=True, probe=True)
        id3 = b"ID3\x04\x00\x00\x00\x00\x00\x10" + b"TIT2\x00\x00\x00\x06\x00\x00\x03Lead\x00"
        led = write_file("leading.mpc", id3 + read_bytes(mpc) + id3v1_tail())
        run_case("Musepack behind ID3v2 with ID3v1", led, mutagen.musepack.Musepack, decode="prefix")

    ape = write_file("a.ape", b"MAC " + struct.pack("<H", 3990) + filler(3000))
    run_case("Monkey's Audio (byte-built)", ape, mutagen.monkeysaudio.MonkeysAudio, exif=True)
    sv7 = write_file("sv7.mpc", sv7_bytes() + id3v1_tail())
    run_case("Musepack SV7 (byte-built)", sv7, exif=True)

    tak = write_file("a.tak", tak_bytes())
    run_case("TAK (byte-built)", tak, mutagen.tak.TAK, probe=True)
    tak_tail = write_file("tail.tak", tak_bytes() + id3v1_tail())
    run_case("TAK with ID3v1 (byte-built)", tak_tail, mutagen.tak.TAK)

    # Bad TAK input: refused, and not a byte written.
    bad_inputs = [
        ("keys repeated in another case", tak_bytes() + ape_tag([(b"Artist", b"a", 0), (b"ARTIST", b"b", 0)]),
         "Ambiguous/truncated APEv2 item"),
        ("a CRC mismatch", tak_bytes()[:10] + b"\xFF" + tak_bytes()[11:], "TAK metadata CRC mismatch"),
        ("a tag announcing more items", tak_bytes() + ape_tag([(b"Title", b"a", 0)], count=2), "Truncated APEv2 item"),
        ("item kind 3", tak_bytes() + ape_tag([(b"Title", b"a", 6)]), "Unsupported APEv2 item flags"),
    ]
    for what, data, error in bad_inputs:
        path = write_file("bad.tak", data)
        _status, reply = harness(path, {"title": "x"})
        check_equal(f"TAK with {what}: refused", reply.get("error"), error)
        check(f"TAK with {what}: every byte kept", read_bytes(path) == data)


def main():
    return ic.main(__doc__, "ape-interop-", run, require_passes=True)


if __name__ == "__main__":
    sys.exit(main())
