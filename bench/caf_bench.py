#!/usr/bin/python3
"""CAF benchmark: the first tag written into an untagged CAF file, and
inspections whose cost must not grow with the audio.

    /usr/bin/python3 bench/caf_bench.py build/bin/caf_bench [--size-mb N] [--pairs N] [--keep]

ffmpeg makes a PCM CAF of about N MB (500 by default; white noise, stereo
48 kHz, `-fflags +bitexact -map_metadata -1`, so it has no information chunk)
and one of about 1 MB the same way. CAF keeps its metadata in front of the
audio, so adding a title inserts an information chunk before the "data"
chunk and moves all of the audio. Paired, interleaved runs from a warm page
cache: `cp` of the large file, then the edit {"title": ...} through
`caf_bench edit` (the media adapter entry over a file stream, 1 MiB per
call); each pair gives the ratio edit / cp, whose median is held against the
goal (at most 2). Each edited file must be the old one with exactly the new
chunk inserted in front of "data". Then both files are inspected 200 times
each (`caf_bench inspect`): the bytes read per inspection must be the same
for both sizes, and the time per inspection of the large file at most 1.5
times the small one's (plus 20 microseconds of timer noise). A missed goal
prints "GOAL MISSED" and exits 1. Scratch files live in the build folder (the
one holding bin/), not in /tmp.
"""

import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

from bench_scratch import scratch_folder

EDIT_GOAL = 2.0
INSPECT_GOAL = 1.5
TIMER_NOISE = 20e-6
INSPECTIONS = 200
TITLE = "Benchmark Title"


def make_caf(path, megabytes):
    seconds = megabytes * 1_000_000 / (48000 * 2 * 2)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    f"anoisesrc=d={seconds:.3f}:c=white:r=48000:a=0.5", "-ac", "2", "-c:a", "pcm_s16le",
                    "-fflags", "+bitexact", "-map_metadata", "-1", "-f", "caf", path], check=True)


def chunk_offsets(path):
    """(type, header offset, body size) of each chunk, read from the headers."""
    out = []
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        at = 8
        while at + 12 <= size:
            f.seek(at)
            head = f.read(12)
            kind, body = head[:4].decode("latin-1"), struct.unpack(">q", head[4:])[0]
            if body < 0:
                body = size - at - 12
            out.append((kind, at, body))
            at += 12 + body
    return out


def run(command):
    start = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True)
    took = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed: {done.stdout.strip()} {done.stderr.strip()}")
    return took, done.stdout


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def same_bytes(a, skip_a, b, skip_b, count=None):
    command = ["cmp", "-s", "-i", f"{skip_a}:{skip_b}"] + (["-n", str(count)] if count is not None else []) + [a, b]
    return subprocess.run(command).returncode == 0


def inspect(bench, path):
    _, out = run([bench, "inspect", path, str(INSPECTIONS)])
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bench")
    parser.add_argument("--size-mb", type=int, default=500)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    pairs = max(3, args.pairs)
    bench = os.path.abspath(args.bench)
    build = os.path.dirname(os.path.dirname(bench))
    need = args.size_mb * 3 + 64
    if shutil.disk_usage(build).free < need * 1_000_000:
        sys.exit(f"no room for {need} MB in {build}")

    with scratch_folder("caf_bench.", build, args.keep) as scratch:
        pristine = os.path.join(scratch, "pristine.caf")
        small = os.path.join(scratch, "small.caf")
        work = os.path.join(scratch, "file.caf")
        copy = os.path.join(scratch, "copy.caf")
        make_caf(pristine, args.size_mb)
        make_caf(small, 1)
        chunks = chunk_offsets(pristine)
        kinds = [kind for kind, _, _ in chunks]
        if "info" in kinds or "data" not in kinds:
            sys.exit(f"unexpected layout of the large file: {kinds}")
        data_at = chunks[kinds.index("data")][1]
        size = os.path.getsize(pristine)

        cps, edits, ratios = [], [], []
        edits_text = json.dumps({"title": TITLE})
        inserted = None
        for _ in range(pairs):
            shutil.copyfile(pristine, work)
            os.sync()
            warm(work)
            cp_s, _ = run(["cp", "--reflink=never", work, copy])
            os.remove(copy)
            os.sync()
            warm(work)
            edit_s, out = run([bench, "edit", work, edits_text])
            reply = json.loads(out)
            inserted = os.path.getsize(work) - size
            after = chunk_offsets(work)
            if [k for k, _, _ in after] != kinds[:kinds.index("data")] + ["info"] + kinds[kinds.index("data"):]:
                sys.exit(f"the information chunk is not in front of the data: {[k for k, _, _ in after]}")
            if not (same_bytes(pristine, 0, work, 0, data_at) and same_bytes(pristine, data_at, work, data_at + inserted)):
                sys.exit("the edited file is not the old one with the chunk inserted in front of the data")
            cps.append(cp_s)
            edits.append(edit_s)
            ratios.append(edit_s / cp_s)
            moved = reply["bytesWritten"]

        big = inspect(bench, pristine)
        tagged = inspect(bench, work)
        little = inspect(bench, small)
        flat_bytes = big["bytesRead"] == little["bytesRead"]
        inspect_ratio = big["secondsPerCall"] / little["secondsPerCall"]
        flat_time = big["secondsPerCall"] <= INSPECT_GOAL * little["secondsPerCall"] + TIMER_NOISE

        ratio = statistics.median(ratios)
        print(f"files: {size / 1e6:.0f} MB and {os.path.getsize(small) / 1e6:.2f} MB PCM CAF in {build}; "
              f"{pairs} interleaved pairs")
        print(f"load average {' '.join(open('/proc/loadavg').read().split()[:3])} on {os.cpu_count()} CPUs")
        print(f"cp:               {statistics.median(cps):.3f} s (median)")
        print(f"add title:        {statistics.median(edits):.3f} s (median; chunk of {inserted} bytes inserted, "
              f"{moved / 1e6:.0f} MB written)")
        print(f"ratio:            {ratio:.2f} (median of {', '.join(f'{r:.2f}' for r in ratios)}; goal <= {EDIT_GOAL:.2f})"
              f" {'ok' if ratio <= EDIT_GOAL else 'OVER'}")
        print(f"inspect large:    {big['secondsPerCall'] * 1e6:.1f} us, {big['bytesRead']} bytes read, "
              f"{big['streamCalls']} stream calls")
        print(f"inspect tagged:   {tagged['secondsPerCall'] * 1e6:.1f} us, {tagged['bytesRead']} bytes read, "
              f"{tagged['streamCalls']} stream calls")
        print(f"inspect 1 MB:     {little['secondsPerCall'] * 1e6:.1f} us, {little['bytesRead']} bytes read, "
              f"{little['streamCalls']} stream calls")
        print(f"inspection large / small: {inspect_ratio:.2f} (goal <= {INSPECT_GOAL:.2f}), bytes read "
              f"{'equal' if flat_bytes else 'DIFFERENT'}")
        missed = False
        if ratio > EDIT_GOAL:
            print(f"GOAL MISSED: adding a title took {ratio:.2f} times cp, above {EDIT_GOAL:.2f}")
            missed = True
        if not flat_bytes or not flat_time:
            print("GOAL MISSED: inspection of the large file reads more bytes or takes longer than the small one's")
            missed = True
        return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
