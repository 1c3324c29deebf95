#!/usr/bin/python3
"""The window's resident memory across batch jobs: the editor's real window,
offscreen, through rounds of a 128-file review and apply.

Fixture: library_bench.py's library (128 files, 16 each of MP3 with an
ID3v2.3 and with an ID3v2.4 tag, FLAC, M4A, Ogg Vorbis, Opus, WAV and
WavPack, tagged by mutagen, a quarter of the MP3s and FLACs with a 190 KiB
cover), made once a run in a scratch folder beside the driver.

The driver (bench/window_memory.cpp, target `window_memory_driver`) makes the
main window as the program does (the offscreen platform, Qt Quick's software
renderer, settings in a scratch home) and, in each round, loads the library
as the command line does, goes to Meta and reads the process's resident
memory once the window (1920 x 1080) has settled (before); opens the batch
editor from the rail, sets the year and the genre of all loaded files,
previews the change and reads the review from its first row to its last,
applies it through the confirmation with the default guards (backups,
verification) and reads the results the same way; closes the editor and
loads another list (the first file alone), which lets the review's rows go,
and reads the memory once the window has settled (after) and again LATER
seconds after that (later). `--cpus 0-7` lets it use every processor, as a
user's window does (a job then runs up to eight worker threads).

Goal: in every round, after and later are within 100 MiB of where the
window stood before the job, and of where it stood before the first round
(memory that stays with the window piles up round after round otherwise).
A miss prints "GOAL MISSED" and makes the exit status 1. Besides resident
memory, each line gives what malloc hands out (heap) and what it holds free
inside its arenas (free), and the load average, since the machine may be
shared.

Usage: window_memory_bench.py WINDOW_MEMORY_DRIVER [--rounds N] [--later S]
                              [--cpus A,B] [--keep]
"""

import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_scratch import scratch_folder  # noqa: E402
from bundle_bench import two_cores  # noqa: E402
from files_bench import load  # noqa: E402
from library_bench import make_library  # noqa: E402

GOAL = 100 << 20
PHASES = ("before", "reviewed", "applied", "after", "later")
LINE = re.compile(r"memory (\d+) (\w+) rss=(\d+) heap=(\d+) free=(\d+)")


def environment(scratch):
    home = os.path.join(scratch, "home")
    env = dict(os.environ)
    for name in ("QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR"):
        env.pop(name, None)
    env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
                "XDG_RUNTIME_DIR": os.path.join(home, "runtime"), "TMPDIR": os.path.join(home, "tmp"),
                "QT_QPA_PLATFORM": "offscreen", "QT_QUICK_BACKEND": "software",
                "SABLECREST_AUDIO_OUTPUT": "null", "LC_ALL": "C.UTF-8"})
    for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"):
        os.makedirs(env[key], mode=0o700, exist_ok=True)
    return env


def mib(value):
    return f"{value / 2**20:.0f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver", help="build/bin/window_memory_driver")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--later", type=int, default=30, help="seconds between after and later")
    parser.add_argument("--cpus", default=None, help="the two processors the window runs on (default: the last two)")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    driver = os.path.abspath(args.driver)
    cpus = two_cores(args.cpus)

    with scratch_folder("window-memory-", os.path.dirname(driver), args.keep) as scratch:
        begin = time.perf_counter()
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        paths, _, covered, cover_size = make_library(os.path.join(scratch, "library"), work)
        total = sum(os.path.getsize(p) for p in paths)
        print(f"library: {len(paths)} files, {total / 1e6:.1f} MB, made in {time.perf_counter() - begin:.0f} s; "
              f"{covered} with a {cover_size / 1024:.0f} KiB cover")
        print(f"{args.rounds} rounds on processors {cpus}, later = {args.later} s after; load average {load()} "
              f"on {os.cpu_count()} CPUs", flush=True)

        run = subprocess.Popen(["taskset", "-c", cpus, driver, str(args.rounds), str(args.later), *paths],
                               env=environment(scratch), stdout=subprocess.PIPE, text=True)
        readings = {}
        for line in run.stdout:
            match = LINE.match(line)
            if not match:
                continue
            round_index, phase = int(match.group(1)), match.group(2)
            rss, heap, free = (int(match.group(i)) for i in (3, 4, 5))
            readings[(round_index, phase)] = rss
            print(f"  round {round_index} {phase:8s} resident {mib(rss):>4s} MiB, heap {mib(heap):>4s} MiB, "
                  f"free in arenas {mib(free):>4s} MiB; load {load()}", flush=True)
        if run.wait() != 0 or len(readings) != args.rounds * len(PHASES):
            print("GOAL MISSED: the window's run did not finish (exit status "
                  f"{run.returncode}, {len(readings)} of {args.rounds * len(PHASES)} readings)")
            return 1

    missed = []
    first = readings[(1, "before")]
    print(f"\nresident memory of the window (MiB; goal: after and later within {GOAL >> 20} MiB of the round's "
          f"before and of the first round's before):")
    print("  round  before  reviewed  applied  after  later   growth after, later")
    for round_index in range(1, args.rounds + 1):
        values = [readings[(round_index, phase)] for phase in PHASES]
        start = values[0]
        growth = [max(values[3] - start, values[3] - first), max(values[4] - start, values[4] - first)]
        verdict = "ok" if max(growth) <= GOAL else "GOAL MISSED"
        print(f"  {round_index:5d}  {mib(values[0]):>6s}  {mib(values[1]):>8s}  {mib(values[2]):>7s}  "
              f"{mib(values[3]):>5s}  {mib(values[4]):>5s}   {mib(growth[0]):>5s}, {mib(growth[1]):>5s}  {verdict}")
        if max(growth) > GOAL:
            missed.append(f"round {round_index}: {mib(values[3])} MiB after and {mib(values[4])} MiB later, "
                          f"{mib(max(growth))} MiB above where it stood (goal within {GOAL >> 20} MiB)")
    print(f"  load average now {load()}; {time.perf_counter() - begin:.0f} s in all")
    print()
    for line in missed:
        print("GOAL MISSED: " + line)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
