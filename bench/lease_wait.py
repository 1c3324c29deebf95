#!/usr/bin/python3
"""How long another tagger's open waits while a long file is written in place.

For a long FLAC and a long M4A (ALAC), both written by the media adapter's
route, and a long MP2 (the elementary route, whose staged copy is read again),
each stereo white noise titled "Old Title", every round copies the file afresh
and writes a new title into it through the test driver
(tests/harness/write_harness.cpp: the open as the document does it, then the
write in place with a backup and the verification after writing). The open
reads the file's audio in-process and starts no tool, so the moment to race
is taken from the clock: a third of the way through the unraced write's time
after the driver's "opened" line, the staged copy is made and the audio
check, the read-back and the copies are under way. Right then this script,
another tagger, opens the file for reading and writing (os.open with O_RDWR)
and times that open, which waits while the write holds its lease on the
file; then it overwrites the title text in place with one as long.

Each round is classified: kept (the write refused, saying the file changed
or that another program has it open for writing, and the file holds the
edit), or what else happened. Prints, per format, the file's size, the
unraced write's time and the median and maximum of the open's wait; a wait of
a second or more, or an edit not kept, prints "GOAL MISSED" and makes the exit
status 1.

Usage: lease_wait.py [WRITE_HARNESS] [--rounds N] [--minutes M] [--only flac|m4a|mp2] [--keep]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_scratch import scratch_folder  # noqa: E402

THEIRS_FROM = b"Old Title"
THEIRS_TO = b"Odd Title"
CHANGED = (
    "The current file changed while preparing the write. Open it again.",  # elementary route
    "The original changed before publication.",  # media route
    # either route, when the tagger still has the file open as the write would publish
    "Another program has the file open for writing, so it was not replaced.",
)
GOAL_SECONDS = 1.0
# Where in the unraced write's time (after the "opened" line) the other tagger opens the file.
RACE_SHARE = 1 / 3
CODECS = {
    "flac": ["-c:a", "flac", "-compression_level", "0"],
    "m4a": ["-c:a", "alac"],
    "mp2": ["-c:a", "mp2", "-b:a", "384k"],
}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def id3_title(text):
    """An ID3v2.3 tag holding one TIT2 frame (ISO-8859-1)."""
    body = b"\x00" + text
    frame = b"TIT2" + len(body).to_bytes(4, "big") + b"\x00\x00" + body
    size = len(frame)
    syncsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
    return b"ID3\x03\x00\x00" + syncsafe + frame


def make_fixture(folder, kind, minutes):
    """`minutes` of stereo white noise; the MP2 is one minute repeated (its
    frames stand alone) behind a leading tag built here, since the raw MP2
    muxer writes none."""
    path = os.path.join(folder, "long." + kind)
    noise = "anoisesrc=color=white:amplitude=1:sample_rate=48000:duration=%d"
    if kind != "mp2":
        ffmpeg("-f", "lavfi", "-i", noise % (minutes * 60), "-ac", "2", *CODECS[kind],
               "-metadata", "title=" + THEIRS_FROM.decode(), path)
        return path
    minute = os.path.join(folder, "minute.mp2")
    ffmpeg("-f", "lavfi", "-i", noise % 60, "-ac", "2", *CODECS[kind], minute)
    with open(minute, "rb") as handle:
        frames = handle.read()
    with open(path, "wb") as handle:
        handle.write(id3_title(THEIRS_FROM))
        for _ in range(minutes):
            handle.write(frames)
    return path


def run_write(harness, path, race_after=None):
    """One write through the driver. With `race_after` (seconds after the
    driver's "opened" line), the other tagger opens the file then and edits
    it. Answers the driver's last line, the write's time after its "opened"
    line, and the open's wait in seconds (None when it did not run)."""
    driver = subprocess.Popen([harness, "write", path, "Race Title"], stdout=subprocess.PIPE, text=True)
    line = driver.stdout.readline()
    opened_at = time.monotonic()
    if not line.startswith("opened"):
        driver.wait()
        return line.strip(), 0.0, None
    waited = None
    if race_after is not None:
        while time.monotonic() - opened_at < race_after and driver.poll() is None:
            time.sleep(0.001)
        if driver.poll() is None:
            start = time.monotonic()
            fd = os.open(path, os.O_RDWR)
            waited = time.monotonic() - start
            try:
                with open(path, "rb") as handle:
                    at = handle.read().find(THEIRS_FROM)
                if at >= 0:
                    os.pwrite(fd, THEIRS_TO, at)
            finally:
                os.close(fd)
    rest = driver.stdout.read().strip().splitlines()
    driver.wait()
    ended = time.monotonic()
    return (rest[-1] if rest else line.strip()), ended - opened_at, waited


def holds_theirs(path):
    with open(path, "rb") as handle:
        return THEIRS_TO in handle.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("harness", nargs="?", default="build/bin/write_harness")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--minutes", type=int, default=10)
    parser.add_argument("--only", choices=tuple(CODECS), action="append")
    parser.add_argument("--keep", action="store_true")
    options = parser.parse_args()
    harness = os.path.abspath(options.harness)
    if not os.access(harness, os.X_OK):
        print(f"not an executable: {harness}", file=sys.stderr)
        return 2
    missed = False
    with scratch_folder("lease-wait-", os.path.dirname(harness), options.keep) as folder:
        for kind in options.only or tuple(CODECS):
            source = make_fixture(folder, kind, options.minutes)
            work = os.path.join(folder, kind)
            target = os.path.join(work, os.path.basename(source))

            def fresh_copy():
                shutil.rmtree(work, ignore_errors=True)
                os.makedirs(work)
                shutil.copyfile(source, target)

            fresh_copy()
            last, unraced, _ = run_write(harness, target)
            if not last.startswith("written"):
                print(f"{kind}: the unraced write failed: {last}", file=sys.stderr)
                return 1
            waits = []
            outcomes = []
            for _ in range(options.rounds):
                fresh_copy()
                last, _, waited = run_write(harness, target, unraced * RACE_SHARE)
                message = last[len("failed: "):] if last.startswith("failed: ") else ""
                refused = any(message.startswith(text) for text in CHANGED)
                outcome = "kept" if refused and holds_theirs(target) else "other: " + last
                outcomes.append(outcome)
                if waited is not None:
                    waits.append(waited)
                missed |= outcome != "kept" or waited is None or waited >= GOAL_SECONDS
            size = os.path.getsize(source)
            shutil.rmtree(work, ignore_errors=True)
            os.remove(source)
            print(f"{kind}: {size / 1e6:.0f} MB, unraced write {unraced:.2f} s after the open; "
                  f"the other tagger's open waited median {statistics.median(waits) * 1000:.1f} ms, "
                  f"max {max(waits) * 1000:.1f} ms over {len(waits)} rounds "
                  f"({', '.join(f'{w * 1000:.1f}' for w in waits)}); "
                  f"{outcomes.count('kept')} of {len(outcomes)} kept" if waits else f"{kind}: no round raced")
            for outcome in sorted(set(outcomes) - {"kept"}):
                print(f"  {outcomes.count(outcome)} x {outcome}")
    if missed:
        print(f"GOAL MISSED: an open waited {GOAL_SECONDS:.0f} s or more, or an edit was not kept")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
