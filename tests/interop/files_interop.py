#!/usr/bin/python3
"""Rename and batch engines over real files, through the files harness.

Renames: the review's refusals (paths, links, size, CD+G pairing,
collisions), the apply against changes made after the review (an edited
source, a new destination, a lock held by a live writer, a folder that cannot
be written), the undo, and after
every apply unchanged SHA-256 digests and no lock or temporary file left.
Batch edits: set, clear and clean written into ffmpeg-made MP3, FLAC and M4A
files, read back with mutagen; the audio stays the same and each backup is
the original byte for byte.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import mutagen

HARNESS = sys.argv[1]
WRITE_HARNESS = os.environ.get("SABLECREST_WRITE_HARNESS", "")
FAILURES = []
RENDER_CACHE = None  # set by main


def check(condition, label):
    if not condition:
        FAILURES.append(label)
        print("FAIL:", label)


RENDERED = {}  # (suffix, tags, length) -> a pristine rendering, copied for every file asking for it


def make_audio(path, title="Song", artist="Artist", comment=None, seconds=1):
    key = (os.path.splitext(path)[1], title, artist, comment, seconds)
    if key not in RENDERED:
        rendered = os.path.join(RENDER_CACHE, f"{len(RENDERED)}{key[0]}")
        command = ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}",
                   "-metadata", f"title={title}", "-metadata", f"artist={artist}"]
        if comment is not None:
            command += ["-metadata", f"comment={comment}"]
        if path.endswith(".m4a"):
            command += ["-c:a", "aac"]
        subprocess.run(command + [rendered], check=True)
        RENDERED[key] = rendered
    shutil.copyfile(RENDERED[key], path)


def set_comment(path, text):
    """A comment in each format's own comment field (ffmpeg's MP3 comment is a TXXX frame)."""
    tags = mutagen.File(path)
    if path.endswith(".mp3"):
        from mutagen.id3 import COMM
        tags.tags.add(COMM(encoding=3, lang="eng", desc="", text=[text]))
    elif path.endswith(".m4a"):
        tags["\xa9cmt"] = [text]
    else:
        tags["comment"] = [text]
    tags.save()


def comment_of(path):
    tags = mutagen.File(path)
    if path.endswith(".mp3"):
        return [str(t) for key, frame in tags.tags.items() if key.startswith("COMM") for t in frame.text]
    if path.endswith(".m4a"):
        return list(tags.tags.get("\xa9cmt", []))
    return list(tags.get("comment", []))


def sha(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def audio_md5(path):
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"],
                          check=True, capture_output=True, text=True).stdout.strip()


def run(mode, request, folder, between=(), as_user=(), harness=None, env=None):
    """Runs the harness (or the copy `harness`, with `env` added to the
    environment); `between` holds one callable per pause (or None);
    `as_user` is a command prefix that runs it as another user."""
    request = dict(request)
    request["pause"] = bool(between)
    request_path = os.path.join(folder, "..", "request.json")
    with open(request_path, "w") as handle:
        json.dump(request, handle)
    process = subprocess.Popen([*as_user, harness or HARNESS, mode, request_path], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, TMPDIR=os.path.join(folder, ".."), **(env or {})))
    results = []
    steps = list(between)
    while True:
        line = process.stdout.readline()
        if not line:
            break
        results.append(json.loads(line))
        if steps:
            action = steps.pop(0)
            if action:
                action()
            process.stdin.write("go\n")
            process.stdin.flush()
    errors = process.stderr.read()
    process.wait()
    check(process.returncode == 0, f"{mode}: exit code {process.returncode}: {errors}")
    return results


def leftovers(folder):
    return [name for name in os.listdir(folder)
            if name.endswith(".sablecrest.lock") or name.startswith(".sablecrest-rename-")]


class Scratch:
    def __init__(self, root, name):
        self.path = os.path.join(root, name, "files")
        os.makedirs(self.path)

    def file(self, name, data=None, audio=True):
        path = os.path.join(self.path, name)
        if data is not None:
            with open(path, "wb") as handle:
                handle.write(data)
        elif audio:
            make_audio(path)
        return path


def rename_review_cases(root):
    s = Scratch(root, "review")
    a = s.file("a1.mp3")
    b = s.file("a2.mp3", open(a, "rb").read())
    prefix = {"prefix": "X "}

    # No path, 129 paths.
    for paths in ([], [a] * 129):
        out = run("rename-review", {"paths": paths, "rules": prefix}, s.path)[0]
        check(out["error"] == "Choose between 1 and 128 audio files." and out["rows"] == [],
              f"{len(paths)} paths refused")
    # 128 paths of one file: the first is planned, the repeats are refused.
    out = run("rename-review", {"paths": [a] * 128, "rules": prefix}, s.path)[0]
    check(out["error"] == "" and len(out["rows"]) == 128, "128 paths reviewed")

    # Cancelled before the first file: no row.
    out = run("rename-review", {"paths": [a], "rules": prefix, "cancelled": True}, s.path)[0]
    check(out["error"] == "Preview cancelled. No files renamed." and out["rows"] == [], "review cancelled")

    # A repeated path (also in another letter case) and a text file.
    text = s.file("notes.txt", b"x")
    upper = os.path.join(s.path, "A1.MP3")
    out = run("rename-review", {"paths": [a, a, upper, text], "rules": prefix}, s.path)[0]
    statuses = [(r["status"], r["message"]) for r in out["rows"]]
    check(statuses[0][0] == "Ready", "first of a repeated path is ready")
    for index in (1, 2, 3):
        check(statuses[index] == ("Blocked", "Choose unique supported audio files."), f"refused admission {index}")

    # Unchanged name, letter case only, an existing destination.
    out = run("rename-review", {"paths": [a], "rules": {}}, s.path)[0]
    check((out["rows"][0]["status"], out["rows"][0]["message"]) == ("Unchanged", "No rename needed."), "unchanged")
    check(out["rows"][0]["steps"] == [] and not out["rows"][0]["ready"], "unchanged plans no step")
    out = run("rename-review", {"paths": [a], "rules": {"case": "upper"}}, s.path)[0]
    check(out["rows"][0]["status"] == "Ready" and out["rows"][0]["after"] == "A1.mp3", "case change is ready")
    out = run("rename-review", {"paths": [a], "rules": {"find": "1", "replace": "2"}}, s.path)[0]
    check(out["rows"][0]["message"] == "Destination already exists. Nothing is overwritten.", "destination exists")

    # Collisions: both rows blocked.
    out = run("rename-review", {"paths": [a, b], "rules": {"find": "[12]", "regex": True, "replace": ""}}, s.path)[0]
    check([r["message"] for r in out["rows"]] ==
          ["Two selected files share a source or destination name. Adjust the rules or scope."] * 2, "collision")

    # Symbolic link, hard link, a file reached through a linked folder.
    link = os.path.join(s.path, "link.mp3")
    os.symlink(a, link)
    hard_source = s.file("hard.mp3", open(a, "rb").read())
    os.link(hard_source, os.path.join(s.path, "hard2.mp3"))
    linked_folder = os.path.join(root, "review", "linked")
    os.symlink(s.path, linked_folder)
    out = run("rename-review", {"paths": [link, hard_source, os.path.join(linked_folder, "a2.mp3")],
                                "rules": prefix}, s.path)[0]
    check([r["message"] for r in out["rows"]] == [
        "Choose a regular local file; symbolic links are refused.",
        "Hard-linked files or unreadable link identities cannot be renamed.",
        "Open the file from its real folder, without symbolic-link folders."], "link identities")

    # Exactly 4 GiB passes, one byte more is refused (sparse files).
    big = s.file("big.mp3", b"")
    os.truncate(big, 4294967296)
    bigger = s.file("bigger.mp3", b"")
    os.truncate(bigger, 4294967297)
    out = run("rename-review", {"paths": [big, bigger], "rules": prefix}, s.path)[0]
    check(out["rows"][0]["status"] == "Ready", "4 GiB accepted")
    check(out["rows"][1]["message"] == "File exceeds the 4 GiB limit.", "4 GiB + 1 refused")
    os.remove(big)
    os.remove(bigger)


def cdg_cases(root):
    s = Scratch(root, "cdg")
    song = s.file("Song.mp3")
    s.file("Song.CdG", b"cdg")
    out = run("rename-review", {"paths": [song], "rules": {"prefix": "01 "}, "pairCdg": True}, s.path)[0]
    row = out["rows"][0]
    check(len(row["steps"]) == 2 and row["steps"][1]["target"].endswith("/01 Song.CdG"), "CDG keeps its suffix")
    check(row["sidecar"] == "Song.CdG → 01 Song.CdG", "CDG sidecar text")
    out = run("rename-review", {"paths": [song], "rules": {"prefix": "01 "}, "pairCdg": False}, s.path)[0]
    check(len(out["rows"][0]["steps"]) == 1 and out["rows"][0]["sidecar"] ==
          "Paired CDG will stay at its old name (pairing will be broken).", "pairing off")
    s.file("Song.cdg", b"other")
    for pair in (True, False):
        out = run("rename-review", {"paths": [song], "rules": {"prefix": "01 "}, "pairCdg": pair}, s.path)[0]
        check(out["rows"][0]["message"] ==
              "Multiple paired CDG candidates. Resolve the pair individually first.", f"two candidates {pair}")


def apply_cases(root):
    s = Scratch(root, "apply")
    names = ["one.mp3", "two.mp3", "three.mp3", "four.mp3"]
    paths = [s.file(name) for name in names]
    s.file("one.cdg", b"graphics")
    before = {name: sha(os.path.join(s.path, name)) for name in os.listdir(s.path)}
    lock_holder = []

    def change_after_review():
        with open(paths[1], "ab") as handle:
            handle.write(b"\0")
        # A destination that appears after the review.
        with open(os.path.join(s.path, "X three.mp3"), "wb") as handle:
            handle.write(b"keep me")
        # A live writer holding the lock of four.mp3 for longer than 30 s.
        holder = subprocess.Popen([WRITE_HARNESS, "lock", paths[3]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        holder.stdout.readline()
        old = time.time() - 120
        os.utime(paths[3] + ".sablecrest.lock", (old, old))
        lock_holder.append(holder)

    review, applied = run("rename-apply", {"paths": paths, "rules": {"prefix": "X "}}, s.path,
                          between=[change_after_review])
    for holder in lock_holder:
        holder.kill()
        holder.wait()
    rows = applied["rows"]
    check(review["rows"][0]["ready"] and len(review["rows"][0]["steps"]) == 2, "reviewed with CDG")
    check((rows[0]["status"], rows[0]["message"]) == ("Renamed", "Renamed and verified. File bytes unchanged."),
          "renamed")
    check((rows[1]["status"], rows[1]["message"]) == ("Failed", "Source changed since preview. Preview again."),
          "changed source")
    check((rows[2]["status"], rows[2]["message"]) ==
          ("Failed", "Destination already exists. Nothing is overwritten."), "new destination")
    check(open(os.path.join(s.path, "X three.mp3"), "rb").read() == b"keep me", "destination untouched")
    check((rows[3]["status"], rows[3]["message"]) ==
          ("Failed", "Another operation owns a source or destination."), "live lock older than 30 s")
    check(applied["renamed"] == {paths[0]: os.path.join(s.path, "X one.mp3"),
                                 os.path.join(s.path, "one.cdg"): os.path.join(s.path, "X one.cdg")}, "renamed map")
    check(rows[0]["actualPaths"] == os.path.join(s.path, "X one.mp3") + "\n" + os.path.join(s.path, "X one.cdg"),
          "actual paths")
    check(len(applied["undo"]) == 1 and len(applied["undo"][0]) == 2, "one undo entry")
    check(sha(os.path.join(s.path, "X one.mp3")) == before["one.mp3"]
          and sha(os.path.join(s.path, "X one.cdg")) == before["one.cdg"], "bytes unchanged")
    check(os.path.exists(paths[3]) and sha(paths[3]) == before["four.mp3"], "locked file kept")
    check(leftovers(s.path) == [] or leftovers(s.path) == ["four.mp3.sablecrest.lock"],
          f"no rename leftovers: {leftovers(s.path)}")

    # Cancelled before the first line.
    fresh = Scratch(root, "cancel")
    one = fresh.file("c.mp3")
    _, applied = run("rename-apply", {"paths": [one], "rules": {"prefix": "X "}, "cancelled": True}, fresh.path)
    check((applied["rows"][0]["status"], applied["rows"][0]["message"]) ==
          ("Not renamed", "Cancelled before this file."), "cancelled before the line")
    check(os.path.exists(one), "cancelled file stays")


def long_name_case(root):
    """A rename to the longest name the renamer makes (240 bytes), in CJK:
    the writer lock of the destination fits beside it, so it is renamed as a
    short name is, and no lock stays."""
    s = Scratch(root, "long")
    path = s.file("s.mp3")
    before = sha(path)
    prefix = "\u66f2" * 78 + "x"
    target = os.path.join(s.path, prefix + "s.mp3")
    check(len(os.fsencode(os.path.basename(target))) == 240, "a name of 240 bytes")
    _, applied = run("rename-apply", {"paths": [path], "rules": {"prefix": prefix}}, s.path)
    row = applied["rows"][0]
    check((row["status"], row["message"]) == ("Renamed", "Renamed and verified. File bytes unchanged."),
          f"long name renamed: {row['message']}")
    check(os.path.exists(target) and sha(target) == before, "long name holds the bytes")
    check(sorted(os.listdir(s.path)) == [os.path.basename(target)], f"nothing else: {os.listdir(s.path)}")


def unwritable_folder_case(root):
    """A rename in a folder this user cannot write: its lock cannot be made
    there, and the line names the folder rather than another operation."""
    s = Scratch(root, "unwritable")
    path = s.file("song.mp3")
    before = sha(path)
    as_user = ()
    harness = None
    env = None
    if os.geteuid() == 0:
        # The superuser writes anywhere: the harness runs as nobody, who may
        # read the folder but not write it. The checkout may lie in a folder
        # only its owner can enter, so nobody runs a copy of the harness and
        # its libraries (the engine, the hashing, the audio readings' module)
        # from the scratch folder.
        as_user = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--")
        tools = os.path.join(root, "tools")
        os.makedirs(tools, exist_ok=True)
        harness = shutil.copy2(HARNESS, tools)
        for library in ("libfernlock.so", "libsablecrest_sha256.so", "libsablecrest_avmedia.so"):
            shutil.copy2(os.path.join(os.path.dirname(HARNESS), "..", "lib", library), tools)
        env = {"LD_LIBRARY_PATH": tools}
        for folder in (root, tools, os.path.dirname(s.path), s.path):
            os.chmod(folder, 0o755)
    else:
        os.chmod(s.path, 0o555)
    try:
        review, applied = run("rename-apply", {"paths": [path], "rules": {"prefix": "X "}}, s.path, as_user=as_user,
                              harness=harness, env=env)
    finally:
        os.chmod(s.path, 0o755)
    check(review["rows"][0]["ready"], "unwritable folder: reviewed ready")
    row = applied["rows"][0]
    check((row["status"], row["message"]) == ("Failed", f"The folder {s.path} cannot be written. Nothing was renamed."),
          f"unwritable folder named: {row['message']}")
    check(sorted(os.listdir(s.path)) == ["song.mp3"] and sha(path) == before, "unwritable folder: file kept")


def undo_cases(root):
    s = Scratch(root, "undo")
    first = s.file("first.mp3")
    second = s.file("second.mp3")
    s.file("second.cdg", b"cdg")
    digests = {p: sha(p) for p in (first, second)}
    out = run("rename-undo", {"paths": [first, second], "rules": {"suffix": " (x)"}}, s.path)
    applied, undo_review, undo_apply = out[1], out[2], out[3]
    check([r["status"] for r in applied["rows"]] == ["Renamed", "Renamed"], "two lines renamed")
    check([r["source"] for r in undo_review["rows"]] ==
          [os.path.join(s.path, "second (x).mp3"), os.path.join(s.path, "first (x).mp3")], "latest line first")
    check(undo_review["rows"][0]["sidecar"] == "Restore paired CDG name too.", "undo names the CDG")
    check([r["status"] for r in undo_apply["rows"]] == ["Renamed", "Renamed"], "undo applied")
    check(sorted(os.listdir(s.path)) == ["first.mp3", "second.cdg", "second.mp3"], "old names back")
    check(all(sha(p) == d for p, d in digests.items()), "undo keeps bytes")
    check(leftovers(s.path) == [], "no leftovers after undo")

    # The old name taken by a new file: that undo line is blocked.
    blocked = Scratch(root, "undo-blocked")
    path = blocked.file("old.mp3")

    def take_old_name():
        with open(path, "wb") as handle:
            handle.write(b"new file")

    out = run("rename-undo", {"paths": [path], "rules": {"prefix": "new "}}, blocked.path,
              between=[None, take_old_name, None])
    row = out[2]["rows"][0]
    check((row["status"], row["message"]) == ("Blocked", "Destination already exists. Nothing is overwritten."),
          "undo blocked by a new file")
    check(open(path, "rb").read() == b"new file", "new file untouched")


# Names a person may give a file or folder ("/" at the end) that look like
# the program's staging of one kind or another.
USER_ENTRIES = ["request-2025-01-report.json", "request-2024-12-budget.json", "request-7-1-letter.json",
                "Hesk Sablecrest-2024-12-backup/", "sablecrest-batch-2024-11-photos/",
                "sablecrest-tool-input-2023-10-drafts/", "hesk-vault-upload-2024-12-backup",
                "hesk-vault-download-2024-09-backup", "sablecrest-dff-review-2024-10-mixdow.dff"]


def batch_cases(root):
    s = Scratch(root, "batch")
    mp3 = s.file("Song.mp3", audio=False)
    make_audio(mp3, title="Old", artist="  Two   Spaces  ", comment="  keep  inner  ")
    s.file("Song.CDG", b"cdg")
    plain = s.file("plain.mp3")
    s.file("plain.Cdg", b"cdg")

    operations_refused = [
        ({"genre": {"action": "set", "value": "  "}},
         "Enter a value of at most 4,096 characters, or choose Clear explicitly."),
        ({"title": {"action": "set", "value": "x" * 4097}},
         "Enter a value of at most 4,096 characters, or choose Clear explicitly."),
        ({"albumArtist": {"action": "set", "value": "x"}}, "Batch edits support the seven standard fields only."),
        ({"title": {"action": "keep", "value": ""}}, "Batch edits support the seven standard fields only."),
        ({}, "Choose at least one field to change."),
    ]
    for operations, message in operations_refused:
        out = run("batch-review", {"paths": [mp3], "operations": operations}, s.path)[0]
        check(out["error"] == message and out["rows"] == [], f"refused operations {message}")
    out = run("batch-review", {"paths": [mp3], "operations": {"title": {"action": "set", "value": "y" * 4096}}},
              s.path)[0]
    check(out["error"] == "" and out["rows"][0]["status"] == "Ready", "4,096 code units accepted")

    out = run("batch-review", {"paths": [mp3, mp3, plain],
                               "operations": {"title": {"action": "set", "value": "Old"}}}, s.path)[0]
    rows = out["rows"]
    check((rows[0]["status"], rows[0]["message"]) == ("Unchanged", "No changes needed."), "same value unchanged")
    check((rows[1]["status"], rows[1]["message"]) == ("Blocked", "Choose unique absolute local file paths."),
          "duplicate path")
    check(rows[2]["status"] == "Ready" and rows[2]["cdg"] is False, "Song.Cdg does not count")

    # Cancelled review and cancelled write: nothing is written.
    ops = {"title": {"action": "set", "value": "Never"}}
    out = run("batch-review", {"paths": [plain], "operations": ops, "cancelled": True}, s.path)[0]
    check(out["error"] == "Batch review cancelled. No files were written." and out["rows"] == [],
          "batch review cancelled")
    before_cancel = sha(plain)
    _, applied = run("batch-apply", {"paths": [plain], "operations": ops, "cancelled": True}, s.path)
    check((applied["rows"][0]["status"], applied["rows"][0]["message"]) ==
          ("Not written", "Cancelled before this file."), "batch write cancelled")
    check(sha(plain) == before_cancel, "cancelled write leaves the file")

    # The empty-write guard: clearing the only non-blank fields.
    lonely = s.file("lonely.mp3", audio=False)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=1", "-metadata",
                    "title=Only", lonely], check=True)
    ops = {"title": {"action": "clear", "value": ""}}
    out = run("batch-review", {"paths": [lonely], "operations": ops}, s.path)[0]
    check(out["rows"][0]["message"] == "Clearing every descriptive field is blocked in Settings.", "empty guard")
    out = run("batch-review", {"paths": [lonely], "operations": ops, "guards": {"preventEmptyWrite": False}},
              s.path)[0]
    check(out["rows"][0]["status"] == "Ready", "empty guard off")

    # Real writes across three formats.
    files = {}
    for name in ("w.mp3", "w.flac", "w.m4a"):
        path = os.path.join(s.path, name)
        make_audio(path, title="Before", artist="  Lead   Singer ")
        set_comment(path, "drop me")
        files[path] = (sha(path), audio_md5(path))
    operations = {"title": {"action": "set", "value": "After"}, "artist": {"action": "clean", "value": ""},
                  "comment": {"action": "clear", "value": ""}}
    # Entries of the user's whose names look like the program's staging,
    # beside the songs and directly in the temporary folder: the apply's
    # sweeps leave them alone.
    users = [os.path.join(folder, name) for folder in (s.path, os.path.join(s.path, "..")) for name in USER_ENTRIES]
    for path in users:
        if path.endswith("/"):
            os.makedirs(os.path.join(path, "inner"))
            with open(os.path.join(path, "inner", "keep.txt"), "w") as handle:
                handle.write("the user's")
        else:
            with open(path, "w") as handle:
                handle.write("the user's")
    review, applied = run("batch-apply", {"paths": list(files) + [mp3], "operations": operations}, s.path,
                          between=[None])
    for path in users:
        kept = os.path.join(path, "inner", "keep.txt") if path.endswith("/") else path
        check(os.path.isfile(kept) and open(kept).read() == "the user's", f"{path} kept")
        shutil.rmtree(path) if path.endswith("/") else os.remove(path)
    check([r["status"] for r in review["rows"]] == ["Ready"] * 4, f"batch review {review['rows']}")
    check(review["rows"][3]["cdg"] is True, "Song.CDG counts")
    changes = {c["field"]: c for c in review["rows"][0]["changes"]}
    check(changes["title"]["before"] == ["Before"] and changes["title"]["after"] == ["After"], "title change row")
    check(changes.get("comment", {}).get("after") == [] and changes["comment"]["before"] == ["drop me"],
          "cleared comment shows no value")
    for row, (path, (digest, md5)) in zip(applied["rows"], files.items()):
        check((row["status"], row["message"]) == ("Written", "Original backup retained."), f"{path} written")
        tags = mutagen.File(path, easy=True)
        check(tags.get("title") == ["After"], f"{path} title {tags.get('title')}")
        check(tags.get("artist") == ["Lead Singer"], f"{path} artist {tags.get('artist')}")
        check(comment_of(path) == [], f"{path} comment cleared {comment_of(path)}")
        check(audio_md5(path) == md5, f"{path} audio unchanged")
        backup = row["backupPath"]
        check(backup and os.path.exists(backup) and sha(backup) == digest, f"{path} backup is the original")
    check(mutagen.File(mp3, easy=True).get("artist") == ["Two Spaces"], "clean simplifies inner spaces")
    private = os.path.join(root, "batch", f".sablecrest-{os.geteuid()}")
    check([n for n in os.listdir(private) if n.startswith("sablecrest-batch-")] == [], "review staging removed")


def main():
    global RENDER_CACHE
    with tempfile.TemporaryDirectory() as root:
        RENDER_CACHE = os.path.join(root, "rendered")
        os.makedirs(RENDER_CACHE)
        rename_review_cases(root)
        cdg_cases(root)
        apply_cases(root)
        long_name_case(root)
        unwritable_folder_case(root)
        undo_cases(root)
        batch_cases(root)
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
