#!/usr/bin/python3
"""Times the metadata write in place of a title change on ~100 MB files.

For a FLAC file (media-adapter route) and an MP3 file (elementary route) the
write through the test driver (tests/harness/write_harness.cpp, timed inside
the driver, the open before it excluded) is compared with `cp` of the same file
plus one `ffmpeg -v error -i FILE -f null -` decode of it, all in the same run
and from a warm page cache, best of several runs each. The write runs twice:
with the backup and the verification after writing switched on (the guards
that read and write the most), and with both off.

It also counts the full passes over the file a write makes: bytes read and
written by the driver during the write (the tools it starts included, since a
reaped child's I/O is added to its parent's) divided by the file size, next to
the passes the code paths make (PASSES below).

Usage: write_bench.py [WRITE_HARNESS] [--runs N] [--keep]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

TITLE = "Benchmark Title"

# The full passes of one write in place, read from the code paths, as
# (what, reads, writes); the guards column says which guards add the step.
PASSES = {
    "flac": [
        ("staging copy of the source, hashed (copyAndHash)", 1, 1, ""),
        ("open of the unnamed staging copy: hash, audio digest (ffmpeg)", 2, 0, ""),
        ("backup copy of the source, hashed (copyAndHash)", 1, 1, "backup"),
        ("staging copy into the replacement, hashed (copyAndHash)", 1, 1, ""),
        ("source still the opened bytes before publication: hash", 1, 0, ""),
        ("published file equals the staged copy: hash", 1, 0, "verify"),
    ],
    "mp3": [
        ("copy loop: source hashed, audio into the replacement (and the backup)", 1, 2, ""),
        ("source still the opened bytes before replacement: hash", 1, 0, ""),
        ("replaced file equals the new bytes: hash", 1, 0, "verify"),
    ],
}


def expected_passes(kind: str, guarded: bool):
    reads = writes = 0
    for _, r, w, guard in PASSES[kind]:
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


def time_cp(source: str) -> float:
    target = source + ".cp"
    seconds = wall(["cp", source, target])
    os.remove(target)
    return seconds


def time_decode(source: str) -> float:
    return wall(["ffmpeg", "-v", "error", "-nostdin", "-i", source, "-f", "null", "-"])


def time_write(harness: str, source: str, guarded: bool):
    """The write time in seconds, and the bytes the driver read and wrote meanwhile."""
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
    return int(fields["write_ms"]) / 1000, int(fields["rchar"]), int(fields["wchar"])


def measure(harness: str, source: str, runs: int):
    """Best of `runs` for cp, decode and both writes, taken in turns."""
    cp = decode = float("inf")
    writes = {True: None, False: None}
    for _ in range(runs):
        cp = min(cp, time_cp(source))
        decode = min(decode, time_decode(source))
        for guarded in (True, False):
            run = time_write(harness, source, guarded)
            if writes[guarded] is None or run[0] < writes[guarded][0]:
                writes[guarded] = run
    return cp, decode, writes[True], writes[False]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("harness", nargs="?", default="build/bin/write_harness")
    parser.add_argument("--runs", type=int, default=3, help="runs of each measurement (best is kept)")
    parser.add_argument("--keep", action="store_true", help="keep the generated files and print their folder")
    args = parser.parse_args()
    harness = os.path.abspath(args.harness)
    if not os.access(harness, os.X_OK):
        print(f"not an executable: {harness}", file=sys.stderr)
        return 2

    folder = tempfile.mkdtemp(prefix="write_bench.")
    rows = []
    try:
        for kind, maker, amount in (("flac", make_flac, 830), ("mp3", make_mp3, 42)):
            source = os.path.join(folder, f"big.{kind}")
            print(f"generating {kind} ...", file=sys.stderr, flush=True)
            maker(source, amount)
            size = os.path.getsize(source)
            rows.append((kind, size) + measure(harness, source, args.runs))
    finally:
        if args.keep:
            print(f"files kept in {folder}", file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)

    print(f"best of {args.runs}; write = writeMetadataInPlace of a title change inside the driver "
          f"(open excluded); ratio = write / (cp + decode)")
    print(f"{'format':<6} {'MB':>6} {'cp s':>6} {'decode s':>8} {'guards':<7} {'write s':>7} {'ratio':>6} "
          f"{'reads':>6} {'writes':>6} {'expected r/w':>12}")
    for kind, size, cp, decode, guarded, plain in rows:
        for label, (seconds, rchar, wchar), on in (("on", guarded, True), ("off", plain, False)):
            reads, writes = expected_passes(kind, on)
            print(f"{kind:<6} {size / 1e6:6.1f} {cp:6.2f} {decode:8.2f} {label:<7} {seconds:7.2f} "
                  f"{seconds / (cp + decode):6.2f} {rchar / size:6.2f} {wchar / size:6.2f} "
                  f"{reads:>8}/{writes}")
    print("guards on: backup before writing and verification after it; reads and writes in passes of the file")
    for kind, steps in PASSES.items():
        print(f"{kind} passes:")
        for what, r, w, guard in steps:
            print(f"  {r} read, {w} write  {what}" + (f"  [{guard}]" if guard else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
