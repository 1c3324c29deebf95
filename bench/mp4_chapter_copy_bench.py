#!/usr/bin/python3
"""Times a chapter-edit copy of a ~100 MB M4B against cp plus two decodes.

The copy (saveMp4ChapterEditCopy through the test driver
tests/harness/check_harness.cpp with `--save edit ... --measure`, timed inside
the driver; the review before it is not timed) is compared with its anchor:
`cp` of the same file plus two `ffmpeg -v error -i FILE -map 0:a:0 -f null -`
decodes, the two strict decodes of the structure checks every copy makes (one
of the source, one of the staged copy). Runs are paired and interleaved
(anchor, copy, anchor, copy, ...) from a warm page cache; the median of the
per-pair ratios copy / anchor is printed with the whole-file passes of the
copy: bytes read by the driver and the tools it starts over the file size,
bytes hashed in-process over the file size, and the passes read from the code
paths (PASSES below). No goal is held; the figures go to bench/README.md.

The M4B is one minute of AAC at 128 kb/s repeated to 105 minutes with 21
five-minute chapters (a Nero list and a referenced chapter text track, movie
atom first). The edit moves every chapter but the first by 30 s and adds one,
so the chapter text track's sample tables are rebuilt as one chunk.

Usage: mp4_chapter_copy_bench.py [CHECK_HARNESS] [--pairs N] [--keep]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_scratch import scratch_folder  # noqa: E402

MINUTES = 105
CHAPTER_MINUTES = 5

# The whole-file passes of one chapter-edit copy, read from the code paths:
# (what, reads, writes, hashed in-process).
PASSES = [
    ("fresh check of the source: identity hash, open job hash, strict decode, packet reading, identity hash", 5, 0,
     3),
    ("source rehash after the identity plan", 1, 0, 1),
    ("staged copy: source bytes streamed into the staging file, hashed while written", 1, 1, 1),
    ("check of the staged copy: identity hash, open job hash, strict decode, packet reading, identity hash", 5, 0,
     3),
    ("source rehash before publication", 1, 0, 1),
]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args], check=True)


def make_m4b(folder: str) -> str:
    seed = os.path.join(folder, "minute.m4a")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=60:sample_rate=44100", "-ac", "2",
           "-map_metadata", "-1", "-c:a", "aac", "-b:a", "128k", seed)
    chapters = os.path.join(folder, "chapters.ffmeta")
    with open(chapters, "w", encoding="utf-8") as out:
        out.write(";FFMETADATA1\n")
        for index in range(MINUTES // CHAPTER_MINUTES):
            start = index * CHAPTER_MINUTES * 60000
            out.write(f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={start}\nEND={start + CHAPTER_MINUTES * 60000}\n"
                      f"title=Chapter {index + 1}\n")
    path = os.path.join(folder, "book.m4b")
    ffmpeg("-stream_loop", str(MINUTES - 1), "-i", seed, "-i", chapters, "-map", "0:a", "-map_chapters", "1",
           "-c", "copy", "-movflags", "+faststart", path)
    os.remove(seed)
    return path


def edited_entries() -> list:
    count = MINUTES // CHAPTER_MINUTES
    entries = [{"title": "Chapter 1", "startTime": 0}]
    entries += [{"title": f"Chapter {index + 1}", "startTime": index * CHAPTER_MINUTES * 60 + 30}
                for index in range(1, count)]
    entries.append({"title": "Afterword", "startTime": (MINUTES - 1) * 60})
    return entries


def time_anchor(source: str, copy: str) -> float:
    start = time.perf_counter()
    subprocess.run(["cp", source, copy], check=True)
    for _ in range(2):
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", source, "-map", "0:a:0", "-f", "null", "-"],
                       check=True, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    os.remove(copy)
    return elapsed


def run_copy(harness: str, source: str, destination: str, entries: list) -> dict:
    done = subprocess.run([harness, "--save", "edit", source, destination, json.dumps(entries), "--measure"],
                          capture_output=True, text=True)
    try:
        reply = json.loads(done.stdout)
    except json.JSONDecodeError:
        sys.exit(f"the check driver failed: {done.stdout}{done.stderr}")
    if not reply.get("ok"):
        sys.exit(f"the copy failed: {reply.get('message') or reply.get('error')}")
    os.remove(destination)
    return reply


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("harness", nargs="?", default="build/bin/check_harness")
    parser.add_argument("--pairs", type=int, default=5, help="interleaved measurement pairs (at least 3)")
    parser.add_argument("--keep", action="store_true", help="keep the generated files and print their folder")
    args = parser.parse_args()
    harness = os.path.abspath(args.harness)
    if not os.access(harness, os.X_OK):
        print(f"not an executable: {harness}", file=sys.stderr)
        return 2
    pairs = max(3, args.pairs)
    entries = edited_entries()

    rows = []
    # The scratch files stay beside the driver, on the build's disk.
    with scratch_folder("mp4_chapter_copy_bench.", os.path.dirname(harness), args.keep) as folder:
        print("generating m4b ...", file=sys.stderr, flush=True)
        source = make_m4b(folder)
        size = os.path.getsize(source)
        anchor_copy = os.path.join(folder, "anchor.m4b")
        destination = os.path.join(folder, "edited.m4b")
        time_anchor(source, anchor_copy)  # warm the page cache
        reply = None
        for _ in range(pairs):
            anchor = time_anchor(source, anchor_copy)
            reply = run_copy(harness, source, destination, entries)
            rows.append((anchor, reply["measured"]["elapsedMs"] / 1000))

    load = os.getloadavg()
    ratios = [copy / anchor for anchor, copy in rows]
    measured = reply["measured"]
    plan = reply["review"]["request"]
    print(f"{pairs} interleaved pairs; copy = saveMp4ChapterEditCopy inside the driver; anchor = cp + two "
          f"`ffmpeg -v error -i F -map 0:a:0 -f null -`; ratio = median over the pairs of copy / anchor")
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} CPUs")
    print(f"file {size / 1e6:.1f} MB, {len(plan['targetEntries'])} chapters in the copy, "
          f"copy adds {plan['expectedOutputSize'] - size} bytes")
    print(f"anchor {statistics.median(r[0] for r in rows):.2f} s, copy {statistics.median(r[1] for r in rows):.2f} s, "
          f"ratio {statistics.median(ratios):.2f} (pairs {' '.join(f'{r:.2f}' for r in ratios)})")
    print(f"measured passes: read {measured['rchar'] / size:.2f}, hashed in-process {measured['hashed'] / size:.2f}")
    print("expected passes, from the code paths (reads, writes, hashed):")
    for what, reads, writes, hashed in PASSES:
        print(f"  {reads} {writes} {hashed}  {what}")
    print(f"  total: {sum(p[1] for p in PASSES)} reads, {sum(p[2] for p in PASSES)} write, "
          f"{sum(p[3] for p in PASSES)} hashed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
