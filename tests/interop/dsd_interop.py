#!/usr/bin/python3
"""Interoperability of the DSF and DFF modules.

ffmpeg reads DSF and DFF but writes neither, so the files are built here
(dsd_files.py): DSF in mono and stereo, with and without a tag; DFF with DSD
sound data and native DIIN title and artist, with the ID3 chunk at the top
level or inside PROP, with DST sound data and its frame index, with a COMT
chunk, and files that mutagen tagged. The media adapter, driven through the
test harness, edits copies of them; mutagen reads the ID3 tag back (DSF and
the DFF ID3 chunk), ffprobe and mediainfo the title of DSF and the native
title and artist of DFF, and ffmpeg's audio MD5 must not change. Under each
native policy both places are checked.

Usage: dsd_interop.py PATH/TO/media_harness
Prints "N passed, N failed"; the exit status is 0 only when nothing failed.
"""

import json
import os
import shutil
import subprocess
import sys

import mutagen.dsdiff
import mutagen.dsf
from mutagen.id3 import TIT2, TPE1, TALB

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dsd_files as dsd  # noqa: E402
import interop_common as ic  # noqa: E402
from interop_common import check, check_equal, harness  # noqa: E402


def write(name, data):
    path = os.path.join(ic.WORK, name)
    with open(path, "wb") as out:
        out.write(data)
    return path


def copy(path, name):
    target = os.path.join(ic.WORK, name)
    shutil.copyfile(path, target)
    return target


def packet_md5(path):
    """MD5 of the audio packets as stored (DST frames here are not real DST)."""
    done = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-map", "0:a",
                           "-c", "copy", "-f", "md5", "-"], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else f"error {done.stderr.strip()}"


def mediainfo_general(path):
    done = subprocess.run(["mediainfo", "--Output=JSON", path], capture_output=True, text=True)
    if done.returncode != 0:
        return {}
    return json.loads(done.stdout)["media"]["track"][0]


def mutagen_text(tags, frame):
    if tags is None or frame not in tags:
        return None
    return str(tags[frame].text[0])


def dsf_title(path):
    try:
        return mutagen_text(mutagen.dsf.DSF(path).tags, "TIT2")
    except Exception as error:
        return f"error {error}"


def dff_tags(path):
    try:
        return mutagen.dsdiff.DSDIFF(path).tags
    except Exception as error:
        return {"error": error}


# ---------------------------------------------------------------------------
# DSF


def dsf_checks():
    cases = {
        "stereo, no tag": dsd.dsf(2),
        "mono, no tag": dsd.dsf(1),
        "stereo, tag and zero padding": dsd.dsf(2, tag=dsd.id3v24([("TIT2", "Old"), ("TPE1", "Band")]),
                                                 trailing=b"\0" * 16),
    }
    for name, data in cases.items():
        source = write("source.dsf", data)
        md5 = ic.audio_md5(source)
        check(f"dsf {name}: ffmpeg decodes the source", not md5.startswith("error"), md5)
        edited = copy(source, "edited.dsf")
        status, reply = harness(edited, {"title": "DSF Title ✓", "artist": "DSF Artist", "__values": {
            "genre": ["Jazz", "Blues"]}})
        check_equal(f"dsf {name}: edit answers ok", (status, reply.get("ok")), (0, True))
        check_equal(f"dsf {name}: report title", reply.get("fields", {}).get("title"), "DSF Title ✓")
        check_equal(f"dsf {name}: mutagen title", dsf_title(edited), "DSF Title ✓")
        tags = ic.ffprobe_tags(edited)
        check_equal(f"dsf {name}: ffprobe title", tags.get("title"), "DSF Title ✓")
        check_equal(f"dsf {name}: mediainfo title", mediainfo_general(edited).get("Title"), "DSF Title ✓")
        check_equal(f"dsf {name}: audio unchanged", ic.audio_md5(edited), md5)
        with open(edited, "rb") as f:
            out = f.read()
        check_equal(f"dsf {name}: total size", int.from_bytes(out[12:20], "little"), len(out))

    # A tag mutagen wrote reads, edits, and reads again in mutagen.
    source = write("mutagen.dsf", dsd.dsf(2))
    tagged = mutagen.dsf.DSF(source)
    tagged.add_tags()
    tagged.tags.add(TIT2(encoding=3, text=["From Mutagen"]))
    tagged.tags.add(TALB(encoding=3, text=["Mutagen Album"]))
    tagged.save()
    md5 = ic.audio_md5(source)
    status, reply = harness(source)
    check_equal("dsf mutagen tag: engine reads title", reply.get("fields", {}).get("title"), "From Mutagen")
    check_equal("dsf mutagen tag: writable", reply.get("sourceReadOnly"), False)
    status, reply = harness(source, {"title": "Engine Title"})
    check_equal("dsf mutagen tag: edit ok", reply.get("ok"), True)
    reread = mutagen.dsf.DSF(source).tags
    check_equal("dsf mutagen tag: mutagen reads the edit",
                (mutagen_text(reread, "TIT2"), mutagen_text(reread, "TALB")), ("Engine Title", "Mutagen Album"))
    check_equal("dsf mutagen tag: audio unchanged", ic.audio_md5(source), md5)

    # A stale total size is shown read-only and refuses a change.
    stale = write("stale.dsf", dsd.dsf(2, total_size=5))
    before = ic.read_bytes(stale)
    status, reply = harness(stale, {"title": "x"})
    check_equal("dsf stale size: refused", reply.get("error"),
                "DSF metadata is read only; unchanged copies preserve exact bytes")
    check("dsf stale size: bytes kept", ic.read_bytes(stale) == before)


# ---------------------------------------------------------------------------
# DFF


def native_of(path):
    tags = ic.ffprobe_tags(path)
    return tags.get("title"), tags.get("artist")


def dff_policy_checks():
    tag = dsd.id3v24([("TIT2", "Tag Title"), ("TPE1", "Tag Artist")])
    layouts = {
        "DSD, tag at the end": dsd.dsd_dff(native=("Native Title", "Native Artist"), tag=tag, after=dsd.comt()),
        "DSD, tag in PROP": dsd.form(dsd.fver() + dsd.prop(extra=dsd.chunk(b"ID3 ", tag))
                                     + dsd.diin("Native Title", "Native Artist") + dsd.dsd_sound()),
        "DST, native text before the sound": dsd.dst_file(150, 7, before=dsd.diin("Native Title", "Native Artist"),
                                                          after=dsd.chunk(b"ID3 ", tag)),
    }
    expected_native = {
        "sync": ("Policy Title", "Policy Artist"),
        "preserve": ("Native Title", "Native Artist"),
        "remove": (None, None),
    }
    for name, data in layouts.items():
        source = write("source.dff", data)
        dst = b"DST " in data[:200]
        md5 = packet_md5(source) if dst else ic.audio_md5(source)
        check(f"dff {name}: ffmpeg reads the source", not md5.startswith("error"), md5)
        status, reply = harness(source)
        check_equal(f"dff {name}: source reads", (status, reply.get("sourceReadOnly")), (0, False))
        for policy, native in expected_native.items():
            edited = copy(source, f"{policy}.dff")
            status, reply = harness(edited, {"title": "Policy Title", "artist": "Policy Artist",
                                             "__dff": {"native": policy}})
            label = f"dff {name}, {policy}"
            check(f"{label}: edit answers ok", status == 0 and reply.get("ok") is True, reply.get("error", ""))
            in_prop = "PROP" in name
            if not in_prop:  # mutagen looks for the ID3 chunk at the top level only
                tags = dff_tags(edited)
                check_equal(f"{label}: mutagen reads the ID3 title",
                            (mutagen_text(tags, "TIT2"), mutagen_text(tags, "TPE1")), ("Policy Title", "Policy Artist"))
            check_equal(f"{label}: report title", reply.get("fields", {}).get("title"), "Policy Title")
            # Without native text ffprobe shows an ID3 chunk inside PROP, and
            # mediainfo one at the top level.
            shown = ("Policy Title", "Policy Artist") if policy == "remove" and in_prop else native
            check_equal(f"{label}: ffprobe reads the native text", native_of(edited), shown)
            if not dst:
                check_equal(f"{label}: mediainfo title", mediainfo_general(edited).get("Title"),
                            native[0] or (None if in_prop else "Policy Title"))
            check_equal(f"{label}: audio unchanged", packet_md5(edited) if dst else ic.audio_md5(edited), md5)
            status, again = harness(edited)
            check_equal(f"{label}: reads back writable", (status, again.get("sourceReadOnly")), (0, False))
            data_out = ic.read_bytes(edited)
            check_equal(f"{label}: form size", int.from_bytes(data_out[4:12], "big") + 12, len(data_out))


def dff_mutagen_checks():
    # mutagen appends an ID3 chunk and fixes the form size; the engine reads
    # and edits what it wrote, and mutagen reads the engine's result.
    source = write("mutagen.dff", dsd.dsd_dff(native=("Native", "Someone")))
    md5 = ic.audio_md5(source)
    tagged = mutagen.dsdiff.DSDIFF(source)
    tagged.add_tags()
    tagged.tags.add(TIT2(encoding=3, text=["Native"]))
    tagged.tags.add(TPE1(encoding=3, text=["Someone"]))
    tagged.tags.add(TALB(encoding=3, text=["Mutagen Album"]))
    tagged.save()
    status, reply = harness(source)
    check_equal("dff mutagen tag: engine reads it", (reply.get("tagType"), reply.get("fields", {}).get("album")),
                ("Id3v2", "Mutagen Album"))
    check_equal("dff mutagen tag: writable", reply.get("sourceReadOnly"), False)
    status, reply = harness(source, {"album": "Engine Album", "title": "Engine Title"})
    check("dff mutagen tag: edit ok", reply.get("ok") is True, reply.get("error", ""))
    tags = dff_tags(source)
    check_equal("dff mutagen tag: mutagen reads the edit",
                (mutagen_text(tags, "TIT2"), mutagen_text(tags, "TALB")), ("Engine Title", "Engine Album"))
    check_equal("dff mutagen tag: native title synced", native_of(source), ("Engine Title", "Someone"))
    check_equal("dff mutagen tag: audio unchanged", ic.audio_md5(source), md5)

    # A file without tag: the first edit of a field the native text cannot
    # hold creates the ID3 chunk that mutagen then reads.
    bare = write("bare.dff", dsd.dsd_dff(native=("Only Native", "Native Artist")))
    status, reply = harness(bare, {"composer": "A Composer"})
    check("dff created tag: edit ok", reply.get("ok") is True, reply.get("error", ""))
    tags = dff_tags(bare)
    check_equal("dff created tag: mutagen reads seeded and new frames",
                (mutagen_text(tags, "TIT2"), mutagen_text(tags, "TPE1"), mutagen_text(tags, "TCOM")),
                ("Only Native", "Native Artist", "A Composer"))


def body():
    dsf_checks()
    dff_policy_checks()
    dff_mutagen_checks()


if __name__ == "__main__":
    sys.exit(ic.main(__doc__, "dsd-interop-", body, require_passes=True))
