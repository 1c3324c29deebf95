#!/usr/bin/python3
"""Interoperability of the ASF/WMA module.

ffmpeg makes WMA files (lavfi sine, wmav2, tagged with -metadata). The media
adapter, driven through the test harness over copies of them, writes a grown
title, two artists, a custom attribute, a new PNG picture and a cleared field;
mutagen, ffprobe and exiftool must read the new values, the decoded audio must
stay identical (`ffmpeg -f md5`), the Data Object and everything after it must
be the same bytes, only moved, and the File Properties file size must be the
new length. The other way round, mutagen tags a file (several values per name,
a DWORD "WM/TrackNumber", a "WM/Picture"): the engine must report what mutagen
shows, and since mutagen grows the header without updating the declared file
size, the file is read-only with the declared-size warning and keeps every
byte when an edit is refused.

Usage: asf_interop.py PATH/TO/media_harness
Prints "N passed, N failed"; the exit status is 0 only when nothing failed.
"""

import base64
import json
import os
import shutil
import struct
import subprocess
import sys

import mutagen.asf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as ic  # noqa: E402
from interop_common import check, check_equal, png_bytes, audio_md5, harness, read_bytes  # noqa: E402

HEADER_GUID = bytes.fromhex("3026B2758E66CF11A6D900AA0062CE6C")
PROPERTIES_GUID = bytes.fromhex("A1DCAB8C47A9CF118EE400C00C205365")
SIZE_WARNING = "ASF declared file size differs from its physical size; read only"

LONG_TITLE = "Tïtle ✓ grown " + "x" * 600


def header_size(data):
    return struct.unpack_from("<Q", data, 16)[0]


def declared_size(data):
    """The File Size of the first top-level File Properties Object."""
    at, end = 30, header_size(data)
    while at + 24 <= end:
        size = struct.unpack_from("<Q", data, at + 16)[0]
        if data[at:at + 16] == PROPERTIES_GUID:
            return struct.unpack_from("<Q", data, at + 24 + 16)[0]
        at += max(size, 24)
    return None


def picture_value(picture, mime="image/png", kind=3, description=""):
    return (bytes([kind]) + struct.pack("<I", len(picture)) + (mime + "\0").encode("utf-16-le")
            + (description + "\0").encode("utf-16-le") + picture)


def picture_data(value):
    """The picture bytes of a WM/Picture value."""
    at = 5
    for _ in range(2):
        while value[at:at + 2] != b"\0\0":
            at += 2
        at += 2
    return value[at:]


def mutagen_texts(path):
    tags = mutagen.asf.ASF(path).tags
    return {key: [str(v) for v in values] for key, values in tags.items() if key != "WM/Picture"}, tags


def exiftool(path):
    result = subprocess.run(["exiftool", "-j", path], capture_output=True, text=True)
    if result.returncode != 0:
        return {"error": result.stderr.strip()}
    return json.loads(result.stdout)[0]


def check_engine_write(source):
    name = "ffmpeg WMA"
    path = os.path.join(ic.WORK, "edited.wma")
    shutil.copyfile(source, path)
    original = read_bytes(path)
    md5_before = audio_md5(path)
    check(f"{name}: source decodes", not md5_before.startswith("error"), md5_before)

    status, before = harness(path)
    check_equal(f"{name}: inspection", (status, before.get("ok"), before.get("format")), (0, True, "Asf"))
    # ffmpeg stores title and author in the Content Description and again as descriptors.
    check_equal(f"{name}: both titles", before.get("multiple", {}).get("title"), ["Old Title", "Old Title"])
    check(f"{name}: multiple-values warning",
          "title: multiple values; use Values to retain every entry" in before.get("warnings", []))
    check_equal(f"{name}: writable", before.get("sourceReadOnly"), False)

    picture = png_bytes(3, 2)
    edits = {
        "title": LONG_TITLE,
        "album": "",
        "comment": "A comment",
        "__values": {"artist": ["First Artist", "Second Artist"], "genre": ["Jazz", "Pop"]},
        "__custom": {"Mood": ["calm", "warm"]},
        "__artwork": [{"mime": "image/png", "type": 3, "description": "front",
                       "data": base64.b64encode(picture).decode("ascii")}],
    }
    status, reply = harness(path, edits)
    check_equal(f"{name}: edit", (status, reply.get("ok"), reply.get("error")), (0, True, None))
    if status != 0:
        return
    check_equal(f"{name}: report title", reply["fields"].get("title"), LONG_TITLE)
    check_equal(f"{name}: report artists", reply["multiple"].get("artist"), ["First Artist", "Second Artist"])
    check_equal(f"{name}: report album cleared", reply["fields"].get("album"), "")
    check_equal(f"{name}: report picture", [base64.b64decode(a["data"]) for a in reply.get("artwork", [])],
                [picture])
    status, reread = harness(path)
    check_equal(f"{name}: re-read equals the answer", reread, reply)

    data = read_bytes(path)
    old, new = header_size(original), header_size(data)
    check(f"{name}: header grew", new > old, f"{old} -> {new}")
    check(f"{name}: Data Object and the rest moved unchanged", data[new:] == original[old:])
    check_equal(f"{name}: File Properties file size", declared_size(data), len(data))
    check_equal(f"{name}: audio md5", audio_md5(path), md5_before)

    texts, tags = mutagen_texts(path)
    check_equal(f"{name}: mutagen Title", texts.get("Title"), [LONG_TITLE])
    check_equal(f"{name}: mutagen Author", texts.get("Author"), ["First Artist", "Second Artist"])
    check_equal(f"{name}: mutagen WM/Genre", texts.get("WM/Genre"), ["Jazz", "Pop"])
    check_equal(f"{name}: mutagen Description", texts.get("Description"), ["A comment"])
    check_equal(f"{name}: mutagen Mood", texts.get("Mood"), ["calm", "warm"])
    check_equal(f"{name}: mutagen album cleared", texts.get("WM/AlbumTitle"), None)
    check_equal(f"{name}: mutagen lower-case title gone", texts.get("title"), None)
    pictures = [picture_data(bytes(v.value)) for v in tags.get("WM/Picture", [])]
    check_equal(f"{name}: mutagen WM/Picture", pictures, [picture])

    probe = ic.ffprobe_tags(path)
    check_equal(f"{name}: ffprobe title", probe.get("title"), LONG_TITLE)
    check_equal(f"{name}: ffprobe artist", probe.get("artist"), "First Artist")
    check_equal(f"{name}: ffprobe comment", probe.get("comment"), "A comment")
    check_equal(f"{name}: ffprobe mood", probe.get("mood"), "calm")
    check_equal(f"{name}: ffprobe album cleared", probe.get("album"), None)

    exif = exiftool(path)
    check_equal(f"{name}: exiftool Title", exif.get("Title"), LONG_TITLE)
    check_equal(f"{name}: exiftool Author", exif.get("Author"), "First Artist")
    check_equal(f"{name}: exiftool Description", exif.get("Description"), "A comment")
    check_equal(f"{name}: exiftool FileLength", exif.get("FileLength"), len(data))
    check_equal(f"{name}: exiftool AlbumTitle cleared", exif.get("AlbumTitle"), None)
    check_equal(f"{name}: exiftool picture type", exif.get("PictureType"), "Front Cover")
    check_equal(f"{name}: exiftool picture MIME", exif.get("PictureMIMEType"), "image/png")

    # Shrinking back: a short title; everything after the header moves back.
    status, shrunk = harness(path, {"title": "Short", "__artwork": []})
    check_equal(f"{name}: shrinking edit", (status, shrunk.get("ok")), (0, True))
    data = read_bytes(path)
    check(f"{name}: rest unchanged after shrinking", data[header_size(data):] == original[old:])
    check_equal(f"{name}: mutagen title after shrinking", mutagen_texts(path)[0].get("Title"), ["Short"])
    check_equal(f"{name}: ffprobe title after shrinking", ic.ffprobe_tags(path).get("title"), "Short")
    check_equal(f"{name}: audio md5 after shrinking", audio_md5(path), md5_before)

    # Edits equal to the report write nothing.
    kept = read_bytes(path)
    status, same = harness(path, {"title": "Short", "__custom": {"Mood": ["calm", "warm"]}})
    check_equal(f"{name}: unchanged edit", (status, same.get("ok")), (0, True))
    check(f"{name}: unchanged edit wrote nothing", read_bytes(path) == kept)


def check_mutagen_tagged(source):
    name = "mutagen-tagged WMA"
    path = os.path.join(ic.WORK, "mutagen.wma")
    shutil.copyfile(source, path)
    picture = png_bytes(2, 2)
    tagged = mutagen.asf.ASF(path)
    tagged["Title"] = ["Mutagen Title"]
    tagged["Author"] = ["One", "Two"]
    tagged["WM/Genre"] = ["Rock", "Blues"]
    tagged["WM/TrackNumber"] = [mutagen.asf.ASFDWordAttribute(7)]
    tagged["WM/Picture"] = [mutagen.asf.ASFByteArrayAttribute(picture_value(picture))]
    tagged["Mood"] = ["quiet", "slow"]
    tagged.save()
    data = read_bytes(path)
    check(f"{name}: mutagen left the declared size stale", declared_size(data) != len(data))

    texts, _ = mutagen_texts(path)
    status, reply = harness(path)
    check_equal(f"{name}: inspection", (status, reply.get("ok")), (0, True))
    multiple = reply.get("multiple", {})
    # mutagen keys names by case and lists them in its own order; the engine
    # compares names ignoring case (ffmpeg's "title" joins "Title") and lists
    # them in storage order, the Content Description first.
    for field, attribute in (("title", "Title"), ("artist", "Author"), ("genre", "WM/Genre"),
                             ("track", "WM/TrackNumber")):
        shown = [v for key, values in texts.items() if key.lower() == attribute.lower() for v in values]
        check_equal(f"{name}: {field} as mutagen shows it", sorted(multiple.get(field, [])), sorted(shown))
    check_equal(f"{name}: Content Description title first", reply.get("fields", {}).get("title"), "Mutagen Title")
    check_equal(f"{name}: track text", reply.get("fields", {}).get("track"), "7")
    custom = {entry["key"]: entry["values"] for entry in reply.get("custom", [])}
    check_equal(f"{name}: custom Mood", custom.get("Mood"), texts.get("Mood"))
    check_equal(f"{name}: picture", [base64.b64decode(a["data"]) for a in reply.get("artwork", [])], [picture])
    check_equal(f"{name}: read-only", reply.get("sourceReadOnly"), True)
    check_equal(f"{name}: first warning", reply.get("warnings", [None])[0], SIZE_WARNING)
    check_equal(f"{name}: nothing writable", (reply.get("writableFields"), reply.get("customWritable"),
                                              reply.get("artworkWritable")), ([], False, False))

    status, refused = harness(path, {"title": "Changed"})
    check_equal(f"{name}: changed field refused", (status, refused.get("error")),
                (1, "Protected/unmodeled ASF is read only"))
    status, refused = harness(path, {"__custom": {"Mood": ["loud"]}})
    check_equal(f"{name}: changed custom refused", (status, refused.get("error")), (1, "ASF is read only"))
    status, same = harness(path, {"title": "Mutagen Title", "__artwork": reply.get("artwork")})
    check_equal(f"{name}: equal edit passes", (status, same.get("ok")), (0, True))
    check(f"{name}: every byte kept", read_bytes(path) == data)


def run():
    source = ic.ffmpeg_make("tone.wma", ["-c:a", "wmav2", "-metadata", "title=Old Title", "-metadata",
                                         "artist=Old Artist", "-metadata", "album=Old Album", "-metadata", "track=2"])
    check("ffmpeg makes a WMA", source is not None)
    if source is None:
        return
    check_engine_write(source)
    check_mutagen_tagged(source)


def main():
    return ic.main(__doc__, "asf-interop-", run, require_passes=True)


if __name__ == "__main__":
    sys.exit(main())
