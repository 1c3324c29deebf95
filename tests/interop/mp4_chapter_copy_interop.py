#!/usr/bin/python3
"""MP4 chapter copies through the structure check driver, read back by peers.

ffmpeg makes a chaptered M4B (a Nero chapter list and a referenced chapter
text track, movie atom first) and an M4A (movie atom last); copies with a
conflicting Nero title and with a damaged text sample are made by patching
bytes. The driver (`check_harness --preview|--save KIND ...`) reviews and
saves a chapter edit, a title edit, a chapter-list repair and a text-track
recovery; mutagen (the Nero list), ffprobe (the demuxed chapters) and exiftool
(`ChapterList`) read every copy, its decoded audio must equal the source's,
and the source keeps every byte. A refused review and a refused save answer
exit status 1 with their message.

Usage: mp4_chapter_copy_interop.py PATH/TO/check_harness
Prints "N passed, N failed"; the exit status is 0 only when nothing failed.
"""

import hashlib
import json
import os
import subprocess
import sys

import mutagen.mp4

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as ic  # noqa: E402
from interop_common import check, check_equal, audio_md5, read_bytes  # noqa: E402


def chaptered(name, titles, options):
    metadata = os.path.join(ic.WORK, name + ".ffmeta")
    with open(metadata, "w", encoding="utf-8") as out:
        out.write(";FFMETADATA1\n")
        for index, title in enumerate(titles):
            out.write(f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={index * 2000}\nEND={(index + 1) * 2000}\ntitle={title}\n")
    return ic.ffmpeg_make(name, ["-i", metadata, "-map", "0:a", "-map_chapters", "1", "-c:a", "aac"] + options,
                          duration=6, required=True)


def patched(source, name, after, anchor, at, byte):
    data = bytearray(read_bytes(source))
    found = data.index(anchor, data.index(after))
    data[found + at] = byte
    path = os.path.join(ic.WORK, name)
    with open(path, "wb") as out:
        out.write(data)
    return path


def driver(*args):
    done = subprocess.run([ic.HARNESS, *args], capture_output=True, text=True)
    try:
        return done.returncode, json.loads(done.stdout)
    except json.JSONDecodeError:
        return done.returncode, {"driver": done.stdout + done.stderr}


def peers(path):
    """(mutagen's Nero list, ffprobe's chapters, exiftool's ChapterList)."""
    nero = [(round(c.start, 3), c.title) for c in mutagen.mp4.MP4(path).chapters]
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_chapters", "-of", "json", path],
                           capture_output=True, text=True)
    demuxed = [(round(float(c["start_time"]), 3), c.get("tags", {}).get("title", ""))
               for c in json.loads(probe.stdout or "{}").get("chapters", [])]
    exif = subprocess.run(["exiftool", "-j", "-ChapterList", path], capture_output=True, text=True)
    listed = json.loads(exif.stdout or "[{}]")[0].get("ChapterList", [])
    return nero, demuxed, listed if isinstance(listed, list) else [listed]


def exif_form(chapters):
    return [f"[0:00:{start:06.3f}] {title}" for start, title in chapters]


def sha256(path):
    return hashlib.sha256(read_bytes(path)).hexdigest()


def saved(name, kind, source, entries, nero, demuxed):
    """Saves a copy of `source` and checks it with the three peers."""
    destination = os.path.join(ic.WORK, f"{name}{os.path.splitext(source)[1]}")
    before = sha256(source)
    arguments = ["--save", kind, source, destination] + ([json.dumps(entries)] if entries is not None else [])
    status, reply = driver(*arguments)
    check_equal(f"{name}: saved", (status, reply.get("ok"), reply.get("message")), (0, True, ""))
    if status != 0:
        return
    check_equal(f"{name}: published path", reply["outputPath"], os.path.abspath(destination))
    check_equal(f"{name}: staged report passed",
                [reply["structureCheck"][key]["status"] for key in
                 ("containerLayout", "chapterSamples", "chapterTimeline", "container", "audioDecode")],
                ["passed"] * 5)
    got_nero, got_demuxed, got_exif = peers(destination)
    check_equal(f"{name}: mutagen", got_nero, nero)
    check_equal(f"{name}: ffprobe", got_demuxed, demuxed)
    check_equal(f"{name}: exiftool", got_exif, exif_form(nero))
    check_equal(f"{name}: audio", audio_md5(destination), audio_md5(source))
    check_equal(f"{name}: source unchanged", sha256(source), before)
    check_equal(f"{name}: no staging left", [f for f in os.listdir(ic.WORK) if f.startswith(".sablecrest")], [])


def body():
    book = chaptered("book.m4b", ["Intro", "Verse", "Outro"], ["-movflags", "+faststart"])
    album = chaptered("album.m4a", ["Opening", "Verse", "Finale"], [])
    conflicting = patched(album, "conflicting.m4a", b"chpl", b"Verse", 1, ord("a"))
    damaged = patched(album, "damaged.m4a", b"mdat", b"\x00\x07Opening", 1, 0x40)

    edit = [{"title": "Intro", "startTime": 0}, {"title": "Middle", "startTime": 1.5},
            {"title": "Late verse", "startTime": 3.25}, {"title": "Outro", "startTime": 5}]
    status, review = driver("--preview", "edit", book, json.dumps(edit))
    check_equal("edit preview", (status, review.get("ok"), review.get("request", {}).get("mode")),
                (0, True, "chapter-edit"))
    check_equal("edit preview rebuilds the sample map", review.get("request", {}).get("rebuildSampleMap"), True)
    edited = [(e["startTime"], e["title"]) for e in edit]
    saved("chapter-edit", "edit", book, edit, edited, edited)

    titles = ["Prologue", "Verse two", "End"]
    retitled = [(0.0, "Prologue"), (2.0, "Verse two"), (4.0, "End")]
    saved("title-edit", "title", album, titles, retitled, retitled)

    original = [(0.0, "Opening"), (2.0, "Verse"), (4.0, "Finale")]
    saved("list-repair", "list", conflicting, None, original, original)
    saved("track-recovery", "track", damaged, None, original, original)

    status, review = driver("--preview", "list", book)
    check_equal("list repair of an agreeing list refused", (status, review.get("ok")), (1, False))
    occupied = os.path.join(ic.WORK, "occupied.m4b")
    with open(occupied, "wb") as out:
        out.write(b"taken")
    status, reply = driver("--save", "title", book, occupied, json.dumps(["A", "B", "C"]))
    check_equal("save over an existing file refused",
                (status, reply.get("message")),
                (1, "Choose a new same-format file in an existing folder; existing files and links are protected."))
    check_equal("existing file kept", read_bytes(occupied), b"taken")


if __name__ == "__main__":
    sys.exit(ic.main(__doc__, "mp4_chapter_copy_interop.", body, require_passes=True))
