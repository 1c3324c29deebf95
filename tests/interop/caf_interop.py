#!/usr/bin/python3
"""Interoperability of the CAF information-chunk module.

ffmpeg makes CAF files (lavfi sine) as PCM and ALAC, with an information
chunk ("encoder", "title" and "date" given with -metadata) and without one
(-fflags +bitexact -map_metadata -1), where the first edit inserts the chunk
in front of the audio data. The media adapter, driven through the test
harness over copies of them, writes edits that grow and then shrink the
chunk; ffprobe and mediainfo read the copies back (standard keys, the "date"
alias kept, comma lists and a custom key), the decoded audio stays identical
(`ffmpeg -f md5`), and every chunk other than "info" keeps its bytes and its
order. A refused edit and an edit that changes nothing leave every byte.

Usage: caf_interop.py PATH/TO/media_harness
Prints "N passed, N failed"; the exit status is 0 only when nothing failed.
"""

import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as ic  # noqa: E402
from interop_common import check, check_equal, audio_md5, harness, read_bytes  # noqa: E402

COMMA_MESSAGE = "CAF list values cannot contain commas; commas separate native values"

GROW = {
    # ffprobe shows at most 1,023 bytes of a value.
    "title": "Tïtle ✓ " + "x" * 900,
    "year": "2024",
    "artist": "Ann",
    "comment": "one, two",
    "composer": "Composer Name",
    "__values": {"genre": ["Rock", "Pop"]},
    "__custom": {"Mood": ["Calm", "Warm"], "Energy Level": ["très haut"]},
}

SHRINK = {"title": "", "comment": "short", "__custom": {"Mood": []}}


def chunks(data):
    """(type, whole chunk bytes) of each chunk in file order."""
    out, at = [], 8
    while at + 12 <= len(data):
        kind = data[at:at + 4].decode("latin-1")
        size = struct.unpack(">q", data[at + 4:at + 12])[0]
        if size < 0:
            size = len(data) - at - 12
        out.append((kind, data[at:at + 12 + size]))
        at += 12 + size
    return out


def kept(data):
    return [(kind, whole) for kind, whole in chunks(data) if kind != "info"]


def mediainfo_tags(path):
    """The General track's fields, with the ones mediainfo files under
    "extra" merged in; {"error": ...} when mediainfo refuses the file."""
    result = subprocess.run(["mediainfo", "--Output=JSON", path], capture_output=True, text=True)
    if result.returncode != 0:
        return {"error": result.stderr.strip()}
    try:
        tracks = json.loads(result.stdout)["media"]["track"]
    except (ValueError, KeyError, TypeError) as error:
        return {"error": str(error)}
    general = next((t for t in tracks if t.get("@type") == "General"), {})
    merged = {k: v for k, v in general.items() if k != "extra"}
    merged.update(general.get("extra", {}))
    return merged


def expected_keys(year_key, edits_stage):
    if edits_stage == "grown":
        return {
            "title": GROW["title"],
            year_key: "2024",
            "artist": "Ann",
            "comments": "one, two",
            "composer": "Composer Name",
            "genre": "Rock,Pop",
            "Mood": "Calm,Warm",
            "Energy Level": "très haut",
        }
    return {
        year_key: "2024",
        "artist": "Ann",
        "comments": "short",
        "genre": "Rock,Pop",
        "Energy Level": "très haut",
    }


def mediainfo_name(key):
    # mediainfo writes spaces in extra field names as underscores.
    return key.replace(" ", "_")


def check_readers(name, path, year_key, stage):
    expected = expected_keys(year_key, stage)
    probe = ic.ffprobe_tags(path, lower=False)
    info = mediainfo_tags(path)
    for key, value in expected.items():
        check_equal(f"{name} {stage}: ffprobe {key}", probe.get(key), value)
        check_equal(f"{name} {stage}: mediainfo {key}", info.get(mediainfo_name(key), info.get(key)), value)
    if stage == "shrunk":
        check(f"{name} {stage}: ffprobe has no title", "title" not in probe, repr(probe.get("title")))
        check(f"{name} {stage}: ffprobe has no Mood", "Mood" not in probe, repr(probe.get("Mood")))
    # The alias in use stays the only key of the year.
    other = "year" if year_key == "date" else "date"
    check(f"{name} {stage}: no second year key", other not in probe, repr(probe.get(other)))


def check_file(name, source, had_info):
    path, original, md5_before = ic.edited_copy(name, source)

    status, before = harness(path)
    check_equal(f"{name}: inspection", (status, before.get("ok"), before.get("format"), before.get("tagType")),
                (0, True, "Caf", "CafInfo"))
    check_equal(f"{name}: ffmpeg's title", before.get("fields", {}).get("title"), "Tone" if had_info else "")
    check_equal(f"{name}: ffmpeg's date as year", before.get("fields", {}).get("year"), "2020" if had_info else "")

    # Refused and unchanged edits keep every byte.
    status, refused = harness(path, {"title": "A,B"})
    check_equal(f"{name}: comma refused", (status, refused.get("error")), (1, COMMA_MESSAGE))
    status, same = harness(path, {"title": before["fields"]["title"], "__artwork": []})
    check_equal(f"{name}: unchanged edit", (status, same.get("ok")), (0, True))
    check(f"{name}: refused and unchanged edits keep the file", read_bytes(path) == original)

    year_key = "date" if had_info else "year"
    for stage, edits in (("grown", GROW), ("shrunk", SHRINK)):
        status, reply = harness(path, edits)
        check_equal(f"{name} {stage}: edit", (status, reply.get("ok"), reply.get("error")), (0, True, None))
        data = read_bytes(path)
        check_equal(f"{name} {stage}: other chunks keep bytes and order", kept(data), kept(original))
        kinds = [kind for kind, _ in chunks(data)]
        check_equal(f"{name} {stage}: one info chunk", kinds.count("info"), 1)
        if not had_info:
            check_equal(f"{name} {stage}: info right in front of data",
                        kinds[kinds.index("info") + 1] if "info" in kinds else None, "data")
        check_equal(f"{name} {stage}: decoded audio", audio_md5(path), md5_before)
        check_readers(name, path, year_key, stage)
        if stage == "grown":
            check_equal(f"{name}: report year", reply.get("fields", {}).get("year"), "2024")
            check_equal(f"{name}: report genres", reply.get("multiple", {}).get("genre"), ["Rock", "Pop"])
        if had_info:
            check_equal(f"{name} {stage}: ffmpeg's encoder entry kept",
                        ic.ffprobe_tags(path, lower=False).get("encoder", "").startswith("Lavf"), True)


def body():
    tags = ["-metadata", "title=Tone", "-metadata", "date=2020"]
    bare = ["-fflags", "+bitexact", "-map_metadata", "-1"]
    files = [
        ("pcm", "pcm.caf", ["-c:a", "pcm_s16le"] + tags, True),
        ("alac", "alac.caf", ["-c:a", "alac"] + tags, True),
        ("bare pcm", "bare-pcm.caf", ["-c:a", "pcm_s16le"] + bare, False),
        ("bare alac", "bare-alac.caf", ["-c:a", "alac"] + bare, False),
    ]
    for name, file_name, options, had_info in files:
        source = ic.ffmpeg_make(file_name, options + ["-f", "caf"])
        check(f"{name}: ffmpeg made the file", source is not None)
        if source is None:
            continue
        kinds = [kind for kind, _ in chunks(read_bytes(source))]
        check_equal(f"{name}: ffmpeg's information chunk", "info" in kinds, had_info)
        if "alac" in name:
            check(f"{name}: packet table behind the data", kinds.index("pakt") > kinds.index("data"), repr(kinds))
        check_file(name, source, had_info)


if __name__ == "__main__":
    sys.exit(ic.main(__doc__, "caf-interop-", body, require_passes=True))
