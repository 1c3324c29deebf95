#!/usr/bin/python3
"""The window's resident memory across jobs over a library: the editor's real
window, on an X display of its own, through rounds of a 128-file review and
apply.

Fixture: library_bench.py's library (128 files, 16 each of MP3 with an
ID3v2.3 and with an ID3v2.4 tag, FLAC, M4A, Ogg Vorbis, Opus, WAV and
WavPack, tagged by mutagen, a quarter of the MP3s and FLACs with a 190 KiB
cover), made once a run in a scratch folder beside the driver; then one file
in eight (two of each kind; `--large-covers N`) gets a front cover of 0.7 to
1.8 MB in its place, as shops and rippers embed them (a batch review holds
at most 64 MiB of metadata, which about 20 such covers fill: beyond that its
files are blocked and nothing is written).

The driver (bench/window_memory.cpp, target `window_memory_driver`) makes the
main window as the program does (Qt Quick's software renderer, settings in a
scratch home) on an Xvfb display of 1920 x 1080 (`--display offscreen`: Qt's
offscreen platform) and, in each round, loads the library as the command
line does, goes to Meta and reads the process's resident memory once the
window has settled (before). The batch job opens the batch editor from the
rail, sets the year and the genre of all loaded files, previews the change
and reads the review from its first row to its last, applies it through the
confirmation with the default guards (backups, verification), reads the
results the same way, closes the editor and reads the memory once the window
has settled (closed). The rename job (Files workspace) gives every file a
suffix, previews, reads the review, renames through the confirmation and
reads the results. `--job` picks batch, rename or both (default: both, one
after the other). Then another list is loaded (the first file alone), which
lets the rows go, and the memory is read once the window has settled (after)
and LATER seconds after that (later). `--cpus` names the processors (default
the last two; a job runs two worker threads a processor, at most eight).

Goal: in every round, after and later (and closed, with the batch job) are
within 100 MiB of where the window stood before the job, and of where it
stood before the first round (memory that stays with the window piles up
round after round otherwise).
A miss prints "GOAL MISSED" and makes the exit status 1. Besides resident
memory, each line gives what malloc hands out (heap) and what it holds free
inside its arenas (free), and the load average, since the machine may be
shared.

Usage: window_memory_bench.py WINDOW_MEMORY_DRIVER [--rounds N] [--later S]
                              [--cpus LIST] [--job batch|rename|both]
                              [--large-covers N] [--display xvfb|offscreen]
                              [--keep]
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
from startup_bench import start_display  # noqa: E402
from files_bench import load  # noqa: E402
from library_bench import make_library  # noqa: E402

import base64  # noqa: E402
from mutagen.apev2 import APEv2, APEValue, BINARY  # noqa: E402
from mutagen.flac import FLAC, Picture  # noqa: E402
from mutagen.id3 import APIC, ID3  # noqa: E402
from mutagen.mp4 import MP4, MP4Cover  # noqa: E402
from mutagen.oggopus import OggOpus  # noqa: E402
from mutagen.oggvorbis import OggVorbis  # noqa: E402
from mutagen.wave import WAVE  # noqa: E402

GOAL = 100 << 20
JOB_PHASES = {"batch": ("reviewed", "applied", "closed"), "rename": ("namesreviewed", "renamed")}
# The readings held to the goal: once the batch editor is closed after its
# apply, and once another list has let every row go.
SETTLED = ("closed", "after", "later")
LINE = re.compile(r"memory (\d+) (\w+) rss=(\d+) heap=(\d+) free=(\d+)")


# Large covers, as shops and rippers embed them: (lavfi source, side, JPEG
# quantiser), from about 0.7 to 1.8 MB each.
LARGE_COVERS = [("mandelbrot", 2000, 2), ("mandelbrot", 2400, 2), ("mandelbrot", 3000, 3), ("cellauto", 1600, 3)]


def make_large_covers(work):
    """The large cover pool: bytes of real JPEG images of 0.5 to 2 MB."""
    covers = []
    for source, side, quality in LARGE_COVERS:
        path = os.path.join(work, f"large-{source}-{side}-{quality}.jpg")
        seed = ":seed=20240517" if source == "cellauto" else ""
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        f"{source}=size={side}x{side}{seed}", "-frames:v", "1", "-q:v", str(quality), path],
                       check=True)
        with open(path, "rb") as handle:
            data = handle.read()
        if not 500_000 <= len(data) <= 2_000_000:
            sys.exit(f"a large cover of {len(data)} bytes: adjust LARGE_COVERS")
        covers.append(data)
    return covers


def put_cover(path, data):
    """Replaces the front cover of `path` (any kind of the library) with the
    JPEG `data`, as a tagger embeds it."""
    extension = path.rsplit(".", 1)[1]
    if extension in ("mp3", "wav"):
        audio = WAVE(path) if extension == "wav" else None
        tags = audio.tags if audio is not None else ID3(path)
        version = 3 if audio is not None else tags.version[1]
        tags.delall("APIC")
        tags.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="Front", data=data))
        if audio is not None:
            audio.save()
        else:
            tags.save(path, v2_version=version)
    elif extension == "m4a":
        audio = MP4(path)
        audio["covr"] = [MP4Cover(data, imageformat=MP4Cover.FORMAT_JPEG)]
        audio.save()
    elif extension == "wv":
        tags = APEv2(path)
        tags["Cover Art (Front)"] = APEValue(b"front.jpg\x00" + data, BINARY)
        tags.save(path)
    else:
        picture = Picture()
        picture.type, picture.mime, picture.desc, picture.data = 3, "image/jpeg", "Front", data
        if extension == "flac":
            audio = FLAC(path)
            audio.clear_pictures()
            audio.add_picture(picture)
        else:
            audio = (OggOpus if extension == "opus" else OggVorbis)(path)
            audio["metadata_block_picture"] = [base64.b64encode(picture.write()).decode("ascii")]
        audio.save()


def environment(scratch, display):
    home = os.path.join(scratch, "home")
    env = dict(os.environ)
    for name in ("QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR"):
        env.pop(name, None)
    env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CACHE_HOME": os.path.join(home, "cache"),
                "XDG_RUNTIME_DIR": os.path.join(home, "runtime"), "TMPDIR": os.path.join(home, "tmp"),
                "SABLECREST_AUDIO_OUTPUT": "null", "LC_ALL": "C.UTF-8"})
    if display:
        # A real X display, as a user's window has it (the software renderer
        # is the program's own choice there too).
        for name in ("QT_QPA_PLATFORM", "QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env["DISPLAY"] = display
    else:
        env.update({"QT_QPA_PLATFORM": "offscreen", "QT_QUICK_BACKEND": "software"})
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
    parser.add_argument("--cpus", default=None, help="the processors the window runs on (default: the last two)")
    parser.add_argument("--job", choices=("batch", "rename", "both"), default="both",
                        help="the jobs of a round (default: a batch review and apply, then a rename review and apply)")
    parser.add_argument("--large-covers", type=int, default=16,
                        help="files given a cover of 0.5 to 2 MB, spread over the kinds (default 16; a review holds "
                             "at most 64 MiB of metadata, which some 20 such covers fill)")
    parser.add_argument("--display", choices=("xvfb", "offscreen"), default="xvfb",
                        help="xvfb (default): an X display of its own; offscreen: Qt's offscreen platform")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    driver = os.path.abspath(args.driver)
    cpus = two_cores(args.cpus)
    phases = ["before"]
    for job in ("batch", "rename"):
        if args.job in (job, "both"):
            phases += JOB_PHASES[job]
    phases += ["after", "later"]

    server = None
    with scratch_folder("window-memory-", os.path.dirname(driver), args.keep) as scratch:
        begin = time.perf_counter()
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        paths, _, covered, cover_size = make_library(os.path.join(scratch, "library"), work)
        covers_said = f"{covered} with a {cover_size / 1024:.0f} KiB cover"
        if args.large_covers > 0:
            covers = make_large_covers(work)
            step = max(1, len(paths) // args.large_covers)
            chosen = paths[::step][:args.large_covers]
            for index, path in enumerate(chosen):
                put_cover(path, covers[index % len(covers)])
            sizes = sorted(len(c) for c in covers)
            covers_said += (f"; {len(chosen)} files (one in {step}) with a cover of {sizes[0] / 1e6:.1f} to "
                            f"{sizes[-1] / 1e6:.1f} MB in its place")
        total = sum(os.path.getsize(p) for p in paths)
        print(f"library: {len(paths)} files, {total / 1e6:.1f} MB, made in {time.perf_counter() - begin:.0f} s; "
              f"{covers_said}")
        display = None
        if args.display == "xvfb":
            server, display = start_display()
        print(f"{args.rounds} rounds of {args.job} on processors {cpus}, {args.display}, later = {args.later} s "
              f"after; load average {load()} on {os.cpu_count()} CPUs", flush=True)

        try:
            run = subprocess.Popen(["taskset", "-c", cpus, driver, args.job, str(args.rounds), str(args.later),
                                    *paths], env=environment(scratch, display), stdout=subprocess.PIPE, text=True)
            readings = {}
            for line in run.stdout:
                match = LINE.match(line)
                if not match:
                    continue
                round_index, phase = int(match.group(1)), match.group(2)
                rss, heap, free = (int(match.group(i)) for i in (3, 4, 5))
                readings[(round_index, phase)] = rss
                print(f"  round {round_index} {phase:13s} resident {mib(rss):>4s} MiB, heap {mib(heap):>4s} MiB, "
                      f"free in arenas {mib(free):>4s} MiB; load {load()}", flush=True)
            run.wait()
        finally:
            if server is not None:
                server.kill()
                server.wait()
        if run.returncode != 0 or len(readings) != args.rounds * len(phases):
            print("GOAL MISSED: the window's run did not finish (exit status "
                  f"{run.returncode}, {len(readings)} of {args.rounds * len(phases)} readings)")
            return 1

    missed = []
    first = readings[(1, "before")]
    held = [phase for phase in SETTLED if phase in phases]
    print(f"\nresident memory of the window (MiB; goal: {', '.join(held)} within {GOAL >> 20} MiB of the "
          f"round's before and of the first round's before):")
    print("  round  before  job peak  " + "  ".join(f"{phase:>6s}" for phase in held) + "   growth")
    for round_index in range(1, args.rounds + 1):
        start = readings[(round_index, "before")]
        peak = max(readings[(round_index, phase)] for phase in phases[1:-2])
        settled = [readings[(round_index, phase)] for phase in held]
        growth = [max(value - start, value - first) for value in settled]
        verdict = "ok" if max(growth) <= GOAL else "GOAL MISSED"
        print(f"  {round_index:5d}  {mib(start):>6s}  {mib(peak):>8s}  "
              + "  ".join(f"{mib(value):>6s}" for value in settled)
              + "   " + ", ".join(mib(value) for value in growth) + f"  {verdict}")
        if max(growth) > GOAL:
            missed.append(f"round {round_index}: "
                          + ", ".join(f"{mib(value)} MiB {phase}" for phase, value in zip(held, settled))
                          + f"; {mib(max(growth))} MiB above where it stood (goal within {GOAL >> 20} MiB)")
    print(f"  load average now {load()}; {time.perf_counter() - begin:.0f} s in all")
    print()
    for line in missed:
        print("GOAL MISSED: " + line)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
