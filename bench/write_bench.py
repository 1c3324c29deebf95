#!/usr/bin/python3
"""Times the metadata write in place of a title change on ~100 MB files.

For a FLAC file (media-adapter route) and an MP3 file (elementary route) the
write through the test driver (tests/harness/write_harness.cpp, timed inside
the driver, the open before it excluded) is compared with its anchor: `cp` of
the same file plus one `ffmpeg -v error -i FILE -f null -` decode of it. The
write runs with the backup and the verification after writing switched on
(the guards that read and write the most) and with both off. Measurements are
paired and interleaved (anchor, guarded write, plain write, anchor, ...), all
from a warm page cache; each pair gives a ratio write / anchor and the median
of those ratios is held against the goal. A missed goal prints a line starting
with "GOAL MISSED" and makes the exit status 1.

It also counts the full passes over the file a write makes: bytes read and
written by the driver during the write (the tools it starts included, since a
reaped child's I/O is added to its parent's) divided by the file size, next to
the passes the code paths make (PASSES below), and the share of the write's
time that went into SHA-256 (bytes the driver hashed, at the rate this
machine's OpenSSL hashes).

Usage: write_bench.py [WRITE_HARNESS] [--pairs N] [--keep]
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TITLE = "Benchmark Title"

# Goals for the median ratio write / (cp + decode), by format and guards.
GOALS = {("flac", True): 2.5, ("flac", False): 1.8}

# The full passes of one write in place, read from the code paths, as
# (what, reads, writes, guard, why); the guard says which guard adds the step.
# Steps that run side by side are marked "beside"; they cost passes, not time.
PASSES = {
    "flac": [
        ("staging copy of the source, hashed", 1, 1, "",
         "the staged bytes are the opened bytes (hash = the open's hash)"),
        ("backup written from the staging copy's reads, under its hash", 0, 1, "backup",
         "the backup holds the opened bytes"),
        ("audio digest of the staged copy (stream copy, in-process)", 1, 0, "",
         "the edit kept the audio (digest = the open's digest)"),
        ("staging copy into the replacement, hashed; beside the digest", 1, 1, "",
         "the replacement; its hash is the staged copy's hash"),
        ("source's version before publication, the one the staging copy read", 0, 0, "",
         "nobody changed the source while the write ran"),
        ("published file hashed", 1, 0, "verify",
         "the published file is the staged copy"),
    ],
    "mp3": [
        ("copy loop: source hashed, audio into the replacement (and the backup)", 1, 2, "",
         "the new file streams the opened audio; the backup holds the opened bytes"),
        ("source's version before replacement, the one the copy loop read", 0, 0, "",
         "nobody changed the source while the write ran"),
        ("replaced file hashed", 1, 0, "verify", "the published file is the new bytes"),
    ],
}


def expected_passes(kind: str, guarded: bool):
    reads = writes = 0
    for _, r, w, guard, _ in PASSES[kind]:
        if guard and not guarded:
            continue
        # Without a backup the copy loop writes the replacement only.
        if kind == "mp3" and not guarded and w == 2:
            w = 1
        reads += r
        writes += w
    return reads, writes


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args], check=True)


def make_flac(path: str, seconds: int):
    # Noise hardly compresses: about 120 kB per second.
    ffmpeg("-f", "lavfi", "-i", f"anoisesrc=color=white:amplitude=0.3:seed=7:sample_rate=44100:duration={seconds}",
           "-ac", "2", "-map_metadata", "-1", "-c:a", "flac", path)


def make_mp3(path: str, loops: int):
    # One minute at 320 kb/s (2.4 MB) encoded once, its frames repeated.
    seed = path + ".seed.mp3"
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=60:sample_rate=44100", "-ac", "2",
           "-map_metadata", "-1", "-c:a", "libmp3lame", "-b:a", "320k", "-write_xing", "0", seed)
    ffmpeg("-stream_loop", str(loops - 1), "-i", seed, "-c", "copy", "-metadata", "title=Old Title",
           "-write_xing", "0", path)
    os.remove(seed)


def wall(argv) -> float:
    # Dirty pages of the previous step are written back first, so that no
    # measurement pays for another's output.
    os.sync()
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def time_anchor(source: str) -> float:
    target = source + ".cp"
    seconds = wall(["cp", source, target])
    os.remove(target)
    return seconds + wall(["ffmpeg", "-v", "error", "-nostdin", "-i", source, "-f", "null", "-"])


def time_write(harness: str, source: str, guarded: bool):
    """The write's seconds and the driver's bytes read, written and hashed meanwhile."""
    folder = os.path.join(os.path.dirname(source), "write")
    target = os.path.join(folder, os.path.basename(source))
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    shutil.copyfile(source, target)
    os.sync()
    argv = [harness, "write", target, TITLE] + ([] if guarded else ["--no-backup", "--no-verify"])
    done = subprocess.run(argv, capture_output=True, text=True)
    lines = done.stdout.splitlines()
    if done.returncode != 0 or not lines or not lines[-1].startswith("written "):
        sys.exit(f"the write failed: {done.stdout}{done.stderr}")
    shutil.rmtree(folder, ignore_errors=True)
    fields = dict(item.split("=", 1) for item in lines[-1].split()[1:])
    # A driver that does not count hashed bytes reports none.
    return (int(fields["write_ms"]) / 1000, int(fields["rchar"]), int(fields["wchar"]),
            int(fields.get("hashed", 0)))


def sha256_rate(path: str) -> float:
    """Bytes per second OpenSSL's SHA-256 hashes here (best of three, from memory)."""
    data = open(path, "rb").read()
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        hashlib.sha256(data).digest()
        best = min(best, time.perf_counter() - start)
    return len(data) / best


def measure(harness: str, source: str, pairs: int):
    """Interleaved pairs: per pair the anchor, the guarded and the plain write."""
    rows = []
    for _ in range(pairs):
        anchor = time_anchor(source)
        guarded = time_write(harness, source, True)
        plain = time_write(harness, source, False)
        rows.append((anchor, guarded, plain))
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("harness", nargs="?", default="build/bin/write_harness")
    parser.add_argument("--pairs", type=int, default=5, help="interleaved measurement pairs (at least 3)")
    parser.add_argument("--keep", action="store_true", help="keep the generated files and print their folder")
    args = parser.parse_args()
    harness = os.path.abspath(args.harness)
    if not os.access(harness, os.X_OK):
        print(f"not an executable: {harness}", file=sys.stderr)
        return 2
    pairs = max(3, args.pairs)

    folder = tempfile.mkdtemp(prefix="write_bench.")
    results = []
    try:
        for kind, maker, amount in (("flac", make_flac, 830), ("mp3", make_mp3, 42)):
            source = os.path.join(folder, f"big.{kind}")
            print(f"generating {kind} ...", file=sys.stderr, flush=True)
            maker(source, amount)
            size = os.path.getsize(source)
            rate = sha256_rate(source)
            results.append((kind, size, rate, measure(harness, source, pairs)))
    finally:
        if args.keep:
            print(f"files kept in {folder}", file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)

    load = os.getloadavg()
    print(f"{pairs} interleaved pairs; write = writeMetadataInPlace of a title change inside the driver "
          f"(open excluded); anchor = cp + one ffmpeg decode; ratio = median over the pairs of write / anchor")
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} CPUs")
    print(f"{'format':<6} {'MB':>6} {'guards':<6} {'anchor s':>8} {'write s':>7} {'ratio':>6} {'goal':>5} "
          f"{'reads':>6} {'writes':>6} {'expected r/w':>12} {'hashing':>8}")
    missed = []
    for kind, size, rate, rows in results:
        for label, on, column in (("on", True, 1), ("off", False, 2)):
            ratios = [row[column][0] / row[0] for row in rows]
            ratio = statistics.median(ratios)
            anchor = statistics.median(row[0] for row in rows)
            seconds = statistics.median(row[column][0] for row in rows)
            _, rchar, wchar, hashed = rows[-1][column]
            reads, writes = expected_passes(kind, on)
            share = hashed / rate / seconds if seconds > 0 else 0.0
            goal = GOALS.get((kind, on))
            print(f"{kind:<6} {size / 1e6:6.1f} {label:<6} {anchor:8.2f} {seconds:7.2f} {ratio:6.2f} "
                  f"{goal if goal else '-':>5} {rchar / size:6.2f} {wchar / size:6.2f} {reads:>8}/{writes}   "
                  f"{share:6.0%}")
            print(f"       pair ratios: {' '.join(f'{r:.2f}' for r in ratios)}; "
                  f"hashed in-process: {hashed / size:.1f} passes at {rate / 1e9:.2f} GB/s")
            if goal and ratio > goal:
                missed.append(f"{kind} with guards {label}: ratio {ratio:.2f} above {goal}")
    print("guards on: backup before writing and verification after it; reads and writes in passes of the file")
    for kind, steps in PASSES.items():
        print(f"{kind} passes:")
        for what, r, w, guard, why in steps:
            print(f"  {r} read, {w} write  {what}" + (f"  [{guard}]" if guard else "") + f"\n      proves: {why}")
    for line in missed:
        print(f"GOAL MISSED: {line}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
