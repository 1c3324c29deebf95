#!/usr/bin/python3
"""Interoperability of the Vorbis-comment path with independent readers.

FLAC, Ogg Vorbis, Opus and Speex files are made by ffmpeg (lavfi sine); a
format whose encoder is missing is skipped. mutagen writes a comment list
with mixed-case and unmapped names, the engine (through the media harness)
edits the copy in place, and ffprobe, metaflac and mutagen read the result:
standard fields as written, comment names, case and order kept, pictures
readable with their picture information, and the decoded audio
(`ffmpeg -i F -map 0:a -f md5 -`) identical before and after every edit.

Usage: vorbis_path_interop.py PATH/TO/media_harness
Prints "N passed, N failed"; the exit status is 0 only when nothing failed.
"""

import base64
import json
import os
import shutil
import subprocess
import sys

import mutagen
from mutagen.flac import Picture

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as ic  # noqa: E402
from interop_common import check, check_equal, audio_md5, harness, read_bytes  # noqa: E402


FORMATS = [
    # name, file, encoder, ffmpeg options, report format
    ("flac", "a.flac", "flac", ["-c:a", "flac"], "Flac"),
    ("vorbis", "a.ogg", "libvorbis", ["-c:a", "libvorbis"], "Vorbis"),
    ("opus", "a.opus", "libopus", ["-c:a", "libopus"], "Opus"),
    ("speex", "a.spx", "libspeex", ["-ar", "16000", "-c:a", "libspeex", "-f", "ogg"], "Speex"),
]

SOURCE_COMMENTS = [("Title", "Original"), ("mood", "calm"), ("my custom", "c1"), ("ARTIST", "Old"),
                   ("album artist", "Band"), ("KEY", "Am")]


def png_bytes(width, height, noise=0):
    return ic.png_bytes(width, height, noise, pixel=b"\x10\x20\x30")


def picture_record(data, kind, description):
    return {"mime": "image/png", "type": kind, "description": description,
            "data": base64.b64encode(data).decode("ascii")}


def encoders():
    result = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else ""


def ffprobe(path):
    """Tags of the file and of its audio stream (lower-case keys), and the
    number of attached pictures."""
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                             "format_tags:stream=codec_type:stream_tags:stream_disposition=attached_pic",
                             "-of", "json", path], capture_output=True, text=True)
    if result.returncode != 0:
        return {}, -1
    data = json.loads(result.stdout)
    tags = {k.lower(): v for k, v in data.get("format", {}).get("tags", {}).items()}
    pictures = 0
    for stream in data.get("streams", []):
        if stream.get("codec_type") == "audio":
            tags.update({k.lower(): v for k, v in stream.get("tags", {}).items()})
        elif stream.get("disposition", {}).get("attached_pic"):
            pictures += 1
    return tags, pictures


def mutagen_comments(path):
    """The comment list in stored order, picture comments left out, and the
    pictures (type, mime, description, width, height, depth, data)."""
    audio = mutagen.File(path)
    comments = [(k, v) for k, v in audio.tags if k.upper() != "METADATA_BLOCK_PICTURE"]
    if hasattr(audio, "pictures"):
        pictures = list(audio.pictures)
    else:
        pictures = [Picture(base64.b64decode(v)) for k, v in audio.tags if k.upper() == "METADATA_BLOCK_PICTURE"]
    return comments, [(p.type, p.mime, p.desc, p.width, p.height, p.depth, p.data) for p in pictures]


def set_source_comments(path):
    audio = mutagen.File(path)
    audio.tags.clear()
    audio.tags.extend(SOURCE_COMMENTS)
    audio.save()


def metaflac_checks(label, path, expected_comments, pictures):
    result = subprocess.run(["metaflac", "--export-tags-to=-", path], capture_output=True)
    lines = result.stdout.decode("utf-8").splitlines()
    check_equal(f"{label} metaflac comments", lines, [f"{k}={v}" for k, v in expected_comments])
    for index, (kind, data) in enumerate(pictures):
        out = os.path.join(ic.WORK, f"picture{index}.png")
        result = subprocess.run(["metaflac", f"--block-number={index + 2}", f"--export-picture-to={out}", path],
                                capture_output=True)
        check(f"{label} metaflac picture {index}", result.returncode == 0 and read_bytes(out) == data,
              result.stderr.decode(errors="replace"))
    result = subprocess.run(["flac", "-s", "-t", path], capture_output=True)
    check(f"{label} flac -t", result.returncode == 0, result.stderr.decode(errors="replace"))


def run_format(name, filename, options, report_format):
    source = ic.ffmpeg_make(filename, options)
    if source is None:
        print(f"SKIP {name}: ffmpeg could not write it")
        return
    set_source_comments(source)
    md5 = audio_md5(source)
    check(f"{name} source decodes", md5.startswith("MD5="), md5)

    status, reply = harness(source)
    check_equal(f"{name} inspect status", status, 0)
    check_equal(f"{name} format", reply.get("format"), report_format)
    check_equal(f"{name} inspected title", reply.get("fields", {}).get("title"), "Original")
    check_equal(f"{name} inspected albumArtist", reply.get("fields", {}).get("albumArtist"), "Band")
    check_equal(f"{name} inspected custom", [e["key"] for e in reply.get("custom", [])], ["my custom"])

    # Edit 1: standard fields, several values, custom names, two pictures.
    path = os.path.join(ic.WORK, "edited-" + filename)
    shutil.copyfile(source, path)
    front = png_bytes(4, 3)
    back = png_bytes(2, 5)
    edits = {"artist": "Äpfel ✓", "album": "The Album", "year": "2024", "track": "3/12", "genre": "Jazz",
             "comment": "A comment", "__values": {"composer": ["C1", "C2"]},
             "__custom": {"Release Note": ["n1", "n2"], "my custom": ["c1"]},
             "__artwork": [picture_record(front, 3, "front"), picture_record(back, 4, "back")]}
    status, reply = harness(path, edits)
    check_equal(f"{name} edit status", (status, reply.get("ok")), (0, True))
    expected = [("Title", "Original"), ("mood", "calm"), ("my custom", "c1"), ("album artist", "Band"),
                ("KEY", "Am"), ("ARTIST", "Äpfel ✓"), ("ALBUM", "The Album"), ("DATE", "2024"),
                ("TRACKNUMBER", "3"), ("TRACKTOTAL", "12"), ("GENRE", "Jazz"), ("COMMENT", "A comment"),
                ("COMPOSER", "C1"), ("COMPOSER", "C2"), ("Release Note", "n1"), ("Release Note", "n2")]
    comments, pictures = mutagen_comments(path)
    check_equal(f"{name} mutagen comments in order", comments, expected)
    check_equal(f"{name} mutagen pictures", pictures,
                [(3, "image/png", "front", 4, 3, 24, front), (4, "image/png", "back", 2, 5, 24, back)])
    tags, probe_pictures = ffprobe(path)
    for key, value in (("title", "Original"), ("artist", "Äpfel ✓"), ("album", "The Album"), ("date", "2024"),
                       ("genre", "Jazz"), ("comment", "A comment"), ("release note", "n1;n2")):
        check_equal(f"{name} ffprobe {key}", tags.get(key), value)
    check_equal(f"{name} ffprobe attached pictures", probe_pictures, 2)
    check_equal(f"{name} audio after edit", audio_md5(path), md5)
    if name == "flac":
        metaflac_checks(name, path, expected, [(3, front), (4, back)])
    check_equal(f"{name} reported fields", {k: reply.get("fields", {}).get(k) for k in ("artist", "track", "year")},
                {"artist": "Äpfel ✓", "track": "3/12", "year": "2024"})
    check_equal(f"{name} reported custom", [(e["key"], e["values"]) for e in reply.get("custom", [])],
                [("my custom", ["c1"]), ("Release Note", ["n1", "n2"])])
    check_equal(f"{name} reported artwork", [(a["type"], a["description"]) for a in reply.get("artwork", [])],
                [(3, "front"), (4, "back")])

    # Edit 2: a large picture grows the header past its pages and padding.
    big = png_bytes(8, 8, noise=600000)
    kept = reply.get("artwork", [])[:1]
    status, reply = harness(path, {"__artwork": kept + [picture_record(big, 0, "big")]})
    check_equal(f"{name} large picture status", (status, reply.get("ok")), (0, True))
    comments, pictures = mutagen_comments(path)
    check_equal(f"{name} comments kept with a large picture", comments, expected)
    check_equal(f"{name} large picture readable", [(p[0], p[2], p[6] == (front if p[0] == 3 else big)) for p in pictures],
                [(3, "front", True), (0, "big", True)])
    check_equal(f"{name} audio after large picture", audio_md5(path), md5)
    if name == "flac":
        metaflac_checks(f"{name} large", path, expected, [(3, front), (0, big)])

    # Edit 3: pictures and the artist removed, the header shrinks again.
    status, reply = harness(path, {"artist": "", "__artwork": [], "__custom": {"Release Note": []}})
    check_equal(f"{name} shrink status", (status, reply.get("ok")), (0, True))
    comments, pictures = mutagen_comments(path)
    shrunk = [c for c in expected if c[0] not in ("ARTIST", "Release Note")]
    check_equal(f"{name} comments after removal", comments, shrunk)
    check_equal(f"{name} no pictures left", pictures, [])
    tags, probe_pictures = ffprobe(path)
    check_equal(f"{name} ffprobe without artist", (tags.get("artist"), probe_pictures), (None, 0))
    check_equal(f"{name} audio after shrink", audio_md5(path), md5)
    if name == "flac":
        metaflac_checks(f"{name} shrunk", path, shrunk, [])

    # A refused edit leaves the file byte for byte.
    before = read_bytes(path)
    status, reply = harness(path, {"title": "x", "__custom": {"Label": ["no"]}})
    check_equal(f"{name} reserved custom name", (status, reply.get("error")),
                (1, "Invalid/reserved Vorbis custom name; use its dedicated field"))
    check(f"{name} refused edit writes nothing", read_bytes(path) == before)


def duplicate_comment_block(source):
    """A FLAC copy whose comment block appears twice: refused even for an inspection."""
    blocks, audio = ic.flac_blocks(read_bytes(source))
    comment = [b for b in blocks if b[0] == 4]
    path = os.path.join(ic.WORK, "duplicate.flac")
    with open(path, "wb") as f:
        f.write(ic.flac_build(blocks + comment, audio))
    status, reply = harness(path)
    check_equal("duplicate VORBIS_COMMENT blocks", (status, reply.get("error")),
                (1, "file contains multiple `VORBIS_COMMENT` blocks"))
    status, reply = harness(path, "{not json")
    check_equal("duplicate blocks answer before the edits", reply.get("error"),
                "file contains multiple `VORBIS_COMMENT` blocks")


def run():
    available = encoders()
    if "Encoders:" not in available:
        print("SKIP: ffmpeg is not available")
        return
    for name, filename, encoder, options, report_format in FORMATS:
        if f" {encoder} " not in available:
            print(f"SKIP {name}: no {encoder} encoder")
            continue
        run_format(name, filename, options, report_format)
    flac_source = os.path.join(ic.WORK, "a.flac")
    if os.path.exists(flac_source):
        duplicate_comment_block(flac_source)


def main():
    return ic.main(__doc__, "vorbis-interop-", run)


if __name__ == "__main__":
    sys.exit(main())
