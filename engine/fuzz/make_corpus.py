#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into engine/fuzz/corpus/.

    engine/fuzz/make_corpus.py BUILD_DIR

Tags and requests are built here byte by byte; the records of the chapter
and lyrics requests and the GCF texts come from the engine itself (through
BUILD_DIR/lib/libfernlock.so), and the audio seeds are a few milliseconds of
ffmpeg's lavfi sources. Every corpus folder is replaced as a whole.
"""
import ctypes
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "interop"))
import dsd_files as dsd  # noqa: E402
from tak_files import ape_items, ape_tag, tak_block  # noqa: E402
CORPUS = os.path.join(HERE, "corpus")
SEPARATOR = b"\n#|#\n"
MAX_SEED_BYTES = 16384

# ---------------------------------------------------------------------------
# The engine through its C header

REPLY = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p)
SINK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p)


class Engine:
    def __init__(self, build_dir):
        self.lib = ctypes.CDLL(os.path.join(build_dir, "lib", "libfernlock.so"))

    def transcode(self, value, fmt):
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()
        out = []
        sink = SINK(lambda data, length, _: out.append(ctypes.string_at(data, length)))
        self.lib.fernlock_structured_transcode.restype = ctypes.c_bool
        if not self.lib.fernlock_structured_transcode(text, ctypes.c_uint64(len(text)), ctypes.c_uint32(fmt), sink, None):
            raise RuntimeError("transcode refused %r" % value)
        return out[0]

    def inspect(self, tag):
        out = []
        reply = REPLY(lambda text, length, *_: out.append(ctypes.string_at(text, length)))
        self.lib.fernlock_rich_metadata(tag, ctypes.c_uint64(len(tag)), None, ctypes.c_uint64(0), reply, None)
        value = json.loads(out[0])
        if not value["ok"]:
            raise RuntimeError("inspection refused: %s" % value["error"])
        return value


def gcf(engine, value):
    return engine.transcode(value, 1)


# ---------------------------------------------------------------------------
# ID3v2 builders


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def frame(version, fid, payload, flags=b"\0\0"):
    if version == 2:
        return fid.encode() + struct.pack(">I", len(payload))[1:] + payload
    size = syncsafe(len(payload)) if version == 4 else struct.pack(">I", len(payload))
    return fid.encode() + size + flags + payload


def tag(version, frames, flags=0, padding=0, footer=False):
    body = b"".join(frames) + b"\0" * padding
    header = b"ID3" + bytes([version, 0, flags | (0x10 if footer else 0)]) + syncsafe(len(body))
    return header + body + ((b"3DI" + header[3:]) if footer else b"")


def text(version, fid, value, encoding=None):
    if encoding is None:
        encoding = 3 if version == 4 else 1
    if encoding == 1:
        encoded = b"\xff\xfe" + value.encode("utf-16-le")
    elif encoding == 3:
        encoded = value.encode()
    else:
        encoded = value.encode("latin-1")
    return frame(version, fid, bytes([encoding]) + encoded)


def txxx(version, description, value):
    return frame(version, "TXXX", b"\3" + description.encode() + b"\0" + value.encode())


def comm(version, value, description=b""):
    return frame(version, "COMM", b"\0eng" + description + b"\0" + value.encode("latin-1"))


def uslt(version, value):
    return frame(version, "USLT", b"\0eng\0" + value.encode("latin-1"))


def sylt(version, cues):
    body = b"\0eng\x02\x01\0"
    for words, ms in cues:
        body += words.encode("latin-1") + b"\0" + struct.pack(">I", ms)
    return frame(version, "SYLT", body)


PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082")


def apic(version, picture_type=3):
    return frame(version, "APIC", b"\0image/png\0" + bytes([picture_type]) + b"\0" + PNG)


def chap(version, element, start, end, title=None):
    body = element.encode() + b"\0" + struct.pack(">IIII", start, end, 0xFFFFFFFF, 0xFFFFFFFF)
    if title is not None:
        body += text(version, "TIT2", title, 0)
    return frame(version, "CHAP", body)


def ctoc(version, element, children, title=None):
    body = element.encode() + b"\0" + bytes([0x03, len(children)])
    body += b"".join(child.encode() + b"\0" for child in children)
    if title is not None:
        body += text(version, "TIT2", title, 0)
    return frame(version, "CTOC", body)


def rich_tag(version):
    return tag(version, [
        text(version, "TIT2", "Title"),
        text(version, "TPE1", "Artist\0Second" if version == 4 else "Artist"),
        text(version, "TALB", "Album"),
        text(version, "TRCK", "3/12"),
        text(version, "TCON", "(17)Rock" if version == 3 else "Rock"),
        comm(version, "A comment"),
        txxx(version, "MOOD", "calm"),
        apic(version),
        uslt(version, "Plain words"),
        sylt(version, [("One", 1000), ("Two", 2000)]),
        ctoc(version, "toc", ["c1", "c2"], "Contents"),
        chap(version, "c1", 0, 1000, "First"),
        chap(version, "c2", 1000, 2000),
    ], padding=16)


def v22_tag():
    return tag(2, [
        frame(2, "TT2", b"\0Old title"),
        frame(2, "TP1", b"\1\xff\xfeA\0r\0t\0"),
        frame(2, "COM", b"\0engd\0Comment"),
        frame(2, "PIC", b"\0PNG\3\0" + PNG),
        frame(2, "TXX", b"\0KEY\0value"),
    ], padding=8)


def flagged_v23_tag():
    # Unsynchronised body with an extended header and a frame with flags.
    ext = struct.pack(">I", 6) + b"\0\0" + struct.pack(">I", 0)
    body = ext + frame(3, "TIT2", b"\0Caf\xe9\xff\xe0") + frame(3, "TPE1", b"\0Band", b"\x00\x20")
    unsync = bytearray()
    for i, b in enumerate(body):
        unsync.append(b)
        if b == 0xFF and (i + 1 == len(body) or body[i + 1] == 0 or body[i + 1] >= 0xE0):
            unsync.append(0)
    return b"ID3\3\0\xc0" + syncsafe(len(unsync)) + bytes(unsync)


def id3v1(title="Title", artist="Artist", album="Album", year="1999", comment="Comment", track=7, genre=17):
    def field(value, n):
        return value.encode("latin-1")[:n].ljust(n, b"\0")
    body = b"TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4)
    body += field(comment, 28) + (b"\0" + bytes([track]) if track else b"\0\0") + bytes([genre])
    return body


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


def join(*parts):
    return SEPARATOR.join(parts)


# ---------------------------------------------------------------------------
# Audio


def ffmpeg(args, suffix):
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "out" + suffix)
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=8000:duration=0.05", "-ac", "1",
                        "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact"] + args + [path],
                       check=True)
        with open(path, "rb") as f:
            return f.read()


def audio_files():
    return {
        "mp3": ffmpeg(["-c:a", "libmp3lame", "-b:a", "8k", "-id3v2_version", "0", "-write_xing", "0"], ".mp3"),
        "aac": ffmpeg(["-c:a", "aac", "-b:a", "8k", "-f", "adts"], ".aac"),
        "flac": ffmpeg(["-c:a", "flac"], ".flac"),
        "ogg": ffmpeg(["-c:a", "libvorbis", "-ar", "8000"], ".ogg"),
        "opus": ffmpeg(["-c:a", "libopus", "-b:a", "6k", "-ar", "8000"], ".opus"),
        "wav": ffmpeg(["-c:a", "pcm_u8", "-ar", "4000"], ".wav"),
        "aiff": ffmpeg(["-c:a", "pcm_s8", "-ar", "4000", "-f", "aiff"], ".aiff"),
        "m4a": ffmpeg(["-c:a", "aac", "-b:a", "8k", "-f", "mp4"], ".m4a"),
        "wma": ffmpeg(["-c:a", "wmav2", "-b:a", "24k", "-metadata", "title=T"], ".wma"),
    }


def caf_chunk(kind, body, size=None):
    return kind + struct.pack(">q", len(body) if size is None else size) + body


def caf_file(*chunks, flags=0):
    desc = struct.pack(">d4sIIIII", 8000.0, b"lpcm", 0, 2, 1, 1, 16)
    return b"caff" + struct.pack(">HH", 1, flags) + caf_chunk(b"desc", desc) + b"".join(chunks)


def caf_info(*pairs, trailing=b""):
    body = struct.pack(">I", len(pairs))
    for key, value in pairs:
        body += key + b"\0" + value + b"\0"
    return caf_chunk(b"info", body + trailing)


def caf_seeds():
    data = caf_chunk(b"data", b"\0\0\0\0" + bytes(range(64)))
    tagged = ffmpeg(["-c:a", "pcm_s16le", "-metadata", "title=Tone", "-f", "caf"], ".caf")
    alac = ffmpeg(["-c:a", "alac", "-f", "caf"], ".caf")
    info = caf_info((b"title", b"T"), (b"date", b"2020"), (b"artist", b"A,B"), (b"Mood", b"x"),
                    (b".private", b"p"), trailing=b"\0\0")
    return {
        "smallest": b"\0\0" + caf_file(caf_chunk(b"data", b"\0\0\0\0")),
        "info_read": b"\0\0" + caf_file(info, data),
        "info_fixed": b"\1\0" + caf_file(info, data),
        "info_custom": b"\1\4" + caf_file(info, data),
        "info_input": join(b"\2\0" + caf_file(info, data),
                           dumps({"year": "2021", "__values": {"title": []}, "__custom": {"Gone": []}})),
        "open_ended_data": b"\1\0" + caf_file(info, caf_chunk(b"data", b"\0" * 20, size=-1)),
        "midi_flags_two_info": b"\1\2" + caf_file(caf_chunk(b"midi", b"MThd"), info, data, caf_info((b"a", b"b")),
                                                  flags=1),
        "ffmpeg_pcm": b"\1\0" + tagged,
        "ffmpeg_alac": b"\1\3" + alac,
    }


def media_seed(mode, file_bytes, edits=None, knobs=b"\0\0\0"):
    seed = bytes([mode]) + knobs + file_bytes
    return seed if edits is None else join(seed, edits)


# ---------------------------------------------------------------------------
# APEv2 tags and TAK streams


def tak_stream(blocks=b"", audio=64):
    return b"tBaK" + tak_block(1, bytes(range(10))) + blocks + b"\0\0\0\0" + bytes(i * 7 % 256 for i in range(audio))


# A TAK stream without a last-frame block with "TAG" where an appended
# 90-byte tag puts the last 128 bytes (and a stray footer before it), the
# same with the stray footer zeroed, and Monkey's Audio behind an ID3v2 tag
# whose trailing footer claims a tag reaching back into that tag's padding.
TAK_TAIL_LOOKALIKE = bytes.fromhex(
    "7442614b010d0000000102030405060708098f48a6000000004150455441474558d00700007a0000000400000000000080"
    "000000000000000054414700000000000000071100000000000000000061706553697a6500000000000000000711")
TAK_TAIL_LOOKALIKE_ZEROED = TAK_TAIL_LOOKALIKE[:25] + bytes(32) + TAK_TAIL_LOOKALIKE[57:]
APE_FOOTER_BEFORE_AUDIO = bytes.fromhex(
    "4944330400000000004000000000000000000000000000000000000000003d010000020000005878000000000000000000"
    "000000000000000000000000000000000000000000000000004d414320960f000034000000180000000400000000000000"
    "c800000000000000000000000000000000000000000000000000000000000000d0070000002001000a0000000010000010"
    "000100401f00005000000000070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc03"
    "0a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a"
    "61686f767d848b9299a0a7aeb5bcc3cad1d8dfe6edf4fb020910171e252c333a41484f565d646b727980878e959ca3aab1"
    "b8bfc6cdd4dbe2e9f0f7fe050c131a21282f363d444b525960676e757c838a91989fa6adb4bbc2c9d0d7dee5ecf3fa0108"
    "0f161d242b323940474e555c636a714150455441474558d00700006801000001000000000000000000000000000000")


def mac_stream(audio=200):
    """Monkey's Audio 3.99: descriptor, header and a few bytes of frames."""
    descriptor = b"MAC " + struct.pack("<HH", 3990, 0) + struct.pack("<IIIIIII", 52, 24, 4, 0, audio, 0, 0) + bytes(16)
    header = struct.pack("<HHIIIHHI", 2000, 0, 73728, 0, 1, 16, 1, 8000)
    return descriptor + header + struct.pack("<I", 0) + bytes(i * 7 % 256 for i in range(audio))


def mpc_stream(audio=200):
    """Musepack SV8: the magic, a stream header packet and a few bytes."""
    return b"MPCK" + b"SH" + bytes([14]) + bytes(11) + b"AP" + bytes([audio + 3]) + bytes(i * 5 % 256 for i in range(audio))


def wavpack_stream(audio=200):
    """One WavPack block: the 32-byte header and a few bytes."""
    return b"wvpk" + struct.pack("<IHBBIIII", audio + 24, 0x410, 0, 0, 0, 0, 0, 0) + bytes(i * 3 % 256 for i in range(audio))


def ape_seeds():
    items = [(b"Title", b"T", 0), (b"ARTIST", b"A\0B", 0), (b"Cover Art (Front)", b"d\0\x89PNG\r\n\x1a\n", 3),
             (b"Link", b"http://x", 4)]
    repeated = [(b"Artist", b"a", 0), (b"artist", b"b", 1)]
    last_frame = tak_block(7, struct.pack("<Q", 10)[:5] + struct.pack("<I", 54)[:3])
    return {
        "items": b"\0\0" + struct.pack("<I", len(items)) + ape_items(items),
        "items_repeated_refused": b"\0\1" + struct.pack("<I", 2) + ape_items(repeated),
        "items_read_only": b"\0\2" + struct.pack("<I", 2) + ape_items(repeated),
        "tak_tag_tail": b"\1\0" + tak_stream() + ape_tag(items) + id3v1(),
        "tak_last_frame": b"\1\0" + tak_stream(last_frame) + ape_tag(items, 0xC0000001),
        "tak_empty_tag": b"\1\0" + tak_stream() + ape_tag([], 1),
        "tak_bare": b"\1\0" + tak_stream(),
        "ape_tag_tail": b"\2\0" + b"MAC " + bytes(40) + ape_tag(items + repeated) + id3v1(),
        "wavpack_headerless": b"\2\0" + b"wvpk" + bytes(40) + ape_tag(items, 0),
        "mpc_lying_count": b"\2\0" + b"MPCK" + bytes(40) + ape_tag(items, count=9),
        "tak_tail_lookalike": b"\1\0" + TAK_TAIL_LOOKALIKE,
        "tak_tail_lookalike_zeroed": b"\1\0" + TAK_TAIL_LOOKALIKE_ZEROED,
        "ape_footer_before_audio": b"\2\0" + APE_FOOTER_BEFORE_AUDIO,
        "mac_untagged_title": b"\2\0" + tag(4, [], padding=16) + mac_stream(),
        "mpc_tag_custom": b"\2\4" + mpc_stream() + ape_tag(items),
        "wavpack_tag_tail_artist": b"\2\2" + wavpack_stream() + ape_tag(repeated) + id3v1(),
    }


# ---------------------------------------------------------------------------
# Corpora


# ---------------------------------------------------------------------------
# ASF


def asf_object(guid_hex, payload):
    return bytes.fromhex(guid_hex) + struct.pack("<Q", len(payload) + 24) + payload


ASF_HEADER = "3026B2758E66CF11A6D900AA0062CE6C"
ASF_DATA = "3626B2758E66CF11A6D900AA0062CE6C"
ASF_PROPERTIES = "A1DCAB8C47A9CF118EE400C00C205365"
ASF_DESCRIPTION = "3326B2758E66CF11A6D900AA0062CE6C"
ASF_EXTENDED = "40A4D0D207E3D21197F000A0C95EA850"
ASF_EXTENSION = "B503BF5F2EA9CF118EE300C00C205365"
ASF_RESERVED_1 = "11D2D3ABBAA9CF118EE600C00C205365"
ASF_LIBRARY = "941C23449894D149A1411D134E457054"
ASF_SIGNATURE = "FCB3112223BDD211B4B700A0C955FC6E"


def utf16z(text):
    return (text + "\0").encode("utf-16-le")


def asf_file(children, flags=2, audio=b"\x01" * 40, after=b""):
    """A whole ASF file whose File Properties and Data Object agree."""
    body = b"".join(children)
    header_size = 30 + 104 + len(body)
    total = header_size + 50 + len(audio) + len(after)
    file_id = bytes(range(16))
    properties = asf_object(ASF_PROPERTIES, file_id + struct.pack("<QQQ", total, 0, 2) + bytes(24)
                            + struct.pack("<IIII", flags, 0, 0, 0))
    header = (bytes.fromhex(ASF_HEADER) + struct.pack("<QI", header_size, len(children) + 1) + b"\x01\x02"
              + properties + body)
    data = bytes.fromhex(ASF_DATA) + struct.pack("<Q", 50 + len(audio)) + file_id + struct.pack("<QH", 2, 0x0101)
    return header + data + audio + after


def asf_seeds(wma):
    description = asf_object(ASF_DESCRIPTION, struct.pack("<5H", 6, 4, 0, 0, 2) + utf16z("Ti") + utf16z("A")
                             + utf16z(""))
    descriptor = lambda name, kind, value: (struct.pack("<H", len(utf16z(name))) + utf16z(name)
                                            + struct.pack("<HH", kind, len(value)) + value)
    record = lambda name, kind, value, stream=0: (struct.pack("<HHHHI", 0, stream, len(utf16z(name)), kind,
                                                              len(value)) + utf16z(name) + value)
    extended = asf_object(ASF_EXTENDED, struct.pack("<H", 3) + descriptor("Title", 0, utf16z("B"))
                          + descriptor("WM/TrackNumber", 3, struct.pack("<I", 7))
                          + descriptor("IsVBR", 2, struct.pack("<I", 1)))
    picture = b"\x03" + struct.pack("<I", 4) + utf16z("image/png") + utf16z("") + b"\x89PNG"
    library = asf_object(ASF_LIBRARY, struct.pack("<H", 3) + record("Author", 0, utf16z("Second"))
                         + record("WM/Picture", 1, picture) + record("Mood", 0, utf16z("m"), stream=1))
    extension_body = library + asf_object("00" * 16, b"")
    extension = asf_object(ASF_EXTENSION, bytes.fromhex(ASF_RESERVED_1) + struct.pack("<HI", 6, len(extension_body))
                           + extension_body)
    inner = asf_object(ASF_EXTENSION, bytes.fromhex(ASF_RESERVED_1) + struct.pack("<HI", 6, 0))
    return {
        "wma_ffmpeg": wma,
        "every_object": asf_file([description, extended, extension]),
        "bare": asf_file([]),
        "broadcast_signed": asf_file([description], flags=3, after=asf_object(ASF_SIGNATURE, b"\0" * 8)),
        "nested_extension": asf_file([asf_object(ASF_EXTENSION, bytes.fromhex(ASF_RESERVED_1)
                                                 + struct.pack("<HI", 6, len(inner)) + inner)]),
    }


def corpora(engine):
    out = {}
    v4 = rich_tag(4)
    v3 = rich_tag(3)
    plain_v4 = tag(4, [text(4, "TIT2", "Title"), apic(4)], padding=32)
    inspected = engine.inspect(v4)
    chapters = inspected["chapters"]
    lyrics = inspected["lyrics"]

    table = {"rows": [{"id": i, "name": "n%d" % i, "on": i % 2 == 0} for i in range(6)], "title": "T"}
    nested = {"a": {"b": {"c": [1, -2, 3.5, None, True, "x\u00e9\u0001"]}}, "same": ["k", "k", "k", "k"]}
    out["structured_transcode"] = {
        "json_object": b"\0" + dumps(nested),
        "gcf_table": b"\1" + dumps(table),
        "auto_table": b"\2" + dumps(table),
        "gcf_input": b"\0" + gcf(engine, table),
        "gcf_nested": b"\1" + gcf(engine, nested),
        "scalars": b"\2" + b' [18446744073709551615,-9223372036854775808,1e300,"\\ud83d\\ude00",{}]',
        "wide_integer": b"\0" + b'{"a":[1,123456789012345678901234567890]}',
        "refused_code": b"\3" + b'{"a":1}',
    }

    out["rich_metadata"] = {
        "inspect_v4": v4,
        "inspect_v3": v3,
        "fields_v4": join(v4, dumps({"title": "New", "year": "2001", "track": "4/10", "__values": {"artist": ["A", "B"]},
                                     "__custom": {"MOOD": ["x", "y"]}})),
        "fields_v3": join(v3, dumps({"title": "", "genre": "Jazz", "comment": "c", "__custom": {"MOOD": ["z"]}})),
        "artwork": join(v4, dumps({"__artwork": [inspected["artwork"][0],
                                                 {"type": 4, "mime": "image/png", "description": "back",
                                                  "data": inspected["artwork"][0].get("data", "")}]})),
        "chapters_lyrics": join(v4, dumps({"__chapters": chapters, "__lyrics": lyrics})),
        "no_tag_gcf": join(b"not a tag", gcf(engine, {"title": "T", "artist": "A"})),
    }

    legacy_plans = [{"version": 4}, {"version": 3, "normalize": True, "archiveSource": True},
                    {"version": 4, "encoding": "utf16", "page": 1}]
    out["legacy_review"] = {
        "review_v22": v22_tag(),
        "plan_v22": join(v22_tag(), dumps(legacy_plans[0])),
        "archive_v22": join(v22_tag(), dumps(legacy_plans[1])),
        "plan_flagged_v23": join(flagged_v23_tag(), dumps(legacy_plans[2])),
        "footer_v24": join(tag(4, [text(4, "TIT2", "x")], footer=True), dumps(legacy_plans[0])),
    }

    out["compatibility_plan"] = {
        "to_v3": join(v4, dumps({"__id3": {"version": 3, "resolutions": {"10": "archive", "11": "drop", "12": "drop"}}})),
        "to_v4_utf8": join(v3, dumps({"title": "New", "__id3": {"version": 4, "encoding": "utf8"}})),
        "to_v3_latin1": join(plain_v4, dumps({"__id3": {"version": 3, "encoding": "latin1", "page": 0}})),
        "chapters_moved": join(v4, dumps({"title": "A much longer title than before",
                                          "__chapters": chapters, "__id3": {"version": 4}})),
        "gcf_plan": join(v3, gcf(engine, {"__id3": {"version": 4, "encoding": "utf16"}})),
    }

    out["id3v1"] = {
        "review_v11": id3v1(),
        "review_v10": id3v1(track=0, comment="A thirty character comment!!"),
        "preserve": join(id3v1(), dumps({"action": "preserve"})),
        "remove": join(id3v1(), dumps({"action": "remove"})),
        "sync": join(b"no tail", dumps({"action": "sync", "fields": {"title": "T", "artist": "A", "album": "B", "year": "2001",
                                                                     "track": "3/9", "genre": "Rock",
                                                                     "comment": "Caf\u00e9"}})),
    }

    out["secondary_review"] = {
        "sync_from_draft": join(v4, id3v1(), dumps({"title": "Draft", "__id3v1": {"action": "sync", "overrides": {"artist": "A", "track": "3"}}})),
        "preserve": join(v3, id3v1(), dumps({"__id3v1": {"action": "preserve"}})),
        "create": join(v4, b"", dumps({"artist": "New", "__id3v1": {"action": "sync"}})),
        "remove_gcf": join(v4, id3v1(), gcf(engine, {"__id3v1": {"action": "remove"}})),
    }

    draft = json.loads(json.dumps(lyrics))
    for record in draft:
        if record.get("kind") == "plain" and not record.get("readOnly"):
            record["text"] = "Other words"
    out["lyrics_validate"] = {
        "unchanged": dumps({"version": 4, "source": lyrics, "limited": False, "records": lyrics}),
        "edited": dumps({"version": 4, "source": lyrics, "limited": False, "records": draft}),
        "added": dumps({"version": 3, "source": lyrics, "limited": False, "records": lyrics + [
            {"kind": "plain", "language": "eng", "description": "new", "text": "More"}]}),
        "gcf": gcf(engine, {"version": 4, "source": lyrics, "limited": True, "records": draft}),
    }

    moved = json.loads(json.dumps(chapters))
    for record in moved:
        if record.get("kind") == "chapter":
            record["startTime"] += 5
    out["chapter_validate"] = {
        "unchanged": dumps({"version": 4, "source": chapters, "writable": True, "records": chapters}),
        "moved": dumps({"version": 4, "source": chapters, "writable": True, "records": moved}),
        "new_chapter": dumps({"version": 3, "source": chapters, "writable": True, "records": chapters + [
            {"kind": "chapter", "elementId": "c3", "startTime": 2000, "endTime": 3000, "startOffset": None,
             "endOffset": None, "title": "Third", "titlePresent": True, "extraFrames": ""}]}),
        "gcf": gcf(engine, {"version": 4, "source": chapters, "writable": False, "records": moved}),
    }

    out["chapter_repair"] = {
        "keep_all": dumps({"source": chapters, "remove": [], "rebuildContents": False}),
        "remove_one": dumps({"source": chapters, "remove": [chapters[-1]["sourceIndex"]], "rebuildContents": True}),
        "rebuild": dumps({"source": chapters, "remove": [], "rebuildContents": True}),
        "gcf": gcf(engine, {"source": chapters, "remove": [chapters[0]["sourceIndex"]], "rebuildContents": True}),
    }

    cues = [{"time": 0, "text": "Hi"}, {"time": 61005, "text": "Later"}, {"time": 4294967295, "text": ""}]
    metadata = [{"key": "ar", "value": "Artist"}, {"key": "offset", "value": "+250"}]
    out["lrc"] = {
        "parse": dumps({"action": "parse", "text": "[ar:Artist]\n[offset:-40]\n[00:12.34]Hello\n[00:01]Lead\n"
                                                  "[00:05.5][00:07.25]Twice\n"}),
        "parse_crlf": dumps({"action": "parse", "text": "\ufeff[ti:T]\r\n[01:02.003]x\r\n\r\n[00:00.00]"}),
        "format": dumps({"action": "format", "cues": cues, "metadata": metadata}),
        "format_gcf": gcf(engine, {"action": "format", "cues": cues, "metadata": []}),
    }

    fields = {"artist": "AC/DC", "title": "T: \u00e9?", "album": "Al", "year": "1999", "track": "3/12",
              "karaokeProvider": "sc"}
    out["filename"] = {
        "template": dumps({"template": "%n - %a - %t", "fields": fields, "extension": "mp3"}),
        "provider": dumps({"template": "[%p] %a - %t (%y)", "fields": fields, "extension": "flac"}),
        "smart": dumps({"action": "smart", "name": "01 old_name.MP3", "index": 2, "fields": fields,
                        "rules": {"template": "", "find": "_", "replace": " ", "case": "title", "trimChars": "0",
                                  "numberSide": "prefix", "numberWidth": 3, "cleanSpacing": True}}),
        "smart_regex": dumps({"action": "smart", "name": "Track (Live) [2001].ogg",
                              "rules": {"find": "\\s*[\\[(].*?[\\])]", "replace": "", "regex": True,
                                        "suffix": " x", "insert": "-", "insertAt": 3}}),
        "gcf": gcf(engine, {"template": "%a/%t", "fields": fields}),
    }

    out["id3"] = {
        "v24": v4,
        "v23": v3,
        "v22": v22_tag(),
        "v23_unsync_extended": flagged_v23_tag(),
        "v24_footer": tag(4, [text(4, "TIT2", "x")], footer=True),
        "v24_padding": plain_v4,
    }

    audio = audio_files()
    mp3 = audio["mp3"]
    small_v3 = tag(3, [text(3, "TIT2", "Old"), text(3, "TPE1", "Band")], padding=64)
    ape = b"APETAGEX" + struct.pack("<IIII", 2000, 40, 1, 0x80000000) + b"\0" * 8 + \
        struct.pack("<II", 5, 0) + b"Title\0" + b"Hello" + \
        b"APETAGEX" + struct.pack("<IIII", 2000, 40, 1, 0) + b"\0" * 8
    out["ape"] = ape_seeds()
    out["media_adapter"] = {
        "mp3_read": media_seed(0, small_v3 + mp3 + id3v1()),
        "mp3_edit_input": media_seed(1, small_v3 + mp3, dumps({"title": "New", "__custom": {"X": "y"}})),
        "mp3_footer_fixed": media_seed(2, tag(4, [text(4, "TIT2", "x")], footer=True) + mp3, knobs=b"\2\0\0"),
        "mp3_ape_fixed": media_seed(2, mp3 + ape + id3v1(), knobs=b"\0\0\0"),
        "aac_fixed": media_seed(2, small_v3 + audio["aac"], knobs=b"\4\0\0"),
        "flac_fixed": media_seed(2, audio["flac"], knobs=b"\2\0\0"),
        "ogg_edit_input": media_seed(1, audio["ogg"], dumps({"artist": "A", "__values": {"artist": ["A", "B"]}})),
        "opus_fixed": media_seed(2, audio["opus"], knobs=b"\x0a\0\0"),
        "wav_fixed": media_seed(2, audio["wav"], knobs=b"\2\0\0"),
        "aiff_read": media_seed(0, audio["aiff"]),
        "m4a_fixed": media_seed(2, audio["m4a"], knobs=b"\4\0\0"),
        # "ID3" with a header the engine's probes refuse: no edit may touch
        # the bytes behind it.
        "mp3_v23_footer_flag": media_seed(2, b"ID3\3\0\x10" + syncsafe(14) + frame(3, "TIT2", b"\0Old") + mp3),
        "aac_bare_id3": media_seed(2, b"ID3" + audio["aac"]),
        "mp3_short_transfers": media_seed(3, small_v3 + mp3, knobs=b"\3\x02\0"),
        "flac_failing_read": media_seed(3, audio["flac"], knobs=b"\1\x13\x0c"),
        "m4a_cancelled": media_seed(3, audio["m4a"], knobs=b"\5\x20\x30"),
        "wav_over_reported": media_seed(3, audio["wav"], knobs=b"\1\x37\x06"),
        "caf_fixed": media_seed(2, caf_file(caf_info((b"title", b"T")), caf_chunk(b"data", bytes(36))),
                                knobs=b"\0\0\0"),
        # An encrypted frame the tag library would write back as plain text,
        # an empty title frame the writer leaves out, an untagged stream.
        "mp3_encrypted_frame": media_seed(1, tag(3, [frame(3, "TIT2", b"\x80\0Secret", flags=b"\0\x40"),
                                                     text(3, "TPE1", "Band")], padding=16) + mp3, dumps({})),
        "mp3_empty_title_frame": media_seed(2, tag(4, [text(4, "TIT2", "")], padding=8) + mp3, knobs=b"\2\0\0"),
        "mp3_untagged_clear_title": media_seed(2, mp3, knobs=b"\1\0\0"),
        "mp3_unknown_text_encoding": media_seed(1, tag(3, [frame(3, "TIT2", b"\xfe\xff\xf3\0ld\0"),
                                                           text(3, "TPE1", "Band")], padding=16) + mp3, dumps({})),
        "wma_fixed": media_seed(2, audio["wma"], knobs=b"\0\0\0"),
        "ape_fixed": media_seed(2, mac_stream() + ape_tag([(b"Title", b"T", 0)]) + id3v1(), knobs=b"\2\0\0"),
        "ape_footer_before_audio": media_seed(2, APE_FOOTER_BEFORE_AUDIO),
        "mpc_edit_input": media_seed(1, small_v3 + mpc_stream(), dumps({"title": "New", "__custom": {"X": "y"}})),
        "wavpack_fixed": media_seed(2, wavpack_stream() + ape_tag([(b"Artist", b"A", 0)]), knobs=b"\4\0\0"),
        "tak_fixed": media_seed(2, tak_stream() + ape_tag([(b"Title", b"T", 0)]) + id3v1(), knobs=b"\3\0\0"),
        "tak_tail_lookalike": media_seed(2, TAK_TAIL_LOOKALIKE),
        "tak_tail_lookalike_zeroed": media_seed(2, TAK_TAIL_LOOKALIKE_ZEROED),
        "dsf_fixed": media_seed(2, dsd.dsf(1, samples=512, tag=dsd.id3v24([("TIT2", "Title")])), knobs=b"\0\0\0"),
        "dff_fixed": media_seed(2, dsd.form(dsd.fver() + dsd.prop() + dsd.diin("Native", "Artist") + dsd.dsd_sound(64)),
                                knobs=b"\5\0\0"),
    }

    out["caf"] = caf_seeds()
    out["dsd"] = dsd_corpus()
    out["asf"] = asf_seeds(audio["wma"])
    return out


def dsd_corpus():
    """Control byte (bit 0 edit, bit 1 fixed title, bits 2-3 native policy,
    bits 4-5 title row), a DSF or DFF file, optionally edits."""
    small_tag = dsd.id3v24([("TIT2", "Title"), ("TPE1", "Artist")], padding=8)
    native = dsd.diin("Native Title", "Native Artist")
    small_dsd = dsd.dsd_sound(512)
    return {
        "dsf_read": b"\0" + dsd.dsf(1, samples=4096, tag=small_tag),
        "dsf_no_tag_edit": b"\3" + dsd.dsf(1, samples=4096),
        "dsf_padding_edit": join(b"\1" + dsd.dsf(2, samples=100, tag=small_tag, trailing=b"\0" * 6),
                                 dumps({"title": "New", "__values": {"genre": ["A", "B"]}})),
        "dsf_stale_size": b"\3" + dsd.dsf(1, samples=4096, total_size=7),
        "dff_dsd_sync": b"\x07" + dsd.form(dsd.fver() + dsd.prop() + native + small_dsd + dsd.chunk(b"ID3 ", small_tag)),
        "dff_prop_tag_preserve": b"\x0b" + dsd.form(dsd.fver() + dsd.prop(extra=dsd.chunk(b"ID3 ", small_tag)) + native
                                                  + small_dsd),
        "dff_native_only_remove": b"\x0f" + dsd.form(dsd.fver() + dsd.prop() + native + small_dsd + dsd.comt()),
        "dff_dst_index": join(b"\1" + dsd.dst_file(12, 5, before=native), dumps({"title": "Longer title", "__dff": {
            "native": "sync"}})),
        "dff_dst_no_crc": b"\x13" + dsd.dst_file(5, 4, crc=False),
        "dff_bare_edit": join(b"\1" + dsd.form(dsd.fver() + dsd.prop() + small_dsd), dumps({"composer": "C"})),
    }


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    engine = Engine(sys.argv[1])
    for target, seeds in corpora(engine).items():
        folder = os.path.join(CORPUS, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in seeds.items():
            if len(data) > MAX_SEED_BYTES:
                sys.exit("seed %s/%s has %d bytes, more than %d" % (target, name, len(data), MAX_SEED_BYTES))
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print("%s: %d seeds, %d bytes" % (target, len(seeds), sum(len(d) for d in seeds.values())))


if __name__ == "__main__":
    main()
