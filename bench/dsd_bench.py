#!/usr/bin/python3
"""DFF inspection and a native-text edit of a long DST file against cp and
mutagen.

Builds one DST DFF file of one hour at 75 frames per second: 270,000 small
frames (DSTF of 20 bytes, each followed by its DSTC), so the reader walks the
most chunk headers a real file of that length has; FVER, PROP, a DIIN with
native title and artist in front of the sound data, the DST chunk, its DSTI
index and an ID3 chunk at the end. Then, in paired interleaved rounds from a
warm cache:

  inspect  `media_harness report-many` over the file: one
           fernlock_media_adapter inspection through the file-backed caller
           stream, timed inside the harness, with the number of stream calls;
  edit     `media_harness FILE EDITS` on a fresh copy: a title edit under the
           implicit sync policy, so the DIIN before the sound data grows, the
           whole file behind it moves and every DSTI entry is rewritten (the
           copy is made outside the timing);
  cp       `cp` of the file to a fresh name in the same folder;
  mutagen  mutagen.dsdiff.DSDIFF(path) reading the same file, every tag
           value taken.

Prints the medians and the median of the per-round ratios inspect/cp,
inspect/mutagen, edit/cp and edit/mutagen. Scratch files live in the folder
given by --dir (default: a new folder beside the harness, not /tmp).

Usage: dsd_bench.py BUILD/bin/media_harness [--pairs N] [--dir DIR] [--keep]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))
import dsd_files as dsd  # noqa: E402
from bench_scratch import scratch_folder  # noqa: E402

import mutagen.dsdiff  # noqa: E402

FRAMES = 75 * 3600
FRAME_SIZE = 20


def build(path):
    tag = dsd.id3v24([("TIT2", "Native Title"), ("TPE1", "Native Artist"), ("TALB", "One Hour")])
    data = dsd.dst_file(FRAMES, FRAME_SIZE, before=dsd.diin("Native Title", "Native Artist"),
                        after=dsd.chunk(b"ID3 ", tag))
    with open(path, "wb") as out:
        out.write(data)
    return len(data)


def timed(command):
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{command[0]} failed: {done.stdout[:300]!r} {done.stderr[:300]!r}")
    return elapsed, done.stdout


def inspect(harness, path):
    done = subprocess.run([harness, "report-many"], input=(path + "\n").encode(), capture_output=True)
    if done.returncode != 0:
        sys.exit(f"inspection failed: {done.stdout[:300]!r} {done.stderr[:300]!r}")
    summary = json.loads(done.stdout)
    return summary["seconds"], summary["streamCalls"]


def mutagen_read(path):
    start = time.perf_counter()
    tags = mutagen.dsdiff.DSDIFF(path).tags
    values = [str(frame) for frame in tags.values()] if tags else []
    elapsed = time.perf_counter() - start
    if not values:
        sys.exit("mutagen found no tag")
    return elapsed


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("harness")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--dir")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    harness = os.path.abspath(args.harness)
    base = args.dir or os.path.dirname(harness)
    with scratch_folder("dsd-bench-", base, args.keep) as scratch:
        source = os.path.join(scratch, "hour.dff")
        size = build(source)
        edits = os.path.join(scratch, "edits.json")
        with open(edits, "w") as out:
            json.dump({"title": "Native Title, edited and longer"}, out)
        print(f"DST DFF: {FRAMES:,} frames, {size / 1e6:.1f} MB")

        # Warm the cache and check the edit once.
        inspect(harness, source)
        shutil.copyfile(source, os.path.join(scratch, "check.dff"))
        _, reply = timed([harness, os.path.join(scratch, "check.dff"), edits])
        if not json.loads(reply).get("ok"):
            sys.exit(f"edit refused: {reply[:300]!r}")

        rows = {"inspect": [], "edit": [], "cp": [], "mutagen": []}
        calls = None
        for round_ in range(args.pairs):
            seconds, calls = inspect(harness, source)
            rows["inspect"].append(seconds)
            target = os.path.join(scratch, f"edit-{round_}.dff")
            shutil.copyfile(source, target)
            rows["edit"].append(timed([harness, target, edits])[0])
            os.remove(target)
            copied = os.path.join(scratch, f"cp-{round_}.dff")
            rows["cp"].append(timed(["cp", source, copied])[0])
            os.remove(copied)
            rows["mutagen"].append(mutagen_read(source))

        def ratio(a, b):
            return statistics.median(x / y for x, y in zip(rows[a], rows[b]))

        for name, values in rows.items():
            print(f"{name:8s} median {statistics.median(values) * 1000:8.1f} ms  "
                  f"({', '.join(f'{v * 1000:.1f}' for v in values)})")
        print(f"stream calls per inspection: {calls:,} ({calls / (2 * FRAMES + 1):.2f} per DST local chunk)")
        print(f"inspect/cp {ratio('inspect', 'cp'):.2f}  inspect/mutagen {ratio('inspect', 'mutagen'):.2f}  "
              f"edit/cp {ratio('edit', 'cp'):.2f}  edit/mutagen {ratio('edit', 'mutagen'):.2f}")


if __name__ == "__main__":
    main()
