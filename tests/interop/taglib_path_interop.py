#!/usr/bin/python3
"""Interoperability of the tag-library path (ID3v2 in WAV, AIFF, MP3, ADTS AAC).

ffmpeg makes the files (lavfi sine). The media adapter, driven through the
test harness over the file itself, edits copies of them; ffprobe and mutagen
read the copies back. Every edit must leave the decoded audio identical
(`ffmpeg -f md5`) and an MP3's ID3v1 tail byte for byte, and must create no
ID3v1 tail where there was none. A WAV's INFO list, which ffmpeg and exiftool
read instead of the ID3v2 tag, takes the fields the edit changed; its other
items keep their bytes, and ffprobe, exiftool and mutagen agree on the title.

Usage: taglib_path_interop.py PATH/TO/media_harness
Prints "N passed, N failed"; the exit status is 0 only when nothing failed.
"""

import base64
import json
import os
import shutil
import struct
import subprocess
import sys

import mutagen.aiff
import mutagen.id3
import mutagen.wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as ic  # noqa: E402
from interop_common import check, check_equal, png_bytes, ffmpeg_make, audio_md5, ffprobe_tags, harness, read_bytes  # noqa: E402


def riff_chunk(data, chunk_id):
    """The bytes of the first RIFF chunk with this id, header included."""
    at = 12
    while at + 8 <= len(data):
        size = struct.unpack("<I", data[at + 4:at + 8])[0]
        end = at + 8 + size + (size & 1)
        if data[at:at + 4] == chunk_id:
            return data[at:end]
        at = end
    return None


def info_items(data):
    """The (id, item bytes with its pad byte) of each item of the first LIST
    INFO chunk, or None without one."""
    chunk = riff_chunk(data, b"LIST")
    if chunk is None or chunk[8:12] != b"INFO":
        return None
    body, at, items = chunk[12:], 0, []
    while at + 8 <= len(body):
        size = struct.unpack("<I", body[at + 4:at + 8])[0]
        end = min(len(body), at + 8 + size + (size & 1))
        items.append((body[at:at + 4], body[at:end]))
        at = end
    return items


def info_item(item_id, text):
    """An INFO item as it is written: UTF-8 text and a NUL, padded to an even size."""
    value = text.encode("utf-8") + b"\0"
    return item_id + struct.pack("<I", len(value)) + value + (b"\0" if len(value) & 1 else b"")


def expected_info(original, changes):
    """The INFO items of `original` after `changes` (id: new text, "" drops the item)."""
    return [(item_id, item if item_id not in changes else info_item(item_id, changes[item_id]))
            for item_id, item in info_items(original) if changes.get(item_id, None) != ""]


def riff_sizes_consistent(data):
    """The RIFF size counts the rest of the file, and the padded chunks end exactly at its end."""
    if struct.unpack("<I", data[4:8])[0] != len(data) - 8:
        return False
    at = 12
    while at + 8 <= len(data):
        size = struct.unpack("<I", data[at + 4:at + 8])[0]
        at += 8 + size + (size & 1)
    return at == len(data)


def exiftool_values(path, tag):
    """Every value exiftool finds for `tag`, in any group. INFO texts are
    UTF-8, as ffmpeg and the tag library write and read them; exiftool takes
    them for Latin-1 unless told."""
    result = subprocess.run(["exiftool", "-charset", "RIFF=UTF8", "-j", "-a", "-G1", "-" + tag, path],
                            capture_output=True, text=True)
    try:
        found = json.loads(result.stdout)[0]
    except (ValueError, IndexError):
        return ["error " + result.stderr.strip()]
    return sorted(str(value) for key, value in found.items() if key.endswith(":" + tag))


def id3_frames(path, kind):
    if kind == "wav":
        tags = mutagen.wave.WAVE(path).tags
    elif kind == "aiff":
        tags = mutagen.aiff.AIFF(path).tags
    else:
        tags = mutagen.id3.ID3(path)
    return tags


EDITS = {
    "title": "Tïtle ✓ one",
    "artist": "Äpfel Artist",
    "album": "The Album",
    "year": "2021",
    "track": "3/12",
    "genre": "Jazz",
    "comment": "A comment",
    "albumArtist": "Band",
    "composer": "Composer Name",
    "disc": "1/2",
    "catalog": "CAT-42",
}

# What ffprobe shows for each field.
PROBE_KEYS = {
    "title": "title",
    "artist": "artist",
    "album": "album",
    "year": "date",
    "track": "track",
    "genre": "genre",
    "albumArtist": "album_artist",
    "composer": "composer",
    "disc": "disc",
}

# The ID3v2 frame of each field as mutagen shows it.
MUTAGEN_FRAMES = {
    "title": "TIT2",
    "artist": "TPE1",
    "album": "TALB",
    "year": "TDRC",
    "track": "TRCK",
    "genre": "TCON",
    "albumArtist": "TPE2",
    "composer": "TCOM",
    "disc": "TPOS",
}


def check_file(name, source, kind):
    """Edits a copy of `source` twice and reads it back with every reader."""
    path = os.path.join(ic.WORK, "edited-" + os.path.basename(source))
    shutil.copyfile(source, path)
    original = read_bytes(path)
    md5_before = audio_md5(path)
    check(f"{name}: source decodes", not md5_before.startswith("error"), md5_before)

    status, before = harness(path)
    check_equal(f"{name}: inspection ok", (status, before.get("ok")), (0, True))

    picture = png_bytes()
    edits = dict(EDITS)
    edits["__artwork"] = [{"mime": "image/png", "type": 3, "description": "Front",
                           "data": base64.b64encode(picture).decode("ascii")}]
    status, reply = harness(path, edits)
    check_equal(f"{name}: edit ok", (status, reply.get("ok")), (0, True))
    if status != 0:
        print(f"  reply: {reply}")
        return
    edited = read_bytes(path)
    for key, value in EDITS.items():
        check_equal(f"{name}: report {key}", reply["fields"].get(key), value)
    check_equal(f"{name}: report artwork", [a["description"] for a in reply["artwork"]], ["Front"])

    # The engine itself reads back what it reported from memory.
    status, reread = harness(path)
    check_equal(f"{name}: re-read fields", reread.get("fields"), reply["fields"])
    check_equal(f"{name}: re-read artwork", reread.get("artwork"), reply["artwork"])

    # ffmpeg prefers a WAV's INFO list to its ID3v2 tag: the fields the list
    # holds (title and artist here) must read as edited there too.
    info_first = kind == "wav" and riff_chunk(original, b"LIST") is not None
    probe = ffprobe_tags(path)
    if info_first:
        check_equal(f"{name}: ffprobe title from the INFO list", probe.get("title"), EDITS["title"])
        check_equal(f"{name}: ffprobe artist from the INFO list", probe.get("artist"), EDITS["artist"])
        check_equal(f"{name}: exiftool titles", exiftool_values(path, "Title"), [EDITS["title"]])
    else:
        for key, probe_key in PROBE_KEYS.items():
            check_equal(f"{name}: ffprobe {probe_key}", probe.get(probe_key), EDITS[key])

    tags = id3_frames(path, kind)
    check(f"{name}: mutagen finds the ID3v2 tag", tags is not None)
    if tags is not None:
        for key, frame in MUTAGEN_FRAMES.items():
            found = tags.getall(frame)
            check_equal(f"{name}: mutagen {frame}", [str(t) for t in found[0].text] if found else None, [EDITS[key]])
        comments = [(c.lang, c.text[0]) for c in tags.getall("COMM") if c.desc == ""]
        check_equal(f"{name}: mutagen COMM", comments, [("eng", EDITS["comment"])])
        catalog = [t.text[0] for t in tags.getall("TXXX") if t.desc == "CATALOGNUMBER"]
        check_equal(f"{name}: mutagen TXXX:CATALOGNUMBER", catalog, [EDITS["catalog"]])
        pictures = tags.getall("APIC")
        check_equal(f"{name}: mutagen APIC", [(p.type, p.mime, p.desc, p.data) for p in pictures],
                    [(3, "image/png", "Front", picture)])

    check_equal(f"{name}: audio md5 after edit", audio_md5(path), md5_before)
    check_secondary(name, kind, original, edited)

    # A second edit over the new tag: clears, reorders nothing, keeps the picture.
    status, second = harness(path, {"comment": "", "year": "1999", "track": "4",
                                    "__artwork": reply["artwork"]})
    check_equal(f"{name}: second edit ok", (status, second.get("ok")), (0, True))
    probe = ffprobe_tags(path)
    check_equal(f"{name}: ffprobe title kept", probe.get("title"), EDITS["title"])
    if not info_first:
        check_equal(f"{name}: ffprobe date after second edit", probe.get("date"), "1999")
        check_equal(f"{name}: ffprobe track after second edit", probe.get("track"), "4")
    tags = id3_frames(path, kind)
    if tags is not None:
        check_equal(f"{name}: mutagen TDRC after second edit", [str(t) for t in tags.getall("TDRC")[0].text], ["1999"])
        check_equal(f"{name}: mutagen TRCK after second edit", tags.getall("TRCK")[0].text, ["4"])
        check_equal(f"{name}: comment cleared", [c for c in tags.getall("COMM") if c.desc == ""], [])
        check_equal(f"{name}: picture kept", [p.data for p in tags.getall("APIC")], [picture])
    check_equal(f"{name}: audio md5 after second edit", audio_md5(path), md5_before)
    check_secondary(name + " (second)", kind, original, read_bytes(path))

    # A refused edit leaves every byte alone.
    before_refusal = read_bytes(path)
    status, refused = harness(path, {"__values": {"artist": ["A", "B"]}})
    check_equal(f"{name}: refused edit", (status, refused.get("error")),
                (1, "Multiple-value editing unavailable for this container"))
    check(f"{name}: refused edit wrote nothing", read_bytes(path) == before_refusal)


def check_secondary(name, kind, original, edited):
    if kind == "wav":
        # Only the INFO items of edited fields (title and artist) change.
        if info_items(original) is None:
            check(f"{name}: no INFO list created", riff_chunk(edited, b"LIST") is None)
        else:
            check_equal(f"{name}: INFO items", info_items(edited),
                        expected_info(original, {b"INAM": EDITS["title"], b"IART": EDITS["artist"]}))
        check(f"{name}: data chunk byte-identical", riff_chunk(edited, b"data") == riff_chunk(original, b"data"))
        check(f"{name}: RIFF sizes consistent", riff_sizes_consistent(edited))
    if kind == "mp3":
        had_tail = original[-128:-125] == b"TAG"
        if had_tail:
            check(f"{name}: ID3v1 tail byte-identical", edited[-128:] == original[-128:])
        else:
            check(f"{name}: no ID3v1 tail created", edited[-128:-125] != b"TAG")


def check_info_title(source):
    """A WAV whose title and artist ffmpeg wrote into an INFO list only: the
    title is changed, then cleared, then another field is edited; every reader
    follows, and the artist and the audio stay as they were."""
    name = "WAV with INFO title"
    path = os.path.join(ic.WORK, "edited-" + os.path.basename(source))
    shutil.copyfile(source, path)
    original = read_bytes(path)
    md5_before = audio_md5(path)
    check(f"{name}: source decodes", not md5_before.startswith("error"), md5_before)
    check_equal(f"{name}: source INFO ids", [item_id for item_id, _ in info_items(original) or []][:2],
                [b"IART", b"INAM"])

    steps = [
        # The application sends every field it showed: the artist is repeated.
        ("title changed", {"title": "New title", "artist": "A"}, "New title", {b"INAM": "New title"}),
        ("title cleared", {"title": "", "artist": "A"}, None, {b"INAM": ""}),
        ("another field", {"title": "", "artist": "A", "album": "Album"}, None, {b"INAM": ""}),
    ]
    for step, edits, title, changes in steps:
        label = f"{name}, {step}"
        status, reply = harness(path, edits)
        check_equal(f"{label}: edit ok", (status, reply.get("ok")), (0, True))
        data = read_bytes(path)
        check_equal(f"{label}: INFO items", info_items(data), expected_info(original, changes))
        check(f"{label}: RIFF sizes consistent", riff_sizes_consistent(data))
        probe = ffprobe_tags(path)
        check_equal(f"{label}: ffprobe title", probe.get("title"), title)
        check_equal(f"{label}: ffprobe artist", probe.get("artist"), "A")
        check_equal(f"{label}: exiftool titles", exiftool_values(path, "Title"), [title] if title else [])
        check_equal(f"{label}: exiftool artists", exiftool_values(path, "Artist"), ["A"])
        tags = mutagen.wave.WAVE(path).tags
        check_equal(f"{label}: mutagen TIT2", [str(t) for t in tags.getall("TIT2")[0].text]
                    if tags is not None and tags.getall("TIT2") else None, [title] if title else None)
        check_equal(f"{label}: engine re-read title", harness(path)[1].get("fields", {}).get("title"), title or "")
        check_equal(f"{label}: audio md5", audio_md5(path), md5_before)


def run():
    sources = [
        ("WAV with LIST INFO", "info.wav", ["-c:a", "pcm_s16le", "-metadata", "title=Info Title",
                                            "-metadata", "artist=Info Artist"], "wav"),
        ("WAV without tags", "bare.wav", ["-c:a", "pcm_s16le", "-fflags", "+bitexact"], "wav"),
        ("AIFF with ID3v2", "tagged.aiff", ["-c:a", "pcm_s16be", "-write_id3v2", "1",
                                            "-metadata", "title=Old"], "aiff"),
        ("MP3 with ID3v1 tail", "tail.mp3", ["-c:a", "libmp3lame", "-write_id3v1", "1",
                                             "-metadata", "title=Old", "-metadata", "artist=Old"], "mp3"),
        ("MP3 without tags", "bare.mp3", ["-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version", "0"],
         "mp3"),
        ("ADTS AAC", "stream.aac", ["-c:a", "aac", "-f", "adts"], "aac"),
    ]
    for name, file_name, options, kind in sources:
        source = ffmpeg_make(file_name, options)
        if source is None:
            print(f"SKIP {name}: ffmpeg could not make it")
            continue
        check_file(name, source, kind)

    source = ffmpeg_make("info-title.wav", ["-c:a", "pcm_s16le", "-metadata", "title=Old", "-metadata", "artist=A"])
    check("WAV with INFO title: ffmpeg made it", source is not None)
    if source is not None:
        check_info_title(source)

    # A WAV whose INFO list is all it has shows those fields under an ID3v2 tag type.
    source = ffmpeg_make("shown.wav", ["-c:a", "pcm_s16le", "-metadata", "title=Shown Title"])
    if source is not None:
        status, reply = harness(source)
        check_equal("WAV INFO shown", (reply.get("tagType"), reply.get("fields", {}).get("title")),
                    ("Id3v2", "Shown Title"))


def main():
    return ic.main(__doc__, "taglib-interop-", run)


if __name__ == "__main__":
    sys.exit(main())
