#!/usr/bin/python3
"""Interoperability of the rich ID3v2 edits with independent readers.

MP3 files are made by ffmpeg (lavfi sine). The engine, driven through the
test harness, rewrites their leading tag (ID3v2.3 and ID3v2.4); each edited
copy is the new tag followed by the original bytes after the old tag. The
copies are read back with ffprobe and mutagen, and the audio bytes after the
tag must be unchanged. In the other direction, tags written by mutagen are
inspected by the engine.

Usage: rich_mp3_interop.py PATH/TO/fernlock_harness
Prints "N passed, N failed"; the exit status is 0 only when nothing failed.
"""

import base64
import json
import os
import subprocess
import sys

import mutagen.id3 as id3

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as ic  # noqa: E402
from interop_common import check, check_equal, png_bytes, decodes_cleanly  # noqa: E402


def make_mp3(name, id3v2_version):
    return ic.ffmpeg_make(name, ["-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", str(id3v2_version),
                                 "-metadata", "title=Original", "-metadata", "artist=Old Artist"], required=True)


def tag_extent(data):
    if data[:3] != b"ID3":
        return 0
    s = data[6:10]
    return 10 + ((s[0] << 21) | (s[1] << 14) | (s[2] << 7) | s[3])


def run_harness(source, edits):
    """(reply object, output bytes) of fernlock_rich_metadata on the file's tag."""
    return ic.run_fernlock("rich", source, edits)


def edited_copy(source, name, edits):
    """Writes the new tag plus the source's bytes after its old tag; returns
    (path, reply, source bytes, new tag)."""
    reply, tag = run_harness(source, edits)
    with open(source, "rb") as f:
        original = f.read()
    path = os.path.join(ic.WORK, name)
    if reply.get("ok") and tag:
        with open(path, "wb") as f:
            f.write(tag + original[tag_extent(original):])
    return path, reply, original, tag


def ffprobe_tags(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags:stream=codec_name,codec_type",
                          "-of", "json", path], check=True, capture_output=True).stdout
    value = json.loads(out)
    return value.get("format", {}).get("tags", {}), value.get("streams", [])


def check_audio_kept(label, path, original, tag):
    with open(path, "rb") as f:
        edited = f.read()
    check(f"{label}: edited file starts with the returned tag", edited[:len(tag)] == tag)
    check(f"{label}: new tag extent is the returned length", tag_extent(edited) == len(tag))
    check(f"{label}: audio bytes after the tag unchanged", edited[tag_extent(edited):] == original[tag_extent(original):])
    check(f"{label}: ffmpeg decodes the edited file without errors", decodes_cleanly(path))


def frame_texts(tags, key):
    frame = tags.get(key)
    return None if frame is None else [str(t) for t in frame.text]


def edit_v24():
    label = "v2.4 edit"
    source = make_mp3("v24.mp3", 4)
    picture = png_bytes()
    edits = {
        "title": "Interop Title \u00fc\u4e16",
        "album": "  Album Name  ",
        "year": "2024-05-17",
        "track": "3/12",
        "comment": "A comment",
        "albumArtist": "The Band",
        "composer": "Composer",
        "disc": "1/2",
        "catalog": "CAT-9",
        "__values": {"artist": ["Artist One", "Artist Two"], "genre": ["Rock", "Pop"]},
        "__custom": {"Mood": ["calm", "warm"]},
        "__artwork": [{"mime": "image/png", "type": 3, "description": "Front",
                       "data": base64.b64encode(picture).decode("ascii")}],
    }
    path, reply, original, tag = edited_copy(source, "v24-edited.mp3", edits)
    check(f"{label}: ok", reply.get("ok") is True, str(reply.get("error")))
    if not reply.get("ok"):
        return None
    check_equal(f"{label}: reply shows the tag before the edits", reply["fields"]["title"], "Original")
    check_equal(f"{label}: version kept", tag[3], 4)
    check_audio_kept(label, path, original, tag)

    tags = id3.ID3(path, translate=False)
    check_equal(f"{label}: mutagen version", tags.version, (2, 4, 0))
    expected = {
        "TIT2": ["Interop Title \u00fc\u4e16"], "TPE1": ["Artist One", "Artist Two"], "TALB": ["Album Name"],
        "TDRC": ["2024-05-17"], "TRCK": ["3/12"], "TCON": ["Rock", "Pop"], "TPE2": ["The Band"],
        "TCOM": ["Composer"], "TPOS": ["1/2"], "TSSE": [tags["TSSE"].text[0]] if "TSSE" in tags else None,
    }
    for key, values in expected.items():
        check_equal(f"{label}: mutagen {key}", frame_texts(tags, key), values)
    check(f"{label}: ffmpeg's encoder frame kept", "TSSE" in tags)
    comments = tags.getall("COMM")
    check_equal(f"{label}: mutagen comment", [(c.lang, c.desc, list(c.text)) for c in comments],
                [("eng", "", ["A comment"])])
    check_equal(f"{label}: mutagen catalog", frame_texts(tags, "TXXX:CATALOGNUMBER"), ["CAT-9"])
    check_equal(f"{label}: mutagen custom list", frame_texts(tags, "TXXX:Mood"), ["calm", "warm"])
    pictures = tags.getall("APIC")
    check_equal(f"{label}: mutagen picture", [(p.mime, int(p.type), p.desc, p.data) for p in pictures],
                [("image/png", 3, "Front", picture)])
    check(f"{label}: every text frame UTF-8", all(f.encoding == 3 for f in tags.values() if hasattr(f, "encoding")))

    probe, streams = ffprobe_tags(path)
    expected_probe = {
        "title": "Interop Title \u00fc\u4e16", "artist": "Artist One", "album": "Album Name", "date": "2024-05-17",
        "track": "3/12", "genre": "Rock", "comment": "A comment", "album_artist": "The Band",
        "composer": "Composer", "disc": "1/2", "CATALOGNUMBER": "CAT-9",
    }
    for key, value in expected_probe.items():
        check_equal(f"{label}: ffprobe {key}", probe.get(key), value)
    check_equal(f"{label}: ffprobe streams", sorted((s.get("codec_type"), s.get("codec_name")) for s in streams),
                [("audio", "mp3"), ("video", "png")])

    # The engine inspects its own result the way the readers do.
    back, _ = run_harness(path, None)
    check_equal(f"{label}: engine reads back the artist list", back["multiple"]["artist"], ["Artist One", "Artist Two"])
    check_equal(f"{label}: engine reads back the custom list",
                [(c["key"], c["values"]) for c in back["custom"]], [("CATALOGNUMBER", ["CAT-9"]), ("Mood", ["calm", "warm"])])
    return path


def remove_from_v24(edited):
    label = "v2.4 removal"
    # Keep nothing but the encoder frame: every field emptied, pictures and
    # custom values removed.
    edits = {"title": "", "year": " ", "comment": "", "catalog": "", "__values": {"artist": [], "genre": []},
             "__custom": {"Mood": []}, "__artwork": []}
    path, reply, original, tag = edited_copy(edited, "v24-removed.mp3", edits)
    check(f"{label}: ok", reply.get("ok") is True, str(reply.get("error")))
    if not reply.get("ok"):
        return
    check_audio_kept(label, path, original, tag)
    tags = id3.ID3(path, translate=False)
    check_equal(f"{label}: remaining frames", sorted(tags.keys()), ["TALB", "TCOM", "TPE2", "TPOS", "TRCK", "TSSE"])
    probe, streams = ffprobe_tags(path)
    check(f"{label}: ffprobe sees no title", "title" not in probe, str(probe))
    check_equal(f"{label}: ffprobe sees no picture stream", [s.get("codec_type") for s in streams], ["audio"])


def edit_v23():
    label = "v2.3 edit"
    source = make_mp3("v23.mp3", 3)
    edits = {
        "title": "Titel \u00e4\u00f6\u00fc \U0001F3B5", "artist": "Artist", "album": "Album", "year": "1999",
        "track": "7", "genre": "Jazz", "comment": "Kommentar", "albumArtist": "Ensemble", "composer": "Komponist",
        "disc": "2/3", "barcode": "0123456789012", "__custom": {"Mood": ["calm"]},
    }
    path, reply, original, tag = edited_copy(source, "v23-edited.mp3", edits)
    check(f"{label}: ok", reply.get("ok") is True, str(reply.get("error")))
    if not reply.get("ok"):
        return
    check_equal(f"{label}: version kept", tag[3], 3)
    check_audio_kept(label, path, original, tag)

    tags = id3.ID3(path, translate=False)
    check_equal(f"{label}: mutagen version", tags.version, (2, 3, 0))
    expected = {
        "TIT2": ["Titel \u00e4\u00f6\u00fc \U0001F3B5"], "TPE1": ["Artist"], "TALB": ["Album"], "TYER": ["1999"],
        "TRCK": ["7"], "TCON": ["Jazz"], "TPE2": ["Ensemble"], "TCOM": ["Komponist"], "TPOS": ["2/3"],
        "TXXX:BARCODE": ["0123456789012"], "TXXX:Mood": ["calm"],
    }
    for key, values in expected.items():
        check_equal(f"{label}: mutagen {key}", frame_texts(tags, key), values)
    check(f"{label}: no TDRC in a version 3 tag", "TDRC" not in tags)
    check_equal(f"{label}: mutagen comment", [(c.lang, c.desc, list(c.text)) for c in tags.getall("COMM")],
                [("eng", "", ["Kommentar"])])
    # ffmpeg's own TSSE frame (Latin-1) is kept byte for byte; every frame
    # the engine wrote is UTF-16.
    check(f"{label}: every written text frame UTF-16",
          all(f.encoding == 1 for key, f in tags.items() if hasattr(f, "encoding") and key != "TSSE"))
    check_equal(f"{label}: encoder frame kept as stored", tags["TSSE"].encoding, 0)

    probe, _ = ffprobe_tags(path)
    expected_probe = {
        "title": "Titel \u00e4\u00f6\u00fc \U0001F3B5", "artist": "Artist", "album": "Album", "date": "1999",
        "track": "7", "genre": "Jazz", "comment": "Kommentar", "album_artist": "Ensemble", "composer": "Komponist",
        "disc": "2/3", "BARCODE": "0123456789012",
    }
    for key, value in expected_probe.items():
        check_equal(f"{label}: ffprobe {key}", probe.get(key), value)

    # Lists stay a version 4 feature.
    refused, refused_bytes = run_harness(path, {"__values": {"artist": ["A", "B"]}})
    check_equal(f"{label}: value lists refused", refused,
                {"ok": False, "error": "artist: multiple-value editing unavailable for this tag"})
    check_equal(f"{label}: refusal carries no bytes", refused_bytes, b"")


def inspect_mutagen_tags():
    """Tags written by mutagen, inspected by the engine."""
    picture = png_bytes(3, 1)
    for version in (3, 4):
        label = f"mutagen v2.{version} inspected"
        source = make_mp3(f"m{version}.mp3", 4)
        tags = id3.ID3()
        tags.add(id3.TIT2(encoding=1 if version == 3 else 3, text=["M\u00fctagen Title"]))
        artists = ["One", "Two"] if version == 4 else ["One"]
        tags.add(id3.TPE1(encoding=3 if version == 4 else 1, text=artists))
        tags.add(id3.TALB(encoding=0, text=["Latin \u00e9"]))
        tags.add(id3.TRCK(encoding=0, text=["4/9"]))
        tags.add(id3.TPOS(encoding=0, text=["1/1"]))
        tags.add(id3.TDRC(encoding=0, text=["2001"]))
        tags.add(id3.COMM(encoding=1, lang="deu", desc="", text=["Hallo"]))
        tags.add(id3.TXXX(encoding=1, desc="Mood", text=["calm"]))
        tags.add(id3.APIC(encoding=0, mime="image/png", type=3, desc="Cover", data=picture))
        tags.save(source, v2_version=version)
        reply, out = run_harness(source, None)
        check(f"{label}: ok", reply.get("ok") is True, str(reply.get("error")))
        if not reply.get("ok"):
            continue
        check_equal(f"{label}: no bytes without edits", out, b"")
        check_equal(f"{label}: version", reply["chaptersVersion"], version)
        fields = reply["fields"]
        for key, value in {"title": "M\u00fctagen Title", "artist": "One", "album": "Latin \u00e9", "track": "4/9",
                           "disc": "1/1", "year": "2001", "comment": "Hallo"}.items():
            check_equal(f"{label}: {key}", fields[key], value)
        check_equal(f"{label}: artist values", reply["multiple"]["artist"], artists)
        check_equal(f"{label}: custom", [(c["key"], c["values"]) for c in reply["custom"]], [("Mood", ["calm"])])
        artwork = reply["artwork"]
        check_equal(f"{label}: artwork", [(a["mime"], a["type"], a["description"], base64.b64decode(a["data"]),
                                           a["readOnly"]) for a in artwork], [("image/png", 3, "Cover", picture, False)])
        with open(source, "rb") as f:
            check_equal(f"{label}: audioOffset", reply["audioOffset"], tag_extent(f.read()))

        # Keeping the picture and changing one field keeps mutagen's frames.
        path, edited, original, tag = edited_copy(source, f"m{version}-edited.mp3",
                                                  {"genre": "Ambient", "__artwork": artwork})
        check(f"{label}, edited: ok", edited.get("ok") is True, str(edited.get("error")))
        if edited.get("ok"):
            check_audio_kept(f"{label}, edited", path, original, tag)
            back = id3.ID3(path, translate=False)
            check_equal(f"{label}, edited: genre", frame_texts(back, "TCON"), ["Ambient"])
            check_equal(f"{label}, edited: artists kept", frame_texts(back, "TPE1"), artists)
            check_equal(f"{label}, edited: picture kept", [p.data for p in back.getall("APIC")], [picture])


def run():
    edited = edit_v24()
    if edited:
        remove_from_v24(edited)
    edit_v23()
    inspect_mutagen_tags()


def main():
    return ic.main(__doc__, "rich-interop-", run, require_passes=True)


if __name__ == "__main__":
    sys.exit(main())
