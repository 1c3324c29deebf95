#!/usr/bin/python3
"""Times the file structure check of a ~100 MB FLAC and a 60-minute AAC M4A.

The check (runStructureCheck through the test driver
tests/harness/check_harness.cpp, timed inside the driver) is compared with its
anchor, one `ffmpeg -v error -i FILE -map 0:a:0 -f null -` decode of the same
file, in paired, interleaved runs (decode, check, decode, check, ...) from a
warm page cache. Each pair gives a ratio check / decode; the median of those
ratios is printed and held against the goal, and a missed goal prints a line
starting with "GOAL MISSED" and makes the exit status 1.

The check itself contains one strict decode, so it can never be faster than
its anchor. The goal is the sum of what the check must do: that decode (1),
the open job at its own benchmark goal (1.3 decodes of a FLAC), and the
check's two hash passes, its probe and the atom map (0.7): at most 3.0
decodes.

It also counts the whole-file passes the check makes: bytes read by the driver
during the check (the tools it starts included, since a reaped child's reads
are added to its parent's) divided by the file size, the passes hashed
in-process, and the passes read from the code paths (PASSES below).

The FLAC is 830 s of stereo noise; the M4A is one minute of AAC at 128 kb/s
repeated to 60 minutes, with 60 one-minute chapters written by ffmpeg as a
Nero chapter list and a referenced chapter text track (the open job refuses
such a file, so its metadata is not admitted and its open stops early).

Usage: structure_check_bench.py [CHECK_HARNESS] [--pairs N] [--keep]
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

GOAL = 3.0

# The whole-file passes of one check, read from the code paths:
# (what, passes by kind, hashed in-process).
PASSES = [
    ("identity hash at the start", {"flac": 1, "m4a": 1}, True),
    ("open job: its two hash passes (the M4A is refused after the first)", {"flac": 2, "m4a": 1}, True),
    ("open job: ffmpeg stream-copy audio digest", {"flac": 1, "m4a": 0}, False),
    ("ffmpeg strict decode of the audio stream", {"flac": 1, "m4a": 1}, False),
    ("in-process packet reading beside the decode: how the stream ends", {"flac": 1, "m4a": 1}, False),
    ("identity hash at the end", {"flac": 1, "m4a": 1}, True),
]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args], check=True)


def make_flac(folder: str) -> str:
    path = os.path.join(folder, "big.flac")
    # Noise hardly compresses: about 120 kB per second.
    ffmpeg("-f", "lavfi", "-i", "anoisesrc=color=white:amplitude=0.3:seed=7:sample_rate=44100:duration=830",
           "-ac", "2", "-map_metadata", "-1", "-c:a", "flac", path)
    return path


def make_m4a(folder: str) -> str:
    seed = os.path.join(folder, "minute.m4a")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=60:sample_rate=44100", "-ac", "2",
           "-map_metadata", "-1", "-c:a", "aac", "-b:a", "128k", seed)
    chapters = os.path.join(folder, "chapters.ffmeta")
    with open(chapters, "w", encoding="utf-8") as out:
        out.write(";FFMETADATA1\n")
        for minute in range(60):
            out.write(f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={minute * 60000}\nEND={(minute + 1) * 60000}\n"
                      f"title=Chapter {minute + 1}\n")
    path = os.path.join(folder, "hour.m4a")
    ffmpeg("-stream_loop", "59", "-i", seed, "-i", chapters, "-map", "0:a", "-map_chapters", "1",
           "-c", "copy", path)
    os.remove(seed)
    return path


def time_decode(source: str) -> float:
    start = time.perf_counter()
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", source, "-map", "0:a:0", "-f", "null", "-"],
                   check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def run_check(harness: str, source: str) -> dict:
    done = subprocess.run([harness, source, "--measure"], capture_output=True, text=True)
    try:
        reply = json.loads(done.stdout)
    except json.JSONDecodeError:
        sys.exit(f"the check driver failed: {done.stdout}{done.stderr}")
    if not reply.get("ok"):
        sys.exit(f"the check failed: {reply.get('message')}")
    return reply


def measure(harness: str, source: str, pairs: int):
    """Interleaved pairs of (decode seconds, check seconds); the last check's reply."""
    rows = []
    reply = None
    for _ in range(pairs):
        decode = time_decode(source)
        reply = run_check(harness, source)
        rows.append((decode, reply["measured"]["elapsedMs"] / 1000))
    return rows, reply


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

    results = []
    # The scratch files stay beside the driver, on the build's disk.
    with scratch_folder("structure_check_bench.", os.path.dirname(harness), args.keep) as folder:
        for kind, maker in (("flac", make_flac), ("m4a", make_m4a)):
            print(f"generating {kind} ...", file=sys.stderr, flush=True)
            source = maker(folder)
            time_decode(source)  # warm the page cache
            rows, reply = measure(harness, source, pairs)
            results.append((kind, os.path.getsize(source), rows, reply))

    load = os.getloadavg()
    print(f"{pairs} interleaved pairs; check = runStructureCheck inside the driver; anchor = one "
          f"`ffmpeg -v error -i F -map 0:a:0 -f null -`; ratio = median over the pairs of check / decode")
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} CPUs")
    print(f"{'file':<5} {'MB':>6} {'decode s':>8} {'check s':>7} {'ratio':>6} {'goal':>5} {'passes':>6} "
          f"{'hashed':>6} {'expected':>8}  status")
    missed = []
    for kind, size, rows, reply in results:
        ratios = [check / decode for decode, check in rows]
        ratio = statistics.median(ratios)
        decode = statistics.median(row[0] for row in rows)
        check = statistics.median(row[1] for row in rows)
        measured = reply["measured"]
        expected = sum(counts[kind] for _, counts, _ in PASSES)
        report = reply["structureCheck"]
        print(f"{kind:<5} {size / 1e6:6.1f} {decode:8.2f} {check:7.2f} {ratio:6.2f} {GOAL:5.1f} "
              f"{measured['rchar'] / size:6.2f} {measured['hashed'] / size:6.2f} {expected:8}  "
              f"{report['status']} (metadata {report['metadata']['status']}, "
              f"decode {report['audioDecode']['status']})")
        print(f"      pair ratios: {' '.join(f'{r:.2f}' for r in ratios)}")
        if ratio > GOAL:
            missed.append(f"{kind}: ratio {ratio:.2f} above {GOAL}")
    print("passes: bytes read by the driver and its tools over the file size; hashed: passes hashed in-process")
    print("expected passes, from the code paths:")
    for what, counts, hashed in PASSES:
        print(f"  flac {counts['flac']}, m4a {counts['m4a']}  {what}" + ("  [hashed]" if hashed else ""))
    for line in missed:
        print(f"GOAL MISSED: {line}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
