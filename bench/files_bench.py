#!/usr/bin/python3
"""Times batch title changes and smart renames of 1,000 generated MP3 files.

The engines take at most 128 files a job, so 1,000 files run as eight jobs of
the files harness (tests/harness/files_harness.cpp), each a whole process:

- batch: `batch-apply` (review with its proof copies, then the write in place
  with backups and verification on) setting one title, against mutagen
  setting the same title on copies of the same files (in process);
- rename: `rename-apply` (review, then apply) adding a prefix, against
  `sha256sum` of the same files plus one `mv` of each.

Both sides run in the same run from a warm page cache; the ratios are engine
time over anchor time. It also prints the full reads per file each route
makes: the bytes the harness read (its reaped tools included) and hashed,
over the bytes of the files.

Usage: files_bench.py FILES_HARNESS [--files N] [--size-mb M] [--keep]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import mutagen

CHUNK = 128
TITLE = "Benchmark Title"


def make_mp3(path, size_mb):
    seconds = size_mb * 1_000_000 / 16_000  # 128 kb/s
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"anoisesrc=d={seconds}:a=0.3",
                    "-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "title=Start", "-metadata", "artist=Bench",
                    path], check=True)


def run_jobs(harness, mode, paths, extra, scratch):
    """Runs `mode` over `paths` in jobs of 128; wall time, rows, io totals."""
    rows, io = [], {"rchar": 0, "wchar": 0, "hashed": 0}
    elapsed = 0.0
    for start in range(0, len(paths), CHUNK):
        request = dict(extra, paths=paths[start:start + CHUNK])
        request_path = os.path.join(scratch, "request.json")
        with open(request_path, "w") as handle:
            json.dump(request, handle)
        begin = time.perf_counter()
        done = subprocess.run([harness, mode, request_path], capture_output=True, text=True,
                              env=dict(os.environ, TMPDIR=scratch))
        elapsed += time.perf_counter() - begin
        if done.returncode != 0:
            sys.exit(f"{mode} failed: {done.stderr}")
        rows += json.loads(done.stdout.splitlines()[-1])["rows"]
        for field in done.stderr.split():
            key, _, value = field.partition("=")
            if key in io:
                io[key] += int(value)
    return elapsed, rows, io


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("harness")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--size-mb", type=float, default=3.0)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="files-bench-", dir=os.path.dirname(os.path.abspath(args.harness)))
    try:
        engine_dir = os.path.join(scratch, "engine")
        anchor_dir = os.path.join(scratch, "anchor")
        os.makedirs(engine_dir)
        os.makedirs(anchor_dir)
        source = os.path.join(scratch, "source.mp3")
        make_mp3(source, args.size_mb)
        size = os.path.getsize(source)
        engine_paths, anchor_paths = [], []
        for index in range(args.files):
            for folder, paths in ((engine_dir, engine_paths), (anchor_dir, anchor_paths)):
                path = os.path.join(folder, f"track {index:04d}.mp3")
                shutil.copyfile(source, path)
                paths.append(path)
        total = size * args.files
        print(f"{args.files} MP3 files of {size / 1e6:.2f} MB, {total / 1e9:.2f} GB in all")

        # Batch title change.
        engine_time, rows, io = run_jobs(args.harness, "batch-apply", engine_paths,
                                         {"operations": {"title": {"action": "set", "value": TITLE}},
                                          "guards": {"backupBeforeWrite": True, "verifyAfterWrite": True}},
                                         scratch)
        written = sum(1 for row in rows if row["status"] == "Written")
        begin = time.perf_counter()
        for path in anchor_paths:
            tags = mutagen.File(path, easy=True)
            tags["title"] = TITLE
            tags.save()
        mutagen_time = time.perf_counter() - begin
        print(f"batch: engine {engine_time:.2f} s ({written} written), mutagen {mutagen_time:.2f} s, "
              f"ratio {engine_time / mutagen_time:.2f}")
        print(f"  per file: {io['rchar'] / total:.2f} full reads, {io['wchar'] / total:.2f} full writes, "
              f"{io['hashed'] / total:.2f} hashed")
        for row in rows:
            if row.get("backupPath"):
                os.remove(row["backupPath"])

        # Smart rename.
        engine_time, rows, io = run_jobs(args.harness, "rename-apply", engine_paths,
                                         {"rules": {"prefix": "R "}, "pairCdg": True}, scratch)
        renamed = sum(1 for row in rows if row["status"] == "Renamed")
        begin = time.perf_counter()
        for start in range(0, len(anchor_paths), CHUNK):
            subprocess.run(["sha256sum", *anchor_paths[start:start + CHUNK]], check=True, capture_output=True)
        for path in anchor_paths:
            folder, name = os.path.split(path)
            subprocess.run(["mv", "-n", path, os.path.join(folder, "R " + name)], check=True)
        anchor_time = time.perf_counter() - begin
        print(f"rename: engine {engine_time:.2f} s ({renamed} renamed), sha256sum + mv {anchor_time:.2f} s, "
              f"ratio {engine_time / anchor_time:.2f}")
        print(f"  per file: {io['rchar'] / total:.2f} full reads, {io['hashed'] / total:.2f} hashed")
    finally:
        if args.keep:
            print("kept", scratch)
        else:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
