#!/usr/bin/python3
"""Interoperability of the MP4 item-list module.

ffmpeg makes M4A files (lavfi sine, AAC) with the movie box before the media
data (+faststart) and after it, copies whose udta is turned into a free box
(no metadata containers at all) and a fragmented one. The
media adapter, driven through the test harness over copies of them, writes
edits that grow and shrink the metadata; ffprobe and mutagen read the copies
back, freeform custom fields included, and the decoded audio must stay
identical (`ffmpeg -f md5`). A fragmented file refuses a write that would move
its fragments and keeps every byte.

Usage: mp4_interop.py PATH/TO/media_harness
Prints "N passed, N failed"; the exit status is 0 only when nothing failed.
"""

import base64
import os
import shutil
import struct
import sys

import mutagen.mp4

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as ic  # noqa: E402
from interop_common import check, check_equal, png_bytes, audio_md5, harness, read_bytes  # noqa: E402


FIXED_OFFSETS = "MP4 fragments or item offsets hold file positions the writer cannot update; original retained"


def ffmpeg_make(name, options):
    return ic.ffmpeg_make(name, ["-c:a", "aac"] + options)


def ffprobe_tags(path):
    # Freeform names keep their case here.
    return ic.ffprobe_tags(path, lower=False)


def mutagen_tags(path):
    try:
        return mutagen.mp4.MP4(path).tags or {}
    except Exception as error:  # the reader's refusal is a failure of the check
        return {"error": str(error)}


def freeform(tags, key):
    return [bytes(v) for v in tags.get(key, [])]


LONG_TITLE = "Tïtle ✓ " + "x" * 3000

GROW = {
    "title": LONG_TITLE,
    "album": "The Album",
    "year": "2021",
    "track": "5/12",
    "disc": "1/2",
    "bpm": "128",
    "genre": "Jazz",
    "comment": "A comment",
    "albumArtist": "Band",
    "composer": "Composer Name",
    "grouping": "Group",
    "copyright": "(c) Someone",
    "conductor": "Karajan",
    "__values": {"artist": ["Äpfel Artist", "Second Artist"]},
    "__custom": {"Energy": ["high", "very"], "----:org.example:Tempo Feel": ["slow"]},
}

# What ffprobe shows for each single-valued field.
PROBE_KEYS = {
    "title": "title",
    "album": "album",
    "year": "date",
    "track": "track",
    "disc": "disc",
    "genre": "genre",
    "comment": "comment",
    "albumArtist": "album_artist",
    "composer": "composer",
    "grouping": "grouping",
    "copyright": "copyright",
}

# The text atom of each field as mutagen shows it.
MUTAGEN_TEXT = {
    "title": "\xa9nam",
    "album": "\xa9alb",
    "year": "\xa9day",
    "genre": "\xa9gen",
    "comment": "\xa9cmt",
    "albumArtist": "aART",
    "composer": "\xa9wrt",
    "grouping": "\xa9grp",
    "copyright": "cprt",
}


def check_grown(name, path, reply, picture):
    for key in PROBE_KEYS:
        check_equal(f"{name}: report {key}", reply["fields"].get(key), GROW[key])
    check_equal(f"{name}: report artists", reply["multiple"].get("artist"), GROW["__values"]["artist"])
    custom = {entry["key"]: entry["values"] for entry in reply.get("custom", [])}
    check_equal(f"{name}: report custom Energy", custom.get("Energy"), ["high", "very"])
    check_equal(f"{name}: report custom Tempo Feel", custom.get("----:org.example:Tempo Feel"), ["slow"])

    probe = ffprobe_tags(path)
    for key, probe_key in PROBE_KEYS.items():
        check_equal(f"{name}: ffprobe {probe_key}", probe.get(probe_key), GROW[key])
    check_equal(f"{name}: ffprobe artist", probe.get("artist"), "Äpfel Artist")
    check_equal(f"{name}: ffprobe freeform Energy", probe.get("Energy"), "high")
    check_equal(f"{name}: ffprobe freeform Tempo Feel", probe.get("Tempo Feel"), "slow")
    check_equal(f"{name}: ffprobe CONDUCTOR", probe.get("CONDUCTOR"), "Karajan")

    tags = mutagen_tags(path)
    for key, atom in MUTAGEN_TEXT.items():
        check_equal(f"{name}: mutagen {atom!r}", tags.get(atom), [GROW[key]])
    check_equal(f"{name}: mutagen artists", tags.get("\xa9ART"), GROW["__values"]["artist"])
    check_equal(f"{name}: mutagen trkn", tags.get("trkn"), [(5, 12)])
    check_equal(f"{name}: mutagen disk", tags.get("disk"), [(1, 2)])
    check_equal(f"{name}: mutagen tmpo", tags.get("tmpo"), [128])
    check_equal(f"{name}: mutagen CONDUCTOR", freeform(tags, "----:com.apple.iTunes:CONDUCTOR"), [b"Karajan"])
    check_equal(f"{name}: mutagen Energy", freeform(tags, "----:com.apple.iTunes:Energy"), [b"high", b"very"])
    check_equal(f"{name}: mutagen Tempo Feel", freeform(tags, "----:org.example:Tempo Feel"), [b"slow"])
    covers = tags.get("covr", [])
    check_equal(f"{name}: mutagen covr", [(bytes(c), c.imageformat) for c in covers],
                [(picture, mutagen.mp4.MP4Cover.FORMAT_PNG)])


def check_file(name, source, title):
    path = os.path.join(ic.WORK, "edited-" + os.path.basename(source))
    shutil.copyfile(source, path)
    md5_before = audio_md5(path)
    check(f"{name}: source decodes", not md5_before.startswith("error"), md5_before)

    status, before = harness(path)
    check_equal(f"{name}: inspection", (status, before.get("ok"), before.get("format")), (0, True, "Mp4"))
    check_equal(f"{name}: ffmpeg's title", before.get("fields", {}).get("title"), title)

    # Growing: long texts, numbers, freeform fields and a picture.
    picture = png_bytes()
    edits = dict(GROW)
    edits["__artwork"] = [{"mime": "image/png", "type": 0, "description": "",
                           "data": base64.b64encode(picture).decode("ascii")}]
    size_before = os.path.getsize(path)
    status, grown = harness(path, edits)
    check_equal(f"{name}: growing edit", (status, grown.get("ok"), grown.get("error")), (0, True, None))
    if status != 0:
        return
    check(f"{name}: file grew", os.path.getsize(path) > size_before)
    check_grown(name, path, grown, picture)
    status, reread = harness(path)
    for key in ("fields", "multiple", "custom", "artwork", "raw"):
        check_equal(f"{name}: re-read {key}", reread.get(key), grown.get(key))
    check_equal(f"{name}: audio md5 after growing", audio_md5(path), md5_before)

    # Shrinking: a short title, a custom field and the picture removed.
    status, shrunk = harness(path, {"title": "Short", "__custom": {"Energy": []}, "__artwork": [], "bpm": ""})
    check_equal(f"{name}: shrinking edit", (status, shrunk.get("ok"), shrunk.get("error")), (0, True, None))
    probe = ffprobe_tags(path)
    check_equal(f"{name}: ffprobe title after shrinking", probe.get("title"), "Short")
    check_equal(f"{name}: ffprobe Energy removed", probe.get("Energy"), None)
    check_equal(f"{name}: ffprobe album kept", probe.get("album"), "The Album")
    tags = mutagen_tags(path)
    check_equal(f"{name}: mutagen title after shrinking", tags.get("\xa9nam"), ["Short"])
    check_equal(f"{name}: mutagen Energy removed", freeform(tags, "----:com.apple.iTunes:Energy"), [])
    check_equal(f"{name}: mutagen covr removed", tags.get("covr"), None)
    check_equal(f"{name}: mutagen tmpo removed", tags.get("tmpo"), None)
    check_equal(f"{name}: mutagen Tempo Feel kept", freeform(tags, "----:org.example:Tempo Feel"), [b"slow"])
    check_equal(f"{name}: audio md5 after shrinking", audio_md5(path), md5_before)

    # A modest growth now fits the space the shrink left.
    size = os.path.getsize(path)
    status, again = harness(path, {"title": "A somewhat longer title than before"})
    check_equal(f"{name}: second growth", (status, again.get("ok")), (0, True))
    check_equal(f"{name}: second growth kept the size", os.path.getsize(path), size)
    check_equal(f"{name}: ffprobe title after second growth", ffprobe_tags(path).get("title"),
                "A somewhat longer title than before")
    check_equal(f"{name}: audio md5 after second growth", audio_md5(path), md5_before)

    # A freeform field mutagen wrote is a custom entry; editing it is read by mutagen.
    tagged = mutagen.mp4.MP4(path)
    tagged.tags["----:com.apple.iTunes:Mood Board"] = [mutagen.mp4.MP4FreeForm(b"sunny")]
    tagged.save()
    status, seen = harness(path)
    custom = {entry["key"]: entry["values"] for entry in seen.get("custom", [])}
    check_equal(f"{name}: mutagen's freeform field", custom.get("Mood Board"), ["sunny"])
    status, moody = harness(path, {"__custom": {"Mood Board": ["rainy", "windy"]}})
    check_equal(f"{name}: edit of mutagen's field", (status, moody.get("ok")), (0, True))
    check_equal(f"{name}: mutagen reads the edit", freeform(mutagen_tags(path), "----:com.apple.iTunes:Mood Board"),
                [b"rainy", b"windy"])
    check_equal(f"{name}: audio md5 after mutagen and edit", audio_md5(path), md5_before)

    # A refused edit leaves every byte alone.
    kept = read_bytes(path)
    status, refused = harness(path, {"publisher": "Label"})
    check_equal(f"{name}: refused edit", (status, refused.get("error")), (1, "Field is unavailable in MP4"))
    check(f"{name}: refused edit wrote nothing", read_bytes(path) == kept)


def boxes(data, start, end):
    """(type, start, payload, end) of the boxes between start and end."""
    out = []
    while start + 8 <= end:
        size, kind = struct.unpack(">I4s", data[start:start + 8])
        header = 8
        if size == 1:
            size, header = struct.unpack(">Q", data[start + 8:start + 16])[0], 16
        elif size == 0:
            size = end - start
        if size < header or start + size > end:
            break
        out.append((kind, start, start + header, start + size))
        start += size
    return out


def child(data, parent, kind):
    """The first box of a type inside a (type, start, payload, end) box; meta is a full box."""
    payload = parent[2] + (4 if parent[0] == b"meta" else 0)
    return next((b for b in boxes(data, payload, parent[3]) if b[0] == kind), None)


def movie(data):
    return next((b for b in boxes(data, 0, len(data)) if b[0] == b"moov"), None)


def check_created(name, source):
    """A file whose udta became a free box: the list is created with its containers."""
    path = os.path.join(ic.WORK, "created-" + os.path.basename(source))
    data = bytearray(read_bytes(source))
    udta = child(data, movie(data), b"udta")
    check(f"{name}: ffmpeg wrote a udta", udta is not None)
    if udta is None:
        return
    data[udta[1] + 4:udta[1] + 8] = b"free"
    with open(path, "wb") as out:
        out.write(data)
    md5_before = audio_md5(path)
    status, before = harness(path)
    check_equal(f"{name}: inspection", (status, before.get("ok"), before.get("raw")), (0, True, []))
    status, reply = harness(path, {"title": "Created", "__custom": {"Origin": ["engine"]}})
    check_equal(f"{name}: edit", (status, reply.get("ok"), reply.get("error")), (0, True, None))
    check_equal(f"{name}: ffprobe title", ffprobe_tags(path).get("title"), "Created")
    tags = mutagen_tags(path)
    check_equal(f"{name}: mutagen title", tags.get("\xa9nam"), ["Created"])
    check_equal(f"{name}: mutagen Origin", freeform(tags, "----:com.apple.iTunes:Origin"), [b"engine"])
    check_equal(f"{name}: audio md5", audio_md5(path), md5_before)
    data = read_bytes(path)
    udta = child(data, movie(data), b"udta")
    meta = udta and child(data, udta, b"meta")
    check(f"{name}: moov/udta/meta/hdlr and ilst created",
          meta is not None and child(data, meta, b"hdlr") is not None and child(data, meta, b"ilst") is not None)


def check_fragmented(name, source):
    path = os.path.join(ic.WORK, "fragmented-" + os.path.basename(source))
    shutil.copyfile(source, path)
    original = read_bytes(path)
    status, before = harness(path)
    check_equal(f"{name}: inspection", (status, before.get("ok")), (0, True))
    status, reply = harness(path, {"title": "A title that makes the movie box grow " * 20})
    check_equal(f"{name}: growing edit refused", (status, reply.get("error")), (1, FIXED_OFFSETS))
    check(f"{name}: refused edit wrote nothing", read_bytes(path) == original)


def run():
    tagged = ["-metadata", "title=Old Title", "-metadata", "artist=Old Artist", "-metadata", "track=1/9"]
    sources = [
        ("M4A, moov before mdat", "faststart.m4a", ["-movflags", "+faststart"] + tagged),
        ("M4A, moov after mdat", "trailing.m4a", tagged),
    ]
    for name, file_name, options in sources:
        source = ffmpeg_make(file_name, options)
        if source is None:
            check(f"{name}: ffmpeg makes it", False)
            continue
        check_file(name, source, "Old Title")

    for name, file_name, options in [
        ("M4A without udta, moov first", "bare-first.m4a", ["-movflags", "+faststart"]),
        ("M4A without udta, moov last", "bare-last.m4a", []),
    ]:
        source = ffmpeg_make(file_name, options)
        check(f"{name}: ffmpeg makes it", source is not None)
        if source is not None:
            check_created(name, source)

    source = ffmpeg_make("fragmented.m4a", ["-movflags", "frag_keyframe+empty_moov"] + tagged)
    check("fragmented M4A: ffmpeg makes it", source is not None)
    if source is not None:
        check_fragmented("fragmented M4A", source)


def main():
    return ic.main(__doc__, "mp4-interop-", run)


if __name__ == "__main__":
    sys.exit(main())
