#!/usr/bin/python3
"""Rich ID3v2 inspection throughput against mutagen.

Generates 1,000 MP3 files: one ffmpeg-made MP3 supplies the audio, each file
gets its own leading tag of 1 to 64 KiB (ID3v2.3 and ID3v2.4, standard text
frames, several values, comments, user text frames, a quarter with PNG
pictures, some with padding), built byte by byte here. Then, in the same run
and over the same files:

  engine   `fernlock_harness rich-inspect-many`: for each path the header
           probe, a read of the tag, and fernlock_rich_metadata without edits
           (the complete inspection reply); timed inside the harness.
  mutagen  mutagen.id3.ID3(path) for each path, timed in this process.

Each side runs several times (best run counts). Target: the engine inspects
at least 10 times as many files per second as mutagen reads.

Usage: rich_bench.py PATH/TO/fernlock_harness [--files N] [--runs N] [--keep DIR]
"""

import argparse
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import mutagen.id3

TARGET_RATIO = 10.0


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def frame(version, frame_id, payload):
    size = syncsafe(len(payload)) if version == 4 else struct.pack(">I", len(payload))
    return frame_id.encode("ascii") + size + b"\x00\x00" + payload


def encode(version, text):
    """(encoding byte, encoded text, terminator) as a writer would choose."""
    if version == 4:
        return 3, text.encode("utf-8"), b"\x00"
    return 1, b"\xff\xfe" + text.encode("utf-16-le"), b"\x00\x00"


def text_frame(version, frame_id, values):
    enc, _, term = encode(version, "")
    parts = [encode(version, v)[1] for v in values]
    return frame(version, frame_id, bytes([enc]) + term.join(parts))


def txxx(version, description, value):
    enc, desc, term = encode(version, description)
    return frame(version, "TXXX", bytes([enc]) + desc + term + encode(version, value)[1])


def comm(version, description, text):
    enc, desc, term = encode(version, description)
    return frame(version, "COMM", bytes([enc]) + b"eng" + desc + term + encode(version, text)[1])


def png(rng, size):
    width, height = rng.randrange(16, 1024), rng.randrange(16, 1024)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    head = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + ihdr + struct.pack(">I", zlib.crc32(b"IHDR" + ihdr))
    return head + rng.randbytes(max(0, size - len(head)))


def apic(version, description, data):
    enc, desc, term = encode(version, description)
    return frame(version, "APIC", bytes([enc]) + b"image/png\x00" + bytes([3]) + desc + term + data)


WORDS = ["river", "stone", "amber", "night", "quiet", "north", "ember", "glass", "hollow", "drift", "Müller",
         "Čajkovskij", "東京", "Ωmega", "sol", "luna", "violet", "cedar", "echo", "harbor"]


def phrase(rng, count):
    return " ".join(rng.choice(WORDS) for _ in range(count))


def make_tag(rng, index):
    """A leading tag of 1 to 64 KiB."""
    version = 4 if index % 3 else 3
    target = rng.randrange(1024, 65536 - 10)
    frames = [
        text_frame(version, "TIT2", [phrase(rng, 3)]),
        text_frame(version, "TPE1", [phrase(rng, 2), phrase(rng, 2)] if version == 4 else [phrase(rng, 2)]),
        text_frame(version, "TALB", [phrase(rng, 2)]),
        text_frame(version, "TDRC" if version == 4 else "TYER", [str(rng.randrange(1950, 2026))]),
        text_frame(version, "TRCK", [f"{rng.randrange(1, 20)}/20"]),
        text_frame(version, "TCON", ["Rock", "Pop"] if version == 4 else ["Rock"]),
        text_frame(version, "TPE2", [phrase(rng, 2)]),
        text_frame(version, "TCOM", [phrase(rng, 2)]),
        text_frame(version, "TPOS", ["1/1"]),
        comm(version, "", phrase(rng, 12)),
        comm(version, "notes", phrase(rng, 20)),
        txxx(version, "CATALOGNUMBER", f"CAT-{index:05d}"),
        txxx(version, "Mood", phrase(rng, 1)),
        txxx(version, "Source", phrase(rng, 4)),
    ]
    body = b"".join(frames)
    room = target - len(body)
    if index % 4 == 0 and room > 200:
        # A picture fills most of the rest.
        body += apic(version, "Front", png(rng, room - 40 - rng.randrange(0, 100)))
    elif index % 4 == 1:
        # Many user text frames.
        while len(body) < target - 120:
            body += txxx(version, f"Key{len(body)}", phrase(rng, 6))
    # Whatever is left is padding.
    body += b"\x00" * max(0, target - len(body))
    return b"ID3" + bytes([version, 0, 0]) + syncsafe(len(body)) + body


def make_audio(work):
    path = os.path.join(work, "audio.mp3")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=330:duration=5", "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0",
                    "-write_xing", "0", path], check=True)
    with open(path, "rb") as f:
        return f.read()


def run_engine(harness, list_path):
    with open(list_path, "rb") as paths:
        done = subprocess.run([harness, "rich-inspect-many"], stdin=paths, capture_output=True, check=False)
    report = json.loads(done.stdout.decode("utf-8").strip().splitlines()[-1])
    if done.returncode != 0 or report["failed"]:
        raise SystemExit(f"engine run failed: {report} {done.stderr.decode(errors='replace')}")
    return report


def run_mutagen(paths):
    start = time.perf_counter()
    frames = 0
    for path in paths:
        frames += len(mutagen.id3.ID3(path).keys())
    return time.perf_counter() - start, frames


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("harness")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", help="generate the files into this folder and keep them")
    args = parser.parse_args()
    harness = os.path.abspath(args.harness)

    with tempfile.TemporaryDirectory(prefix="rich-bench-") as scratch:
        work = args.keep or scratch
        os.makedirs(work, exist_ok=True)
        audio = make_audio(work)
        rng = random.Random(20240517)
        paths = []
        tag_bytes = 0
        pictures = 0
        for i in range(args.files):
            tag = make_tag(rng, i)
            tag_bytes += len(tag)
            pictures += i % 4 == 0
            path = os.path.join(work, f"file{i:04d}.mp3")
            with open(path, "wb") as f:
                f.write(tag + audio)
            paths.append(path)
        list_path = os.path.join(work, "paths.txt")
        with open(list_path, "w", encoding="utf-8") as f:
            f.write("\n".join(paths) + "\n")

        # Warm the page cache for both sides alike.
        for path in paths:
            with open(path, "rb") as f:
                f.read()

        def best_of(subset, subset_list):
            engine_best = mutagen_best = None
            for _ in range(args.runs):
                seconds, frames = run_mutagen(subset)
                mutagen_best = seconds if mutagen_best is None else min(mutagen_best, seconds)
                report = run_engine(harness, subset_list)
                engine_best = report["seconds"] if engine_best is None else min(engine_best, report["seconds"])
            return engine_best, mutagen_best, frames, report

        engine_best, mutagen_best, frames, report = best_of(paths, list_path)

        # The same comparison per kind of tag, to show where the time goes.
        kinds = []
        for kind, members in (("picture", (0,)), ("many user texts", (1,)), ("text and padding", (2, 3))):
            subset = [p for i, p in enumerate(paths) if i % 4 in members]
            subset_list = os.path.join(work, f"paths-{members[0]}.txt")
            with open(subset_list, "w", encoding="utf-8") as f:
                f.write("\n".join(subset) + "\n")
            kind_engine, kind_mutagen, _, _ = best_of(subset, subset_list)
            kinds.append((kind, len(subset), kind_engine, kind_mutagen))

    ratio = mutagen_best / engine_best
    print(f"files: {args.files} ({pictures} with pictures), tags {tag_bytes / args.files / 1024:.1f} KiB on average, "
          f"audio {len(audio)} bytes each")
    print(f"engine  (fernlock_rich_metadata, inspection): {engine_best * 1000:8.1f} ms  "
          f"{args.files / engine_best:10.0f} files/s  replies {report['replyBytes'] / 1048576:.1f} MiB")
    print(f"mutagen (mutagen.id3.ID3):                    {mutagen_best * 1000:8.1f} ms  "
          f"{args.files / mutagen_best:10.0f} files/s  frames {frames}")
    for kind, count, kind_engine, kind_mutagen in kinds:
        print(f"  {kind:17s} {count:5d} files: engine {kind_engine * 1000:7.1f} ms, mutagen {kind_mutagen * 1000:7.1f} ms, "
              f"ratio {kind_mutagen / kind_engine:.1f}x")
    print(f"throughput ratio engine/mutagen: {ratio:.1f}x (target at least {TARGET_RATIO:.0f}x): "
          + ("PASS" if ratio >= TARGET_RATIO else "FAIL"))
    return 0 if ratio >= TARGET_RATIO else 1


if __name__ == "__main__":
    sys.exit(main())
