#!/usr/bin/python3
"""Rich ID3v2 inspection throughput against mutagen and TagLib.

Generates 1,000 MP3 files: one ffmpeg-made MP3 supplies the audio, each file
gets its own leading tag (ID3v2.3 and ID3v2.4, standard text frames, several
values, comments, user text frames, some padding), built byte by byte here.
A quarter of the files carry a front cover of 50 to 200 KiB: real JPEG and
PNG images made by ffmpeg from lavfi sources (testsrc2, mandelbrot, cellauto)
at 600x600 to 1400x1400, a small pool reused across files. Of the others,
half carry many user text frames; tags without a picture are 1 to 64 KiB.
Then, in the same run and over the same files:

  engine   `fernlock_harness rich-inspect-many`: for each path the header
           probe, a read of the tag, and fernlock_rich_metadata without edits
           (the complete inspection reply, every picture in base64); timed
           inside the harness.
  mutagen  mutagen.id3.ID3(path) for each path, every frame listed and every
           picture's length taken; timed in this process.
  TagLib   `taglib_id3_reader` (built with the benchmarks): TagLib::ID3v2::Tag
           over a file stream for each path, every frame read as text and
           every picture's bytes touched; timed inside the reader.

The three run interleaved (engine, mutagen, TagLib, engine, ...) in --pairs
rounds; each round gives one ratio per anchor and the median counts. Ratios
are of process CPU time, since the machine may be shared with other work and
waiting for a CPU is no work of either side; wall-clock ratios are printed
beside them (on an idle machine the two agree). Goals:
the engine inspects at least 10 times as many files per second as mutagen
reads and at least as many as TagLib reads, over the whole set; a miss prints
"GOAL MISSED" and the exit status is 1. The same comparison is printed per
kind of tag (with and without a picture, v2.3 and v2.4), each kind's files
read repeatedly up to as many reads as the whole set. Tags with the
unsynchronisation header flag are not generated: the engine refuses them
("ID3 header flags are unsupported").

Usage: rich_bench.py PATH/TO/fernlock_harness [--taglib-reader PATH] [--files N] [--pairs N] [--keep DIR]
"""

import argparse
import json
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import mutagen.id3

GOAL_MUTAGEN = 10.0
GOAL_TAGLIB = 1.0
MIN_COVER = 50 * 1024
MAX_COVER = 200 * 1024

# (lavfi source, side, format, JPEG quantiser): a pool whose images land
# between 50 and 200 KiB; each is checked once it is made.
COVER_RECIPES = [
    ("testsrc2", 900, "jpeg", 2),
    ("testsrc2", 1200, "jpeg", 2),
    ("testsrc2", 1400, "jpeg", 2),
    ("testsrc2", 1400, "jpeg", 5),
    ("mandelbrot", 600, "jpeg", 5),
    ("mandelbrot", 900, "jpeg", 5),
    ("mandelbrot", 1200, "jpeg", 10),
    ("mandelbrot", 1200, "jpeg", 20),
    ("mandelbrot", 1400, "jpeg", 10),
    ("cellauto", 600, "jpeg", 20),
    ("testsrc2", 800, "png", None),
    ("testsrc2", 1000, "png", None),
    ("cellauto", 1100, "png", None),
    ("cellauto", 1400, "png", None),
]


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


def apic(version, mime, description, data):
    enc, desc, term = encode(version, description)
    return frame(version, "APIC", bytes([enc]) + mime.encode("ascii") + b"\x00" + bytes([3]) + desc + term + data)


WORDS = ["river", "stone", "amber", "night", "quiet", "north", "ember", "glass", "hollow", "drift", "Müller",
         "Čajkovskij", "東京", "Ωmega", "sol", "luna", "violet", "cedar", "echo", "harbor"]


def phrase(rng, count):
    return " ".join(rng.choice(WORDS) for _ in range(count))


def make_covers(work, recipes=COVER_RECIPES, least=6):
    """The cover pool: (mime, bytes) of real images between 50 and 200 KiB,
    made from `recipes`, at least `least` of them."""
    covers = []
    for source, side, kind, quality in recipes:
        path = os.path.join(work, f"cover-{source}-{side}-{quality}.{'jpg' if kind == 'jpeg' else 'png'}")
        # cellauto starts from a random row unless seeded.
        seed = ":seed=20240517" if source == "cellauto" else ""
        command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   f"{source}=size={side}x{side}{seed}", "-frames:v", "1"]
        if quality is not None:
            command += ["-q:v", str(quality)]
        subprocess.run(command + [path], check=True)
        with open(path, "rb") as f:
            data = f.read()
        if MIN_COVER <= len(data) <= MAX_COVER:
            covers.append((f"image/{kind}", data))
    if len(covers) < least:
        raise SystemExit(f"only {len(covers)} covers landed between 50 and 200 KiB; adjust COVER_RECIPES")
    return covers


def make_tag(rng, index, covers):
    """(tag bytes, version, has picture): a quarter with a cover, the rest 1 to 64 KiB."""
    version = 4 if index % 3 else 3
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
    picture = index % 4 == 0
    if picture:
        mime, data = rng.choice(covers)
        body += apic(version, mime, "Front cover", data)
        body += b"\x00" * rng.randrange(0, 4096)  # a writer's padding
    else:
        target = rng.randrange(1024, 65536 - 10)
        if index % 4 == 1:
            while len(body) < target - 120:
                body += txxx(version, f"Key{len(body)}", phrase(rng, 6))
        body += b"\x00" * max(0, target - len(body))
    return b"ID3" + bytes([version, 0, 0]) + syncsafe(len(body)) + body, version, picture


def make_audio(work):
    path = os.path.join(work, "audio.mp3")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=330:duration=5", "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0",
                    "-write_xing", "0", path], check=True)
    with open(path, "rb") as f:
        return f.read()


def run_timed_tool(command, list_path, what):
    """Runs a tool that reads paths on stdin and prints one JSON report line."""
    with open(list_path, "rb") as paths:
        done = subprocess.run(command, stdin=paths, capture_output=True, check=False)
    lines = done.stdout.decode("utf-8").strip().splitlines()
    report = json.loads(lines[-1]) if lines else {"failed": "no report"}
    if done.returncode != 0 or report["failed"]:
        raise SystemExit(f"{what} run failed: {report} {done.stderr.decode(errors='replace')}")
    return report


def run_mutagen(paths):
    """(wall seconds, CPU seconds, frames, picture bytes)"""
    cpu_start = time.process_time()
    start = time.perf_counter()
    frames = 0
    picture_bytes = 0
    for path in paths:
        tag = mutagen.id3.ID3(path)
        for item in tag.values():
            frames += 1
            if item.FrameID == "APIC":
                picture_bytes += len(item.data)
    return time.perf_counter() - start, time.process_time() - cpu_start, frames, picture_bytes


def interleaved_rounds(engine_command, mutagen_reader, taglib_command, paths, list_path, pairs):
    """Interleaved rounds: engine, mutagen, TagLib; the median of each time and ratio.

    Ratios are of process CPU time (the machine may be shared: waiting for a
    CPU is no work of the reader); wall-clock ratios are kept alongside. The
    counters the engine and TagLib report beside their times are those of the
    last round."""
    rounds = []
    for _ in range(pairs):
        engine = run_timed_tool(engine_command, list_path, "engine")
        mutagen_wall, mutagen_cpu, _, _ = mutagen_reader(paths)
        taglib = run_timed_tool(taglib_command, list_path, "TagLib reader")
        rounds.append({"engine": engine["cpuSeconds"], "mutagen": mutagen_cpu, "taglib": taglib["cpuSeconds"],
                       "engineWall": engine["seconds"], "mutagenWall": mutagen_wall, "taglibWall": taglib["seconds"],
                       "counters": {key: engine[key] for key in ("replyBytes", "streamCalls") if key in engine},
                       "taglibPictures": taglib["pictures"]})
    median = lambda values: statistics.median(list(values))
    return {
        "engine": median(r["engine"] for r in rounds),
        "mutagen": median(r["mutagen"] for r in rounds),
        "taglib": median(r["taglib"] for r in rounds),
        "vsMutagen": median(r["mutagen"] / r["engine"] for r in rounds),
        "vsTaglib": median(r["taglib"] / r["engine"] for r in rounds),
        "vsMutagenWall": median(r["mutagenWall"] / r["engineWall"] for r in rounds),
        "vsTaglibWall": median(r["taglibWall"] / r["engineWall"] for r in rounds),
        **rounds[-1]["counters"],
        "taglibPictures": rounds[-1]["taglibPictures"],
    }


def compare(harness, reader, paths, list_path, pairs):
    return interleaved_rounds([harness, "rich-inspect-many"], run_mutagen, [reader], paths, list_path, pairs)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("harness")
    parser.add_argument("--taglib-reader", help="default: taglib_id3_reader beside the harness")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--pairs", type=int, default=5, help="interleaved rounds (at least 3)")
    parser.add_argument("--keep", help="generate the files into this folder and keep them")
    args = parser.parse_args()
    if args.pairs < 3:
        parser.error("--pairs must be at least 3")
    harness = os.path.abspath(args.harness)
    reader = os.path.abspath(args.taglib_reader or os.path.join(os.path.dirname(harness), "taglib_id3_reader"))
    if not os.access(reader, os.X_OK):
        raise SystemExit(f"TagLib reader not found at {reader}: build the target taglib_id3_reader")

    with tempfile.TemporaryDirectory(prefix="rich-bench-") as scratch:
        work = args.keep or scratch
        os.makedirs(work, exist_ok=True)
        audio = make_audio(work)
        covers = make_covers(work)
        rng = random.Random(20240517)
        files = []  # (path, version, has picture)
        tag_bytes = 0
        picture_bytes = 0
        for i in range(args.files):
            tag, version, picture = make_tag(rng, i, covers)
            tag_bytes += len(tag)
            path = os.path.join(work, f"file{i:04d}.mp3")
            with open(path, "wb") as f:
                f.write(tag + audio)
            files.append((path, version, picture))

        def write_list(name, subset):
            list_path = os.path.join(work, name)
            with open(list_path, "w", encoding="utf-8") as f:
                f.write("\n".join(subset) + "\n")
            return list_path

        paths = [p for p, _, _ in files]
        list_path = write_list("paths.txt", paths)

        # Warm the page cache for every side alike, and check that mutagen
        # sees every picture.
        for path in paths:
            with open(path, "rb") as f:
                f.read()
        _, _, frames, picture_bytes = run_mutagen(paths)

        overall = compare(harness, reader, paths, list_path, args.pairs)

        kinds = []
        for name, version, picture in (("v2.4 with picture", 4, True), ("v2.3 with picture", 3, True),
                                       ("v2.4 no picture", 4, False), ("v2.3 no picture", 3, False)):
            subset = [p for p, v, has in files if v == version and has == picture]
            if not subset:
                continue
            # Each kind is read over and over up to as many reads as the whole
            # set, so that its runs last long enough to be timed alike.
            subset = subset * -(-len(files) // len(subset))
            subset_list = write_list(f"paths-{version}-{int(picture)}.txt", subset)
            kinds.append((name, len(subset), compare(harness, reader, subset, subset_list, args.pairs)))

    pictures = sum(1 for _, _, has in files if has)
    sizes = sorted(len(data) for _, data in covers)
    print(f"files: {args.files} ({pictures} with a cover; pool of {len(covers)} JPEG/PNG covers, "
          f"{sizes[0] / 1024:.0f}-{sizes[-1] / 1024:.0f} KiB), tags {tag_bytes / args.files / 1024:.1f} KiB on average "
          f"({picture_bytes / 1048576:.1f} MiB of pictures), audio {len(audio)} bytes each; "
          f"median of {args.pairs} interleaved rounds; load average {os.getloadavg()[0]:.2f}")
    if overall["taglibPictures"] != pictures:
        raise SystemExit(f"TagLib read {overall['taglibPictures']} pictures, expected {pictures}")

    def rate(seconds, count):
        return count / seconds if seconds > 0 else float("inf")

    print("files per CPU second; ratios engine/anchor of CPU time (wall-clock ratios in brackets); each kind's "
          "files are read repeatedly, `reads` times in all")
    print(f"{'kind':18s} {'reads':>5s} {'engine':>8s} {'mutagen':>8s} {'TagLib':>8s} "
          f"{'vs mutagen':>17s} {'vs TagLib':>17s}")
    rows = [("all", args.files, overall)] + kinds
    for name, count, r in rows:
        print(f"{name:18s} {count:5d} {rate(r['engine'], count):8.0f} {rate(r['mutagen'], count):8.0f} "
              f"{rate(r['taglib'], count):8.0f} {r['vsMutagen']:6.1f}x ({r['vsMutagenWall']:5.1f}x) "
              f"{r['vsTaglib']:6.2f}x ({r['vsTaglibWall']:5.2f}x)")
    print(f"engine replies: {overall['replyBytes'] / 1048576:.1f} MiB over {args.files} files; mutagen frames {frames}")

    missed = False
    for label, ratio, goal in (("engine/mutagen", overall["vsMutagen"], GOAL_MUTAGEN),
                               ("engine/TagLib", overall["vsTaglib"], GOAL_TAGLIB)):
        verdict = "PASS" if ratio >= goal else "GOAL MISSED"
        missed |= ratio < goal
        print(f"{label} throughput ratio (CPU time, all files): {ratio:.2f}x (goal at least {goal:g}x): {verdict}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
