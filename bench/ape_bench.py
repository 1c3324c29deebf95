#!/usr/bin/python3
"""APEv2 title edit of a large WavPack: the engine against mutagen.

    /usr/bin/python3 bench/ape_bench.py build/bin/media_harness [--pairs N] [--mib M] [--keep DIR]

ffmpeg makes a ~200 MiB WavPack (stereo noise, with an APEv2 tag holding a
title, an artist and the encoder) and a ~1 MiB one. In paired, interleaved
runs on fresh copies from a warm cache (written back before each timing),
the same title edit (a longer title) is written once by the engine
(fernlock_media_adapter through ctypes over a file-backed caller stream, at
most 1 MiB per call, in this process) and once by mutagen.apev2.APEv2 (load,
set, save, in this process); it prints the
median times and the median ratio engine / mutagen, the media harness's
wall time as a process beside them, and the bytes the engine reads for an
inspection of the small and the large file, which must be equal (the tag is
at the end and nothing else is read): "GOAL MISSED" and exit status 1 when
they differ.
"""

import argparse
import ctypes
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import mutagen.apev2

STREAM = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int64,
                          ctypes.POINTER(ctypes.c_uint8), ctypes.c_int64)
REPLY = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p)
MAX_TRANSFER = 1 << 20
NEW_TITLE = "A longer title for the benchmark edit, with ümlauts"


class FileStream:
    """A caller stream over a file: positioned reads and writes of at most
    1 MiB per call, counting the bytes read."""

    def __init__(self, path, writable):
        self.fd = os.open(path, os.O_RDWR if writable else os.O_RDONLY)
        self.position = 0
        self.bytes_read = 0
        self.callback = STREAM(self.call)

    def call(self, _user, op, offset, buffer, last):
        try:
            if op == 0:  # read
                data = os.pread(self.fd, min(last, MAX_TRANSFER), self.position)
                ctypes.memmove(buffer, data, len(data))
                self.position += len(data)
                self.bytes_read += len(data)
                return len(data)
            if op == 1:  # write
                data = ctypes.string_at(buffer, min(last, MAX_TRANSFER))
                written = os.pwrite(self.fd, data, self.position)
                self.position += written
                return written
            if op == 2:  # seek
                base = {0: 0, 1: os.fstat(self.fd).st_size, 2: self.position}[last]
                self.position = base + offset
                return self.position
            if op == 3:
                return os.fstat(self.fd).st_size
            if op == 4:
                os.ftruncate(self.fd, offset)
                return 0
            if op == 5:  # flush: the writes went straight to the file
                return 0
        except (OSError, KeyError):
            return -1
        return -1

    def close(self):
        os.close(self.fd)


class Engine:
    def __init__(self, harness):
        self.lib = ctypes.CDLL(os.path.join(os.path.dirname(harness), "..", "lib", "libfernlock.so"))
        self.lib.fernlock_media_adapter.restype = None

    def adapt(self, path, edits=None):
        """(reply object, bytes read)."""
        stream = FileStream(path, edits is not None)
        replies = []
        reply = REPLY(lambda text, length, _b, _n, _c: replies.append(ctypes.string_at(text, length)))
        text = json.dumps(edits).encode() if edits is not None else None
        self.lib.fernlock_media_adapter(stream.callback, None, text, len(text) if text else 0, reply, None)
        stream.close()
        return json.loads(replies[0]), stream.bytes_read


def fresh_copy(source, target):
    # Written back before the timing starts: a file that still has 200 MiB of
    # dirty pages makes every length change wait for them.
    shutil.copyfile(source, target)
    os.sync()


def make_wavpack(path, seconds):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"anoisesrc=color=white:sample_rate=44100:amplitude=0.5:duration={seconds}", "-ac", "2",
                    "-c:a", "wavpack", "-metadata", "title=Old title", "-metadata", "artist=Someone", path],
                   check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("harness")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--mib", type=int, default=200)
    parser.add_argument("--keep")
    args = parser.parse_args()
    engine = Engine(os.path.abspath(args.harness))

    work = args.keep or tempfile.mkdtemp(prefix="ape-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        large = os.path.join(work, "large.wv")
        small = os.path.join(work, "small.wv")
        if not os.path.exists(large):
            # White noise at this amplitude keeps about 150 KiB a second.
            make_wavpack(large, max(1, args.mib * 1024 // 150))
        if not os.path.exists(small):
            make_wavpack(small, 7)
        size_large = os.path.getsize(large)
        size_small = os.path.getsize(small)

        read_small = engine.adapt(small)[1]
        report, read_large = engine.adapt(large)
        if not report.get("ok"):
            sys.exit(f"the engine cannot read the file: {report}")

        copy = os.path.join(work, "copy.wv")
        edits_path = os.path.join(work, "edits.json")
        with open(edits_path, "w", encoding="utf-8") as out:
            json.dump({"title": NEW_TITLE}, out, ensure_ascii=False)
        engine_times, mutagen_times, harness_times = [], [], []
        for _ in range(args.pairs):
            fresh_copy(large, copy)
            start = time.perf_counter()
            reply, _ = engine.adapt(copy, {"title": NEW_TITLE})
            engine_times.append(time.perf_counter() - start)
            if not reply.get("ok") or reply["fields"]["title"] != NEW_TITLE:
                sys.exit(f"the engine edit failed: {reply.get('error')}")

            fresh_copy(large, copy)
            start = time.perf_counter()
            tag = mutagen.apev2.APEv2(copy)
            tag["Title"] = NEW_TITLE
            tag.save(copy)
            mutagen_times.append(time.perf_counter() - start)

            fresh_copy(large, copy)
            start = time.perf_counter()
            done = subprocess.run([args.harness, copy, edits_path], capture_output=True)
            harness_times.append(time.perf_counter() - start)
            if done.returncode != 0:
                sys.exit(f"media_harness failed: {done.stdout[:200]!r}")

        ratios = [e / m for e, m in zip(engine_times, mutagen_times)]
        ratio = statistics.median(ratios)
        print(f"files: {size_large / 2**20:.1f} MiB and {size_small / 2**20:.2f} MiB WavPack")
        print(f"title edit, median of {args.pairs} pairs: engine {statistics.median(engine_times) * 1000:.2f} ms, "
              f"mutagen {statistics.median(mutagen_times) * 1000:.2f} ms, ratio engine/mutagen {ratio:.2f} "
              f"(pairs {', '.join(f'{r:.2f}' for r in ratios)}); "
              f"media_harness as a process {statistics.median(harness_times) * 1000:.1f} ms")
        print(f"bytes read for an inspection: {read_small} ({size_small} byte file), "
              f"{read_large} ({size_large} byte file)")
        missed = []
        if read_small != read_large:
            missed.append("inspection reads depend on the file size")
        for reason in missed:
            print(f"GOAL MISSED: {reason}")
        return 1 if missed else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
