#!/usr/bin/python3
"""Times batch title changes and smart renames of 1,000 generated MP3 files.

The engines take at most 128 files a job, so 1,000 files run as eight jobs of
the files harness (tests/harness/files_harness.cpp), each a whole process.

Batch: `batch-apply` (the review with its proof copies, then the write in
place with the application's default guards: complete backups and the
verification after writing on) setting one title, in paired, interleaved
rounds against two anchors over their own fresh copies of the same files:

- mutagen setting the same title (in this process, file after file);
- `cp` of the files into another folder (one `cp` per 128 files).

Every side of every round starts from fresh copies of one ffmpeg-made 3 MB
MP3 (128 kb/s noise; its ID3v2 tag keeps 13 bytes of padding, enough for the
new title, so mutagen rewrites only the tag in place), all in a warm page
cache; the order of the three sides rotates from round to round. All three
run on the same two processors (`taskset -c`, and this process's own
affinity for mutagen). Each round gives the wall-clock ratios engine /
mutagen and engine / cp; their medians are held against the goals (at most
20 and 10): a miss prints "GOAL MISSED" and makes the exit status 1. Each
side's processor time and its ratios are printed beside them, with the load
average before and after the rounds, since the machine may be shared.

It also prints the passes per file the batch makes: bytes the harness read
and wrote (its reaped tools included) and bytes it hashed, over the bytes of
the files.

Rename (one run, after the rounds): `rename-apply` (review, then apply)
adding a prefix, against `sha256sum` of the same files plus one `mv` of each.

Usage: files_bench.py FILES_HARNESS [--files N] [--rounds N] [--size-mb M]
                      [--cpus A,B] [--keep]
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import mutagen

CHUNK = 128
TITLE = "Benchmark Title"
GOALS = {"mutagen": 20.0, "cp": 10.0}


def make_mp3(path, size_mb):
    seconds = size_mb * 1_000_000 / 16_000  # 128 kb/s
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"anoisesrc=d={seconds}:a=0.3",
                    "-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "title=Start", "-metadata", "artist=Bench",
                    path], check=True)


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def fresh_copies(source, folder, count):
    """`count` copies of `source` in a new `folder`; their paths."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    paths = []
    for index in range(count):
        path = os.path.join(folder, f"track {index:04d}.mp3")
        shutil.copyfile(source, path)
        paths.append(path)
    return paths


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_jobs(harness, mode, paths, extra, scratch, pin):
    """Runs `mode` over `paths` in jobs of 128; wall time, rows, io totals
    (with the processor time of the jobs under "cpu")."""
    rows, io = [], {"rchar": 0, "wchar": 0, "hashed": 0, "cpu": -children_cpu()}
    elapsed = 0.0
    for start in range(0, len(paths), CHUNK):
        request = dict(extra, paths=paths[start:start + CHUNK])
        request_path = os.path.join(scratch, "request.json")
        with open(request_path, "w") as handle:
            json.dump(request, handle)
        begin = time.perf_counter()
        done = subprocess.run(pin + [harness, mode, request_path], capture_output=True, text=True,
                              env=dict(os.environ, TMPDIR=scratch))
        elapsed += time.perf_counter() - begin
        if done.returncode != 0:
            sys.exit(f"{mode} failed: {done.stderr}")
        rows += json.loads(done.stdout.splitlines()[-1])["rows"]
        # The process's own totals; the lines "io PHASE ..." count each job.
        for line in done.stderr.splitlines():
            if not line.startswith("io rchar="):
                continue
            for field in line.split():
                key, _, value = field.partition("=")
                if key in io:
                    io[key] += int(value)
    io["cpu"] += children_cpu()
    return elapsed, rows, io


def time_batch(harness, paths, scratch, pin):
    elapsed, rows, io = run_jobs(harness, "batch-apply", paths,
                                 {"operations": {"title": {"action": "set", "value": TITLE}},
                                  "guards": {"backupBeforeWrite": True, "verifyAfterWrite": True,
                                             "preserveModifiedTime": False, "preventEmptyWrite": True}},
                                 scratch, pin)
    written = sum(1 for row in rows if row["status"] == "Written")
    if written != len(paths):
        sys.exit(f"batch wrote {written} of {len(paths)} files: {[r for r in rows if r['status'] != 'Written'][:2]}")
    for row in rows:
        os.remove(row["backupPath"])
    return elapsed, io["cpu"], io


def time_mutagen(paths, cpus):
    """Wall and processor time of mutagen setting the title of every file."""
    previous = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        begin, begin_cpu = time.perf_counter(), time.process_time()
        for path in paths:
            tags = mutagen.File(path, easy=True)
            tags["title"] = TITLE
            tags.save()
        return time.perf_counter() - begin, time.process_time() - begin_cpu
    finally:
        os.sched_setaffinity(0, previous)


def time_cp(paths, target, pin):
    """Wall and processor time of `cp` of every file into `target`."""
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    begin, begin_cpu = time.perf_counter(), children_cpu()
    for start in range(0, len(paths), CHUNK):
        subprocess.run(pin + ["cp", *paths[start:start + CHUNK], target], check=True)
    elapsed, cpu = time.perf_counter() - begin, children_cpu() - begin_cpu
    shutil.rmtree(target)
    return elapsed, cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("harness")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size-mb", type=float, default=3.0)
    parser.add_argument("--cpus", default="0,1", help="the two processors every side runs on")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    cpus = {int(c) for c in args.cpus.split(",")}
    pin = ["taskset", "-c", args.cpus]
    harness = os.path.abspath(args.harness)

    scratch = tempfile.mkdtemp(prefix="files-bench-", dir=os.path.dirname(harness))
    missed = []
    try:
        source = os.path.join(scratch, "source.mp3")
        make_mp3(source, args.size_mb)
        size = os.path.getsize(source)
        total = size * args.files
        print(f"{args.files} MP3 files of {size / 1e6:.2f} MB, {total / 1e9:.2f} GB in all; "
              f"{args.rounds} rounds on processors {args.cpus}; load average {load()} on {os.cpu_count()} CPUs")

        sides = ["engine", "mutagen", "cp"]
        times = {side: [] for side in sides}
        cpu_times = {side: [] for side in sides}
        ratios = {"mutagen": [], "cp": []}
        cpu_ratios = {"mutagen": [], "cp": []}
        io = None
        for round_index in range(args.rounds):
            order = sides[round_index % 3:] + sides[:round_index % 3]
            measured, cpu = {}, {}
            for side in order:
                paths = fresh_copies(source, os.path.join(scratch, side), args.files)
                subprocess.run(["sync"], check=True)
                if side == "engine":
                    measured[side], cpu[side], io = time_batch(harness, paths, scratch, pin)
                elif side == "mutagen":
                    measured[side], cpu[side] = time_mutagen(paths, cpus)
                else:
                    measured[side], cpu[side] = time_cp(paths, os.path.join(scratch, "cp-target"), pin)
                shutil.rmtree(os.path.join(scratch, side))
            for side in sides:
                times[side].append(measured[side])
                cpu_times[side].append(cpu[side])
            for anchor in ratios:
                ratios[anchor].append(measured["engine"] / measured[anchor])
                cpu_ratios[anchor].append(cpu["engine"] / max(cpu[anchor], 1e-6))
            print(f"round {round_index + 1} ({', '.join(order)}): engine {measured['engine']:.2f} s, "
                  f"mutagen {measured['mutagen']:.2f} s, cp {measured['cp']:.2f} s; "
                  f"ratios {ratios['mutagen'][-1]:.1f} x mutagen, {ratios['cp'][-1]:.1f} x cp; load {load()}")

        def per_file(values):
            return statistics.median(values) / args.files * 1000

        print(f"batch title change, medians of {args.rounds} rounds: engine {statistics.median(times['engine']):.2f} s "
              f"({per_file(times['engine']):.2f} ms a file), mutagen {statistics.median(times['mutagen']):.2f} s "
              f"({per_file(times['mutagen']):.2f} ms), cp {statistics.median(times['cp']):.2f} s "
              f"({per_file(times['cp']):.2f} ms)")
        for anchor, goal in GOALS.items():
            ratio = statistics.median(ratios[anchor])
            line = (f"engine / {anchor}: {ratio:.2f} (rounds {', '.join(f'{r:.2f}' for r in ratios[anchor])}; "
                    f"goal at most {goal:.0f})")
            print(line)
            if ratio > goal:
                missed.append(line)
        # Beside the wall-clock ratios that the goals judge: processor time,
        # which a loaded machine disturbs less (the engine's includes what
        # its workers spent while others waited for the device).
        print(f"  processor time a file, medians: engine {per_file(cpu_times['engine']):.2f} ms, "
              f"mutagen {per_file(cpu_times['mutagen']):.2f} ms, cp {per_file(cpu_times['cp']):.2f} ms; ratios "
              f"{statistics.median(cpu_ratios['mutagen']):.1f} x mutagen, {statistics.median(cpu_ratios['cp']):.1f} x cp")
        print(f"  per file: {io['rchar'] / total:.2f} full reads, {io['wchar'] / total:.2f} full writes, "
              f"{io['hashed'] / total:.2f} hashed; load average now {load()}")

        # Smart rename, once.
        engine_paths = fresh_copies(source, os.path.join(scratch, "rename-engine"), args.files)
        anchor_paths = fresh_copies(source, os.path.join(scratch, "rename-anchor"), args.files)
        engine_time, rows, rename_io = run_jobs(harness, "rename-apply", engine_paths,
                                                {"rules": {"prefix": "R "}, "pairCdg": True}, scratch, pin)
        renamed = sum(1 for row in rows if row["status"] == "Renamed")
        begin = time.perf_counter()
        for start in range(0, len(anchor_paths), CHUNK):
            subprocess.run(pin + ["sha256sum", *anchor_paths[start:start + CHUNK]], check=True, capture_output=True)
        for path in anchor_paths:
            folder, name = os.path.split(path)
            subprocess.run(pin + ["mv", "-n", path, os.path.join(folder, "R " + name)], check=True)
        anchor_time = time.perf_counter() - begin
        print(f"rename: engine {engine_time:.2f} s ({renamed} renamed), sha256sum + mv {anchor_time:.2f} s, "
              f"ratio {engine_time / anchor_time:.2f}")
        print(f"  per file: {rename_io['rchar'] / total:.2f} full reads, {rename_io['hashed'] / total:.2f} hashed")
    finally:
        if args.keep:
            print("kept", scratch)
        else:
            shutil.rmtree(scratch)
    for line in missed:
        print("GOAL MISSED: " + line)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
