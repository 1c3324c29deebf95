#!/usr/bin/python3
"""Interoperability of the ID3 compatibility converter with mutagen.

MP3 files are made by ffmpeg (lavfi sine) with an ID3v2.3 or ID3v2.4 tag.
The engine, driven through the test harness, converts the leading tag to the
other version; the converted tag is written in front of the file's audio
bytes. mutagen must read the new version and the same values back, ffmpeg
must still decode the file, and the audio bytes must be unchanged.

Usage: compat_interop.py PATH/TO/fernlock_harness
Prints "N passed, N failed"; the exit status is 0 only when nothing failed.
"""

import os
import sys

import mutagen.id3 as id3

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as ic  # noqa: E402
from interop_common import check, check_equal, decodes_cleanly, read_bytes  # noqa: E402

FIELDS = {"title": "Night Drive", "artist": "Ada Example", "album": "Blue", "date": "2004", "track": "3",
          "genre": "Rock"}
FRAMES = {"TIT2": "Night Drive", "TPE1": "Ada Example", "TALB": "Blue", "TRCK": "3", "TCON": "Rock"}


def tag_extent(data):
    """Bytes of the leading ID3v2 tag, header included (footer counted)."""
    if data[:3] != b"ID3":
        return 0
    size = (data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9]
    return size + 10 + (10 if data[3] == 4 and data[5] & 0x10 else 0)


def convert(source_version, target_version):
    label = f"v2.{source_version} to v2.{target_version}"
    metadata = []
    for key, value in FIELDS.items():
        metadata += ["-metadata", f"{key}={value}"]
    source = ic.ffmpeg_make(f"v{source_version}.mp3", ["-c:a", "libmp3lame", "-b:a", "128k",
                                                       "-id3v2_version", str(source_version)] + metadata,
                            duration=2, required=True)
    original = read_bytes(source)
    check_equal(f"{label}: ffmpeg wrote the source version", original[3], source_version)

    reply, tag = ic.run_fernlock("compat", source, {"__id3": {"version": target_version}})
    check(f"{label}: conversion ready", reply.get("ok") is True and reply.get("ready") is True, str(reply)[:300])
    check(f"{label}: converted tag returned", tag[:3] == b"ID3" and tag[3] == target_version, repr(tag[:10]))
    if not tag:
        return

    converted = os.path.join(ic.WORK, f"converted-{source_version}-{target_version}.mp3")
    audio = original[tag_extent(original):]
    with open(converted, "wb") as f:
        f.write(tag + audio)
    check_equal(f"{label}: audio bytes unchanged", read_bytes(converted)[tag_extent(tag):], audio)
    check(f"{label}: ffmpeg still decodes", decodes_cleanly(converted))

    tags = id3.ID3(converted)
    check_equal(f"{label}: mutagen reads the version", tags.version[:2], (2, target_version))
    for frame, value in FRAMES.items():
        got = tags.get(frame)
        check_equal(f"{label}: {frame}", got.text[0] if got else None, value)
    year = tags.get("TDRC")
    check_equal(f"{label}: year", str(year.text[0]) if year else None, "2004")


def run():
    convert(3, 4)
    convert(4, 3)


def main():
    return ic.main(__doc__, "compat-interop-", run, require_passes=True)


if __name__ == "__main__":
    sys.exit(main())
