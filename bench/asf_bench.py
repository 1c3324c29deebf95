#!/usr/bin/python3
"""ASF/WMA inspection and header rewrite against cp and mutagen.

Makes a WMA of about 100 MB (wmav2 at 320 kbit/s, about 42 minutes of a sine
with some noise) and one of about 1 MB with ffmpeg, tagged with -metadata,
in a scratch folder beside the harness (not /tmp). In the same run, from a
warm cache:

  inspection   `media_harness report-many` over the same file repeated
               --reads times (open, one fernlock_media_adapter inspection,
               close; process CPU time inside the harness, wall time beside
               it, with the bytes the engine read through the caller stream),
               for both files: time and bytes per inspection must not grow
               with the file;
  mutagen      mutagen.asf.ASF(path) the same number of times, every value
               taken, CPU time of this process: the ratio of files per second;
  edit         `media_harness FILE EDITS` with a title that grows the header
               by 20 bytes each time (the Data Object and everything after it
               move), timed around the process, against `cp` of the same
               file, interleaved (cp, edit, cp, edit, ...) for --pairs pairs;
               the median ratio edit / cp is judged against the goal (at most
               2).

A missed goal (edit / cp above 2, bytes per inspection of the large file
above those of the small one, inspection time of the large file above 1.5
times that of the small one) prints "GOAL MISSED" and exits 1.

Usage: asf_bench.py BUILD/bin/media_harness [--pairs N] [--reads N] [--keep]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

import mutagen.asf

EDIT_GOAL = 2.0
FLAT_TIME_GOAL = 1.5


def ffmpeg_wma(path, seconds):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency=440:duration={seconds}", "-f", "lavfi", "-i",
                    f"anoisesrc=amplitude=0.05:duration={seconds}", "-filter_complex", "amix=inputs=2",
                    "-ac", "2", "-c:a", "wmav2", "-b:a", "320k", "-metadata", "title=Bench Title",
                    "-metadata", "artist=Bench Artist", "-metadata", "album=Bench Album", path], check=True)


def inspect(harness, path, reads, scratch):
    list_path = os.path.join(scratch, "paths.txt")
    with open(list_path, "w") as out:
        out.write((path + "\n") * reads)
    with open(list_path, "rb") as paths:
        done = subprocess.run([harness, "report-many"], stdin=paths, capture_output=True, check=False)
    report = json.loads(done.stdout.decode().strip().splitlines()[-1])
    if done.returncode != 0 or report["failed"]:
        raise SystemExit(f"inspection failed: {report} {done.stderr.decode(errors='replace')}")
    return report["cpuSeconds"] / reads, report["bytesRead"] / reads, report["seconds"] / reads


def mutagen_reads(path, reads):
    start = time.process_time()
    values = 0
    for _ in range(reads):
        tags = mutagen.asf.ASF(path).tags
        values += sum(len(v) for v in tags.values())
    return (time.process_time() - start) / reads


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("harness")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--reads", type=int, default=200)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    if args.pairs < 3:
        parser.error("--pairs must be at least 3")
    harness = os.path.abspath(args.harness)
    scratch = os.path.join(os.path.dirname(harness), "..", "asf-bench-scratch")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    try:
        large = os.path.join(scratch, "large.wma")
        small = os.path.join(scratch, "small.wma")
        # wmav2 at "320k" stereo stores about 75 kB a second.
        ffmpeg_wma(large, 1333)
        ffmpeg_wma(small, 13)
        sizes = {path: os.path.getsize(path) for path in (large, small)}
        print(f"files: {sizes[large] / 1e6:.1f} MB and {sizes[small] / 1e6:.2f} MB")

        # Inspection: both files, warm, then the median of three rounds.
        rows = {}
        for path in (small, large):
            inspect(harness, path, 5, scratch)
            rounds = [inspect(harness, path, args.reads, scratch) for _ in range(3)]
            seconds = statistics.median(r[0] for r in rounds)
            wall = statistics.median(r[2] for r in rounds)
            read = rounds[-1][1]
            mutagen_seconds = statistics.median(mutagen_reads(path, args.reads) for _ in range(3))
            rows[path] = (seconds, read, mutagen_seconds)
            name = "large" if path == large else "small"
            print(f"inspection {name}: {seconds * 1e6:.0f} us CPU ({wall * 1e6:.0f} us wall), {read:.0f} bytes read; mutagen.asf "
                  f"{mutagen_seconds * 1e6:.0f} us; engine {mutagen_seconds / seconds:.1f}x mutagen")
        time_ratio = rows[large][0] / rows[small][0]
        print(f"inspection large / small: time {time_ratio:.2f}, bytes read {rows[large][1] / rows[small][1]:.2f}")

        # Edit against cp, interleaved, warm.
        copy = os.path.join(scratch, "copy.wma")
        edits = os.path.join(scratch, "edits.json")
        timed(["cp", large, copy])
        ratios, cp_times, edit_times = [], [], []
        for i in range(args.pairs):
            cp_time = timed(["cp", large, copy])
            with open(edits, "w") as out:
                json.dump({"title": "Bench Title " + "x" * (10 * (i + 1))}, out)
            edit_time = timed([harness, large, edits])
            cp_times.append(cp_time)
            edit_times.append(edit_time)
            ratios.append(edit_time / cp_time)
        ratio = statistics.median(ratios)
        print(f"edit growing the header: {statistics.median(edit_times):.3f} s, cp {statistics.median(cp_times):.3f} s, "
              f"median ratio {ratio:.2f} (pairs {', '.join(f'{r:.2f}' for r in ratios)}; goal at most {EDIT_GOAL})")
        check = subprocess.run([harness, large], capture_output=True, text=True)
        title = json.loads(check.stdout)["fields"]["title"]
        if not title.endswith("x" * (10 * args.pairs)):
            raise SystemExit(f"the last edit did not read back: {title!r}")

        missed = []
        if ratio > EDIT_GOAL:
            missed.append(f"edit / cp {ratio:.2f} above {EDIT_GOAL}")
        if rows[large][1] > rows[small][1]:
            missed.append("the large file needs more bytes per inspection")
        if time_ratio > FLAT_TIME_GOAL:
            missed.append(f"inspection of the large file {time_ratio:.2f} times the small one")
        for line in missed:
            print("GOAL MISSED: " + line)
        return 1 if missed else 0
    finally:
        if not args.keep:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
