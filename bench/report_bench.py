#!/usr/bin/python3
"""Media adapter reports of FLAC and M4A files against mutagen and TagLib.

Generates 1,000 FLAC and 1,000 M4A files as users have them: a few seconds of
ffmpeg-made audio (lavfi sine sources, eight variants per format, half of the
M4As with the movie box in front of the media data and half behind it),
tagged with mutagen the way a tagger writes them: title, artist (one to three
values), album, track and total, disc, date, genre (one or two values),
comment, album artist, composer, a few MusicBrainz and ReplayGain entries,
and for a quarter a front cover of 50 to 200 KiB (the JPEG and PNG pool of
rich_bench.py: ffmpeg test images at 600 to 1400 pixels). Then, in the same
run and over the same files, per format:

  engine   `media_harness report-many`: for each path open, one
           fernlock_media_adapter inspection through the file-backed caller
           stream (at most 1 MiB per read, as the application's), close;
           timed inside the harness.
  mutagen  mutagen.File(path) for each path, every tag value and picture
           taken; timed in this process.
  TagLib   `taglib_report_reader flac|mp4`: TagLib::FLAC::File or
           TagLib::MP4::File, every property and picture touched; timed
           inside the reader.

The three run interleaved (engine, mutagen, TagLib, engine, ...) in --pairs
rounds per format; each round gives one ratio per anchor and the median
counts. Ratios are of process CPU time, since the machine may be shared with
other work and waiting for a CPU is no work of either side; wall-clock ratios
are printed beside them (on an idle machine the two agree). Goals: for both
formats the engine reports at least 1.5 times as many files per second as
mutagen reads and at least as many as TagLib reads, over the whole set; a
miss prints "GOAL MISSED" and the exit status is 1. The same comparison is
printed for the files with and without a cover.

--steady-heap runs all three sides (this process included, by starting it
again) with glibc's heap trimming and mmap thresholds raised to 64 MiB. A
report holds a cover several times over for a moment (its bytes, its base64
text, the reply); with the default thresholds glibc hands that memory back to
the kernel after nearly every report and faults it in again for the next,
which on a virtual machine can cost more than the report itself. The option
shows the work without that churn; the goals are judged on the default run.

Usage: report_bench.py BUILD/bin/media_harness [--taglib-reader PATH] [--files N] [--pairs N] [--keep DIR]
                       [--steady-heap]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import mutagen
from mutagen.flac import FLAC, Picture
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm

# The cover pool and the tool runner of the rich inspection benchmark.
from rich_bench import interleaved_rounds, make_covers

MUTAGEN_GOAL = 1.5
TAGLIB_GOAL = 1.0
STEADY_HEAP = "glibc.malloc.trim_threshold=67108864:glibc.malloc.mmap_threshold=67108864"

WORDS = ["river", "stone", "amber", "night", "quiet", "north", "ember", "glass", "hollow", "drift", "Müller",
         "Čajkovskij", "東京", "Ωmega", "sol", "luna", "violet", "cedar", "echo", "harbor"]
GENRES = ["Rock", "Pop", "Jazz", "Classical", "Electronic", "Folk", "Hip-Hop", "Ambient"]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def make_audio(work):
    """Eight base files per format: 2 to 6 s of a sine with some noise."""
    flacs, m4as = [], []
    for i in range(8):
        seconds = 2 + (i % 5)
        source = (f"sine=frequency={220 + 55 * i}:duration={seconds}:sample_rate=44100,"
                  f"aformat=channel_layouts=stereo")
        flac = os.path.join(work, f"base{i}.flac")
        ffmpeg("-f", "lavfi", "-i", source, "-c:a", "flac", flac)
        m4a = os.path.join(work, f"base{i}.m4a")
        ffmpeg("-f", "lavfi", "-i", source, "-c:a", "aac", "-b:a", "128k",
               *(["-movflags", "+faststart"] if i % 2 else []), m4a)
        flacs.append(flac)
        m4as.append(m4a)
    return flacs, m4as


def phrase(rng, count):
    return " ".join(rng.choice(WORDS) for _ in range(count)).title()


def tag_values(rng, index):
    return {
        "title": phrase(rng, 3),
        "artist": [phrase(rng, 2) for _ in range(1 + index % 3)],
        "album": phrase(rng, 2),
        "albumartist": phrase(rng, 2),
        "composer": phrase(rng, 2),
        "track": (1 + index % 14, 14),
        "disc": (1 + index % 2, 2),
        "date": f"{rng.randrange(1960, 2025)}-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d}",
        "genre": rng.sample(GENRES, 1 + index % 2),
        "comment": phrase(rng, 10),
        "mb_track": f"{rng.getrandbits(128):032x}",
        "mb_album": f"{rng.getrandbits(128):032x}",
        "gain": f"{rng.uniform(-12, 2):.2f} dB",
        "peak": f"{rng.uniform(0.5, 1):.6f}",
    }


def tag_flac(path, values, cover):
    f = FLAC(path)
    f["TITLE"] = values["title"]
    f["ARTIST"] = values["artist"]
    f["ALBUM"] = values["album"]
    f["ALBUMARTIST"] = values["albumartist"]
    f["COMPOSER"] = values["composer"]
    f["TRACKNUMBER"] = str(values["track"][0])
    f["TRACKTOTAL"] = str(values["track"][1])
    f["DISCNUMBER"] = str(values["disc"][0])
    f["DISCTOTAL"] = str(values["disc"][1])
    f["DATE"] = values["date"]
    f["GENRE"] = values["genre"]
    f["COMMENT"] = values["comment"]
    f["MUSICBRAINZ_TRACKID"] = values["mb_track"]
    f["MUSICBRAINZ_ALBUMID"] = values["mb_album"]
    f["REPLAYGAIN_TRACK_GAIN"] = values["gain"]
    f["REPLAYGAIN_TRACK_PEAK"] = values["peak"]
    if cover:
        mime, data = cover
        picture = Picture()
        picture.type = 3
        picture.mime = mime
        picture.desc = "Front"
        picture.data = data
        f.add_picture(picture)
    f.save()


def tag_m4a(path, values, cover):
    f = MP4(path)
    f["\xa9nam"] = [values["title"]]
    f["\xa9ART"] = values["artist"]
    f["\xa9alb"] = [values["album"]]
    f["aART"] = [values["albumartist"]]
    f["\xa9wrt"] = [values["composer"]]
    f["trkn"] = [values["track"]]
    f["disk"] = [values["disc"]]
    f["\xa9day"] = [values["date"]]
    f["\xa9gen"] = values["genre"]
    f["\xa9cmt"] = [values["comment"]]
    f["----:com.apple.iTunes:MusicBrainz Track Id"] = [MP4FreeForm(values["mb_track"].encode())]
    f["----:com.apple.iTunes:MusicBrainz Album Id"] = [MP4FreeForm(values["mb_album"].encode())]
    f["----:com.apple.iTunes:replaygain_track_gain"] = [MP4FreeForm(values["gain"].encode())]
    f["----:com.apple.iTunes:replaygain_track_peak"] = [MP4FreeForm(values["peak"].encode())]
    if cover:
        mime, data = cover
        f["covr"] = [MP4Cover(data, MP4Cover.FORMAT_JPEG if mime == "image/jpeg" else MP4Cover.FORMAT_PNG)]
    f.save()


def make_files(work, count, covers):
    flac_bases, m4a_bases = make_audio(work)
    rng = random.Random(20240611)
    sets = {"flac": [], "m4a": []}
    with_cover = 0
    for i in range(count):
        values = tag_values(rng, i)
        cover = covers[i % len(covers)] if i % 4 == 0 else None
        with_cover += cover is not None
        for kind, bases, tagger in (("flac", flac_bases, tag_flac), ("m4a", m4a_bases, tag_m4a)):
            path = os.path.join(work, f"{kind}{i:04d}.{kind}")
            shutil.copyfile(bases[i % len(bases)], path)
            tagger(path, values, cover)
            sets[kind].append(path)
    return sets, with_cover


def run_mutagen(paths):
    """mutagen.File per path, every value and picture touched: (wall seconds,
    CPU seconds, values, pictures)."""
    cpu_start = time.process_time()
    start = time.perf_counter()
    values = pictures = 0
    for path in paths:
        f = mutagen.File(path)
        for key, stored in f.tags.items():
            if key == "covr":
                for cover in stored:
                    pictures += 1
                    len(bytes(cover))
                continue
            for value in stored if isinstance(stored, list) else [stored]:
                values += 1
                len(str(value))
        for picture in getattr(f, "pictures", []):
            pictures += 1
            len(picture.data) + len(picture.mime) + len(picture.desc)
    return time.perf_counter() - start, time.process_time() - cpu_start, values, pictures


def compare(harness, reader, reader_format, paths, list_path, pairs):
    return interleaved_rounds([harness, "report-many"], run_mutagen, [reader, reader_format], paths, list_path,
                              pairs)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("harness", help="media_harness")
    parser.add_argument("--taglib-reader", help="default: taglib_report_reader beside the harness")
    parser.add_argument("--files", type=int, default=1000, help="files per format")
    parser.add_argument("--pairs", type=int, default=5, help="interleaved rounds (at least 3)")
    parser.add_argument("--keep", help="generate the files into this folder and keep them")
    parser.add_argument("--steady-heap", action="store_true",
                        help="raise glibc's trim and mmap thresholds for all three sides (diagnostic)")
    args = parser.parse_args()
    if args.pairs < 3:
        parser.error("--pairs must be at least 3")
    if args.steady_heap and os.environ.get("GLIBC_TUNABLES") != STEADY_HEAP:
        # Tunables are read at start-up: this process starts again with them,
        # and the tools it starts inherit them.
        os.execve(sys.executable, [sys.executable] + sys.argv, {**os.environ, "GLIBC_TUNABLES": STEADY_HEAP})
    harness = os.path.abspath(args.harness)
    reader = os.path.abspath(args.taglib_reader or os.path.join(os.path.dirname(harness), "taglib_report_reader"))
    if not os.access(reader, os.X_OK):
        raise SystemExit(f"TagLib reader not found at {reader}: build the target taglib_report_reader")

    with tempfile.TemporaryDirectory(prefix="report-bench-") as scratch:
        work = args.keep or scratch
        os.makedirs(work, exist_ok=True)
        covers = make_covers(work)
        sets, with_cover = make_files(work, args.files, covers)

        def write_list(name, subset):
            list_path = os.path.join(work, name)
            with open(list_path, "w", encoding="utf-8") as f:
                f.write("\n".join(subset) + "\n")
            return list_path

        results = {}
        for kind, reader_format in (("flac", "flac"), ("m4a", "mp4")):
            paths = sets[kind]
            # Warm the page cache for every side alike, and check that
            # mutagen sees every picture.
            for path in paths:
                with open(path, "rb") as f:
                    f.read()
            _, _, values, pictures = run_mutagen(paths)
            if pictures != with_cover:
                raise SystemExit(f"mutagen read {pictures} {kind} pictures, expected {with_cover}")
            rows = []
            for name, subset in (("all", paths), ("with a cover", paths[::4]),
                                 ("without a cover", [p for i, p in enumerate(paths) if i % 4])):
                r = compare(harness, reader, reader_format, subset, write_list(f"paths-{kind}-{len(rows)}.txt", subset),
                            args.pairs)
                rows.append((name, len(subset), r))
            if rows[0][2]["taglibPictures"] != with_cover:
                raise SystemExit(f"TagLib read {rows[0][2]['taglibPictures']} {kind} pictures, expected {with_cover}")
            size = sum(os.path.getsize(p) for p in paths) / len(paths)
            results[kind] = (rows, values, size)

    sizes = sorted(len(data) for _, data in covers)
    load = os.getloadavg()
    print(f"files: {args.files} FLAC and {args.files} M4A ({with_cover} of each with a cover; pool of {len(covers)} "
          f"JPEG/PNG covers, {sizes[0] / 1024:.0f}-{sizes[-1] / 1024:.0f} KiB); median of {args.pairs} interleaved "
          f"rounds; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}"
          + ("; steady heap (diagnostic run)" if args.steady_heap else ""))
    print("files per CPU second; ratios engine/anchor of CPU time (wall-clock ratios in brackets)")

    def rate(seconds, count):
        return count / seconds if seconds > 0 else float("inf")

    missed = []
    for kind, label in (("flac", "FLAC"), ("m4a", "M4A")):
        rows, values, size = results[kind]
        overall = rows[0][2]
        print(f"{label}: {size / 1024:.0f} KiB per file, mutagen saw {values} values; engine replies "
              f"{overall['replyBytes'] / args.files / 1024:.1f} KiB and {overall['streamCalls'] / args.files:.1f} "
              f"stream calls per file")
        print(f"  {'files':16s} {'count':>5s} {'engine':>8s} {'mutagen':>8s} {'TagLib':>8s} "
              f"{'vs mutagen':>17s} {'vs TagLib':>17s}")
        for name, count, r in rows:
            print(f"  {name:16s} {count:5d} {rate(r['engine'], count):8.0f} {rate(r['mutagen'], count):8.0f} "
                  f"{rate(r['taglib'], count):8.0f} {r['vsMutagen']:6.2f}x ({r['vsMutagenWall']:5.2f}x) "
                  f"{r['vsTaglib']:6.2f}x ({r['vsTaglibWall']:5.2f}x)")
        for anchor, ratio, goal in (("mutagen", overall["vsMutagen"], MUTAGEN_GOAL),
                                    ("TagLib", overall["vsTaglib"], TAGLIB_GOAL)):
            verdict = "PASS" if ratio >= goal else "GOAL MISSED"
            print(f"  {label} engine/{anchor} throughput ratio (CPU time, all files): {ratio:.2f}x "
                  f"(goal at least {goal:g}x): {verdict}")
            if ratio < goal:
                missed.append(f"{label} engine/{anchor} {ratio:.2f}x < {goal:g}x")
    if missed:
        print("GOAL MISSED: " + "; ".join(missed))
        return 1
    print("all goals met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
