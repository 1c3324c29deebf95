#!/usr/bin/python3
"""Audio preservation across every route of the media adapter.

ffmpeg makes MP3, ADTS AAC, FLAC, Ogg Vorbis, Opus, Speex, WAV, AIFF, AIFF-C,
M4A, CAF and WavPack files (lavfi sine); the script then builds odd but real
layouts around their audio byte by byte: ID3v2 tags of every version with
padding, a real v2.4 footer, an undefined footer flag on v2.3,
unsynchronisation, an extended header, "ID3" straight in front of audio
frames, ID3v1 and APE tails, junk, unknown and odd-sized chunks, ID3 chunks
with good and bad headers, bytes after the last chunk, FLAC without padding
or behind an ID3v2 tag, and MP4 files with the movie box before or after the
media data.

Each case states what the engine must make of it: `writable` (every edit
answers ok and the new title reads back), `readonly` (the inspection marks
the source read only, a changing edit is refused with the read-only message,
an unchanged one writes nothing) or `any`. Whatever the case, every edit
that answers ok leaves the decoded audio (`ffmpeg -i F -map 0:a -f md5 -`)
identical and the file inspectable, and every refused edit leaves the file
byte for byte as it was.

Usage: audio_preservation_interop.py PATH/TO/media_harness
Prints "N passed, N failed"; the exit status is 0 only when nothing failed.
"""

import base64
import os
import struct
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as ic  # noqa: E402
from interop_common import check, audio_md5s, harness, read_bytes  # noqa: E402

READ_ONLY_REFUSAL = "Tags of this file are read only because they cannot be rewritten exactly; " \
                    "the edit was refused and the original retained"

NEW_TITLE = "Preserved ✓"


def picture_record():
    data = ic.png_bytes(8, 8, noise=30000)
    # Type Other without description: the one picture form every route takes.
    return {"mime": "image/png", "type": 0, "description": "", "data": base64.b64encode(data).decode("ascii")}


# Each edit runs on a fresh copy of the case: one that grows the tag, one
# that empties it (an ID3v2 tag holding only these fields goes away), and an
# empty edits object (the tag-library path saves even then).
EDITS = [
    ("grow", {"title": NEW_TITLE, "artist": "Someone Else", "__artwork": [picture_record()]}),
    ("clear", {"title": "", "artist": "", "__artwork": []}),
    ("empty", {}),
]


# ---------------------------------------------------------------------------
# ID3v2 builders

def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3_text_frame(frame_id, text, major):
    if major == 2:
        payload = b"\x00" + text.encode("latin-1")
        return frame_id.encode() + len(payload).to_bytes(3, "big") + payload
    if major == 4:
        payload = b"\x03" + text.encode("utf-8")
        return frame_id.encode() + syncsafe(len(payload)) + b"\x00\x00" + payload
    payload = b"\x01" + text.encode("utf-16")
    return frame_id.encode() + struct.pack(">I", len(payload)) + b"\x00\x00" + payload


def id3_tag(major, flags=0, padding=64, footer=False, extended=False, title="Old title"):
    """An ID3v2 tag with a title and an artist; `footer` appends a real v2.4
    footer (and sets its flag), `extended` a v2.3 extended header."""
    ids = ("TT2", "TP1") if major == 2 else ("TIT2", "TPE1")
    body = id3_text_frame(ids[0], title, major) + id3_text_frame(ids[1], "Old artist", major)
    if extended:
        flags |= 0x40
        body = struct.pack(">IHI", 6, 0, padding) + body
    body += b"\x00" * padding
    if footer:
        flags |= 0x10
    tag = b"ID3" + bytes([major, 0, flags]) + syncsafe(len(body)) + body
    if footer:
        tag += b"3DI" + bytes([major, 0, flags]) + syncsafe(len(body))
    return tag


def id3v1_tail(title="Tail title"):
    return b"TAG" + title.encode().ljust(30, b"\x00") + b"\x00" * 94 + b"\x0c"


def ape_tail():
    item = struct.pack("<II", 5, 0) + b"Title\x00" + b"Apeti"
    footer = b"APETAGEX" + struct.pack("<IIII", 2000, len(item) + 32, 1, 0) + b"\x00" * 8
    return item + footer


# ---------------------------------------------------------------------------
# Chunked containers

def riff_chunks(data, big_endian=False):
    """(id, payload) of each chunk of a RIFF or FORM file."""
    fmt = ">I" if big_endian else "<I"
    chunks, at = [], 12
    while at + 8 <= len(data):
        size = struct.unpack(fmt, data[at + 4:at + 8])[0]
        chunks.append((data[at:at + 4], data[at + 8:at + 8 + size]))
        at += 8 + size + (size & 1)
    return chunks


def riff_build(form, kind, chunks, big_endian=False, pad=b"\x00"):
    fmt = ">I" if big_endian else "<I"
    body = kind
    for chunk_id, payload in chunks:
        body += chunk_id + struct.pack(fmt, len(payload)) + payload + (pad if len(payload) & 1 else b"")
    return form + struct.pack(fmt, len(body)) + body


def wav_with(source, before_data=(), after_data=(), tail=b"", pad=b"\x00"):
    chunks = riff_chunks(source)
    out = []
    for chunk_id, payload in chunks:
        if chunk_id == b"data":
            out += list(before_data) + [(chunk_id, payload)] + list(after_data)
        else:
            out.append((chunk_id, payload))
    return riff_build(b"RIFF", b"WAVE", out, pad=pad) + tail


def aiff_with(source, extra=(), tail=b""):
    kind = source[8:12]
    chunks = riff_chunks(source, big_endian=True) + list(extra)
    return riff_build(b"FORM", kind, chunks, big_endian=True) + tail


# ---------------------------------------------------------------------------
# Cases

def sources():
    make = ic.ffmpeg_make
    return {
        "mp3": make("base.mp3", ["-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0", "-write_id3v1", "0"],
                    duration=1, required=True),
        "aac": make("base.aac", ["-c:a", "aac", "-f", "adts"], duration=1, required=True),
        "flac": make("base.flac", ["-c:a", "flac"], duration=1, required=True),
        "ogg": make("base.ogg", ["-c:a", "libvorbis"], duration=1),
        "opus": make("base.opus", ["-c:a", "libopus"], duration=1),
        "spx": make("base.spx", ["-ar", "16000", "-c:a", "libspeex", "-f", "ogg"], duration=1),
        "wav": make("base.wav", ["-c:a", "pcm_s16le"], duration=1, required=True),
        "wav8": make("base8.wav", ["-ar", "8001", "-c:a", "pcm_u8"], duration=1, required=True),
        "aiff": make("base.aiff", ["-c:a", "pcm_s16be"], duration=1, required=True),
        "aifc": make("base.aifc", ["-c:a", "pcm_f32be", "-f", "aiff"], duration=1),
        "m4a": make("base.m4a", ["-c:a", "aac", "-metadata", "title=Old title"], duration=1),
        "m4a-faststart": make("faststart.m4a", ["-c:a", "aac", "-movflags", "+faststart", "-metadata",
                                                "title=Old title"], duration=1),
        "caf": make("base.caf", ["-c:a", "pcm_s16le"], duration=1),
        "wv": make("base.wv", ["-c:a", "wavpack"], duration=1),
    }


def cases(src):
    """(name, source key, builder of the bytes from the source bytes, expectation)."""
    v24 = id3_tag(4)
    bad_chunk = id3_tag(3, flags=0x10)
    table = [
        # MPEG audio
        ("mp3 plain", "mp3", lambda a: a, "writable"),
        ("mp3 v2.4 tag with padding", "mp3", lambda a: id3_tag(4, padding=4096) + a, "writable"),
        ("mp3 v2.3 tag", "mp3", lambda a: id3_tag(3) + a, "writable"),
        ("mp3 v2.3 tag with the footer flag", "mp3", lambda a: id3_tag(3, flags=0x10) + a, "readonly"),
        ("mp3 v2.4 tag with a real footer", "mp3", lambda a: id3_tag(4, footer=True) + a, "writable"),
        ("mp3 v2.3 unsynchronised tag", "mp3", lambda a: id3_tag(3, flags=0x80) + a, "writable"),
        ("mp3 v2.3 tag with an extended header", "mp3", lambda a: id3_tag(3, extended=True) + a, "writable"),
        ("mp3 v2.2 tag", "mp3", lambda a: id3_tag(2) + a, "writable"),
        ("mp3 tag and ID3v1 tail", "mp3", lambda a: v24 + a + id3v1_tail(), "writable"),
        ("mp3 APE tail", "mp3", lambda a: a + ape_tail(), "writable"),
        ("mp3 two leading tags", "mp3", lambda a: v24 + id3_tag(3, title="Second") + a, "writable"),
        ("mp3 junk holding ID3 before the frames", "mp3",
         lambda a: b"\x00" * 40 + b"ID3" + bytes([4, 0, 0]) + syncsafe(20) + b"\x00" * 60 + a, "readonly"),
        ("mp3 ID3 straight in front of the frames", "mp3", lambda a: b"ID3" + a, "readonly"),
        # ADTS AAC
        ("aac plain", "aac", lambda a: a, "writable"),
        ("aac ID3 straight in front of the frames", "aac", lambda a: b"ID3" + a, "readonly"),
        ("aac v2.3 tag with the footer flag", "aac", lambda a: id3_tag(3, flags=0x10) + a, "readonly"),
        ("aac v2.4 tag with a real footer", "aac", lambda a: id3_tag(4, footer=True) + a, "writable"),
        ("aac v2.4 tag with padding", "aac", lambda a: id3_tag(4, padding=2048) + a, "writable"),
        ("aac v2.3 unsynchronised tag", "aac", lambda a: id3_tag(3, flags=0x80) + a, "writable"),
        ("aac ID3v1 tail", "aac", lambda a: a + id3v1_tail(), "writable"),
        ("aac tag and APE tail", "aac", lambda a: v24 + a + ape_tail(), "writable"),
        # FLAC
        ("flac plain", "flac", lambda a: a, "writable"),
        ("flac without padding", "flac",
         lambda a: ic.flac_build([b for b in ic.flac_blocks(a)[0] if b[0] != 1], ic.flac_blocks(a)[1]), "writable"),
        ("flac behind a v2.4 tag", "flac", lambda a: v24 + a, "writable"),
        ("flac behind a v2.3 tag with the footer flag", "flac", lambda a: id3_tag(3, flags=0x10) + a, "any"),
        # Ogg
        ("ogg vorbis plain", "ogg", lambda a: a, "writable"),
        ("opus plain", "opus", lambda a: a, "writable"),
        ("speex plain", "spx", lambda a: a, "writable"),
        # WAV
        ("wav plain", "wav", lambda a: a, "writable"),
        ("wav junk and unknown odd chunks", "wav",
         lambda a: wav_with(a, before_data=[(b"JUNK", b"\x00" * 28), (b"abcd", b"odd")]), "writable"),
        ("wav id3 chunk", "wav", lambda a: wav_with(a, after_data=[(b"id3 ", v24)]), "writable"),
        ("wav ID3 chunk before the data", "wav", lambda a: wav_with(a, before_data=[(b"ID3 ", v24)]), "writable"),
        ("wav ID3 chunk with the footer flag on v2.3", "wav",
         lambda a: wav_with(a, after_data=[(b"ID3 ", bad_chunk)]), "readonly"),
        ("wav two ID3 chunks", "wav",
         lambda a: wav_with(a, after_data=[(b"ID3 ", v24), (b"id3 ", id3_tag(4, title="Second"))]), "readonly"),
        ("wav bytes after the last chunk", "wav", lambda a: wav_with(a, tail=b"\x01\x02\x03"), "readonly"),
        ("wav odd data chunk ending the file", "wav8", lambda a: a[:-1] if len(a) % 2 == 0 else a, "any"),
        ("wav odd data chunk with a nonzero pad byte", "wav8",
         lambda a: wav_with(a, after_data=[(b"abcd", b"xyz")], pad=b"\x7f"), "any"),
        # AIFF
        ("aiff plain", "aiff", lambda a: a, "writable"),
        ("aiff ID3 chunk", "aiff", lambda a: aiff_with(a, extra=[(b"ID3 ", v24)]), "writable"),
        ("aiff ID3 chunk with the footer flag on v2.3", "aiff",
         lambda a: aiff_with(a, extra=[(b"ID3 ", bad_chunk)]), "readonly"),
        ("aiff unknown odd chunk", "aiff", lambda a: aiff_with(a, extra=[(b"APPL", b"abcde")]), "writable"),
        ("aiff bytes after the last chunk", "aiff", lambda a: aiff_with(a, tail=b"\x01\x02"), "readonly"),
        ("aifc plain", "aifc", lambda a: a, "writable"),
        # MP4
        ("m4a moov after mdat", "m4a", lambda a: a, "writable"),
        ("m4a moov before mdat", "m4a-faststart", lambda a: a, "writable"),
        # Routes by signature and the APE route
        ("caf plain", "caf", lambda a: a, "any"),
        ("wavpack plain", "wv", lambda a: a, "writable"),
        ("wavpack with an ID3v1 tail", "wv", lambda a: a + id3v1_tail(), "writable"),
    ]
    return [(name, key, build, expect) for name, key, build, expect in table if src.get(key)]


def run_case(name, source, build, expect):
    """The checks of one case, as (name, condition, detail) in order; the
    case works in a folder of its own so that cases can run side by side."""
    results = []

    def check_that(label, condition, detail=""):
        results.append((label, condition, detail))

    def check_same(label, actual, expected):
        results.append((label, actual == expected, f"got {actual!r}, expected {expected!r}"))

    folder = os.path.join(ic.WORK, name.replace(" ", "-").replace("/", "-"))
    os.makedirs(folder)
    original = build(read_bytes(source))
    suffix = os.path.splitext(source)[1]
    path = os.path.join(folder, "case" + suffix)
    with open(path, "wb") as out:
        out.write(original)

    status, inspection = harness(path)
    if expect != "any":
        check_same(f"{name}: inspection ok", (status, inspection.get("ok")), (0, True))
        check_same(f"{name}: read only", inspection.get("sourceReadOnly", False), expect == "readonly")
    if expect == "readonly":
        check_same(f"{name}: nothing writable", (inspection.get("writableFields"), inspection.get("artworkWritable")),
                   ([], False))

    # Each edit works on a fresh copy of the case; the decoded audio of the
    # case and of every copy whose edit answered ok is read in one ffmpeg run.
    written = []
    for label, edits in EDITS:
        copy = os.path.join(folder, f"{label}{suffix}")
        with open(copy, "wb") as out:
            out.write(original)
        status, reply = harness(copy, edits, folder)
        after = read_bytes(copy)
        if reply.get("ok") is True:
            written.append((label, copy))
            status, reread = harness(copy)
            check_that(f"{name}, {label}: result inspectable", reread.get("ok") is True, reread.get("error", ""))
            if label == "grow":
                check_same(f"{name}, {label}: title reads back", reread.get("fields", {}).get("title"), NEW_TITLE)
        else:
            check_that(f"{name}, {label}: refused edit left the bytes alone", after == original, reply.get("error"))
        if expect == "writable":
            check_that(f"{name}, {label}: edit ok", reply.get("ok") is True, reply.get("error", ""))
        elif expect == "readonly":
            # A change is refused; an edit that changes nothing is answered
            # with the report and writes nothing.
            if reply.get("ok") is True:
                check_that(f"{name}, {label}: unchanged edit wrote nothing", label != "grow" and after == original)
            else:
                check_same(f"{name}, {label}: refused", reply.get("error"), READ_ONLY_REFUSAL)
            if label == "empty":
                check_same(f"{name}, {label}: empty edit answered", reply.get("ok"), True)

    md5, *edited = audio_md5s([path] + [copy for _, copy in written])
    check_that(f"{name}: source decodes", not md5.startswith("error"), md5)
    for (label, _), digest in zip(written, edited):
        check_same(f"{name}, {label}: decoded audio kept", digest, md5)
    return results


def run():
    src = sources()
    # Each case spends its time in child processes (the harness, ffmpeg).
    with ThreadPoolExecutor(max_workers=4) as pool:
        runs = [pool.submit(run_case, name, src[key], build, expect) for name, key, build, expect in cases(src)]
        for done in runs:
            for label, condition, detail in done.result():
                check(label, condition, detail)


def main():
    return ic.main(__doc__, "audio-preservation-", run, require_passes=True)


if __name__ == "__main__":
    sys.exit(main())
