#!/usr/bin/python3
"""Interoperability of the trailing ID3v1 tag with independent readers.

MP3 files are made by ffmpeg (lavfi sine), with and without an ID3v1 tail.
The engine, driven through the test harness, reviews the tail and applies
sync, remove and preserve plans; each result is written as the file's bytes
before the old tail followed by the returned tail. mutagen reads the new
tails back, ffmpeg must still decode the files, and the audio before the
tail must be unchanged. In the other direction, tails made by mutagen are
reviewed by the engine.

Usage: id3v1_interop.py PATH/TO/fernlock_harness
Prints "N passed, N failed"; the exit status is 0 only when nothing failed.
"""

import os
import sys

import mutagen.id3 as id3

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as ic  # noqa: E402
from interop_common import check, check_equal, decodes_cleanly, read_bytes  # noqa: E402


def make_mp3(name, extra):
    return ic.ffmpeg_make(name, ["-c:a", "libmp3lame", "-b:a", "128k"] + extra, duration=2, required=True)


def run_harness(path, plan):
    """(reply object, output bytes) of fernlock_id3v1_request on the file's last bytes."""
    return ic.run_fernlock("id3v1", path, plan)


def applied_copy(source, name, plan):
    """Applies the plan and writes the file's bytes before the old tail plus
    the returned tail; returns (path, reply, original bytes, tail)."""
    reply, tail = run_harness(source, plan)
    original = read_bytes(source)
    path = os.path.join(ic.WORK, name)
    if reply.get("ok"):
        with open(path, "wb") as f:
            f.write(original[:len(original) - reply["removedBytes"]] + tail)
    return path, reply, original, tail


def mutagen_v1(data):
    """mutagen's reading of a tail: {frame id: text} or None without a tag."""
    frames = id3.ParseID3v1(data[-128:])
    return None if frames is None else {key: str(frame) for key, frame in frames.items()}


def review_matches_mutagen():
    label = "ffmpeg tail"
    source = make_mp3("tagged.mp3", ["-write_id3v1", "1", "-metadata", "title=Original", "-metadata",
                                     "artist=Old Artist", "-metadata", "album=Old Album", "-metadata", "date=1999",
                                     "-metadata", "track=4", "-metadata", "genre=Rock", "-metadata", "comment=hi"])
    reply, tail = run_harness(source, None)
    check(f"{label}: review ok", reply.get("ok") is True, str(reply))
    check_equal(f"{label}: no bytes with a review", tail, b"")
    check_equal(f"{label}: version", reply.get("version"), "1.1")
    check_equal(f"{label}: genre code", reply.get("genreCode"), 17)
    fields = reply.get("fields", {})
    check_equal(f"{label}: fields agree with mutagen",
                {"TIT2": fields.get("title"), "TPE1": fields.get("artist"), "TALB": fields.get("album"),
                 "TDRC": fields.get("year"), "COMM": fields.get("comment"), "TRCK": fields.get("track"),
                 "TCON": str(reply.get("genreCode"))},
                mutagen_v1(read_bytes(source)))
    check_equal(f"{label}: genre name", fields.get("genre"), "Rock")
    return source


def sync_replaces_tail(source):
    label = "sync over ffmpeg tail"
    plan = {
        "action": "sync",
        "fields": {"title": "Neue Stra\u00dfe", "artist": ["Artist One", "Artist Two"], "album": "A" * 31,
                   "year": "2021-03-04", "track": "3/12", "genre": "jazz", "comment": "caf\u00e9 notes"},
        "resolutions": {"artist": ["first"], "album": ["truncate"], "year": ["year"], "track": ["track"]},
    }
    path, reply, original, tail = applied_copy(source, "synced.mp3", plan)
    check(f"{label}: ready", reply.get("ready") is True, str(reply.get("issues", reply.get("error"))))
    check_equal(f"{label}: removes the old tail", reply.get("removedBytes"), 128)
    check_equal(f"{label}: 128 bytes", len(tail), 128)
    edited = read_bytes(path)
    check(f"{label}: audio before the tail unchanged", edited[:-128] == original[:-128])
    check_equal(f"{label}: same length", len(edited), len(original))
    check_equal(f"{label}: mutagen reads the new tail", mutagen_v1(edited),
                {"TIT2": "Neue Stra\u00dfe", "TPE1": "Artist One", "TALB": "A" * 30, "TDRC": "2021",
                 "TRCK": "3", "TCON": "8", "COMM": "caf\u00e9 notes"})
    check(f"{label}: ffmpeg decodes the file without errors", decodes_cleanly(path))
    back, _ = run_harness(path, None)
    check_equal(f"{label}: target is the review of the written tail", reply.get("target"), back)
    check_equal(f"{label}: genre name", back.get("fields", {}).get("genre"), "Jazz")


def sync_appends_and_v10():
    label = "sync onto a bare MP3"
    source = make_mp3("bare.mp3", ["-id3v2_version", "0", "-write_id3v1", "0"])
    plan = {"action": "sync", "version": "1.0",
            "fields": {"title": "Only Title", "artist": "", "album": "", "year": "2005", "track": [],
                       "genre": "(17)", "comment": "version one-oh"}}
    path, reply, original, tail = applied_copy(source, "appended.mp3", plan)
    check(f"{label}: ready", reply.get("ready") is True, str(reply.get("issues", reply.get("error"))))
    check_equal(f"{label}: nothing removed", reply.get("removedBytes"), 0)
    edited = read_bytes(path)
    check(f"{label}: audio kept and tail appended", edited == original + tail and len(tail) == 128)
    check_equal(f"{label}: mutagen reads the tail", mutagen_v1(edited),
                {"TIT2": "Only Title", "TDRC": "2005", "TCON": "17", "COMM": "version one-oh"})
    tags = id3.ID3(path)
    check_equal(f"{label}: mutagen loads the file's tag as ID3v1", tags.version, (1, 1))
    check_equal(f"{label}: mutagen title from the file", str(tags.get("TIT2")), "Only Title")
    check(f"{label}: ffmpeg decodes the file without errors", decodes_cleanly(path))

    reply, tail = run_harness(source, {"action": "sync", "fields": {
        "title": "x", "artist": "", "album": "", "year": "2005-01", "track": "", "genre": "", "comment": ""}})
    check_equal(f"{label}: unresolved year gives no bytes", (reply.get("ready"), tail), (False, b""))
    check_equal(f"{label}: year issue", [i["field"] for i in reply.get("issues", [])], ["year"])


def remove_and_preserve(source):
    label = "remove"
    path, reply, original, tail = applied_copy(source, "removed.mp3", {"action": "remove"})
    check_equal(f"{label}: no bytes", tail, b"")
    edited = read_bytes(path)
    check_equal(f"{label}: file is the bytes before the tail", edited, original[:-128])
    check_equal(f"{label}: mutagen finds no tail", mutagen_v1(edited), None)
    check(f"{label}: ffmpeg decodes the file without errors", decodes_cleanly(path))

    label = "preserve"
    reply, tail = run_harness(source, {})
    check_equal(f"{label}: current tail returned", tail, original[-128:])
    check_equal(f"{label}: nothing removed", reply.get("removedBytes"), 0)


def mutagen_tail_reviewed():
    label = "mutagen tail"
    tags = id3.ID3()
    tags.add(id3.TIT2(encoding=0, text="Hello \u00e9t\u00e9"))
    tags.add(id3.TPE1(encoding=0, text="Someone"))
    tags.add(id3.TALB(encoding=0, text="Record"))
    tags.add(id3.TDRC(encoding=0, text="2001"))
    # MakeID3v1 looks the comment up under the bare key "COMM".
    tags["COMM"] = id3.COMM(encoding=0, lang="eng", desc="", text="note")
    tags.add(id3.TRCK(encoding=0, text="9"))
    tags.add(id3.TCON(encoding=0, text="Jazz"))
    data = id3.MakeID3v1(tags)
    path = os.path.join(ic.WORK, "mutagen-tail.bin")
    with open(path, "wb") as f:
        f.write(b"\xff\xfb\x90\x00" * 8 + data)
    reply, _ = run_harness(path, None)
    check_equal(f"{label}: engine review",
                (reply.get("version"), reply.get("genreCode"), reply.get("fields"), reply.get("warnings")),
                ("1.1", 8, {"title": "Hello \u00e9t\u00e9", "artist": "Someone", "album": "Record",
                            "year": "2001", "comment": "note", "track": "9", "genre": "Jazz"}, []))


def run():
    source = review_matches_mutagen()
    sync_replaces_tail(source)
    sync_appends_and_v10()
    remove_and_preserve(source)
    mutagen_tail_reviewed()


def main():
    return ic.main(__doc__, "id3v1-interop-", run, require_passes=True)


if __name__ == "__main__":
    sys.exit(main())
