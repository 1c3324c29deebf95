#!/usr/bin/python3
"""The Files workspace at a library's scale: rename review, batch review and
apply, and the open of one file, over 128 files of eight kinds.

Fixture, made once a run in a scratch folder beside the harness: 128 files,
16 of each kind (MP3 with an ID3v2.3 tag, MP3 with an ID3v2.4 tag, FLAC, M4A
with AAC, Ogg Vorbis, Opus, WAV, WavPack), 20 s of stereo each made by ffmpeg
from lavfi (independent noise in both channels, tones with light noise, or
tones alone; four takes a kind), about 168 MB in all. ffmpeg writes no tags;
mutagen then tags every file as a tagger does (title, artist, album, track
and total, date, genre) and puts a front cover of about 190 KiB (a real
picture made by ffmpeg: the largest of rich_bench.py's pool, a 1400 x 1400
mandelbrot JPEG) on a quarter of the MP3s and FLACs.

In each round, for each goal, the engine's side and its anchor run one after
the other, the order alternating from round to round; everything runs on the
same two processors (`taskset -c` for the harness and the tools, this
process's own affinity for mutagen). The engine runs as the files harness
(tests/harness/files_harness.cpp), one process a job of 128 files; its side
is the job's wall-clock time inside the harness, which prints it (the
process's whole wall time is shown beside it). The anchors run in this
process:

  rename review   `rename-review` with the template `%track% - %title%`
                  (the smart-name preview: every file proven, opened and
                  named), against mutagen reading every file's tags plus
                  SHA-256 of its bytes (hashlib, 1 MiB reads).
  batch review    the review of `batch-apply` setting year and genre (every
                  file opened, its draft proven on a staged copy read back),
                  against mutagen reading each file, copying it, editing the
                  copy, reading the copy back and hashing both.
  review + apply  the whole `batch-apply` with the default guards (complete
                  backup, verification after writing), against that review
                  anchor plus mutagen saving the same edit into each file.
                  Both sides work on fresh copies of the library, made and
                  synced before the side's clock starts.
  open            the open job (`files_harness open`, timed in-process) of
                  two files of each kind (for MP3 and FLAC one with a cover,
                  one without) after one untimed open; the median over the
                  eight kinds of each kind's mean, against one start of
                  `ffprobe -version` (median of three starts a round).

After the rounds, resident memory (the harness prints each job's before,
after and peak): the open job of two files made to cost memory (an MP3 whose
tag holds eight compressed pictures of 256 MB each; an M4A of a thousand
audio tracks) peaks below 400 MiB each, and the review plus the apply of the
library leaves the process within 100 MiB of where it stood; a miss prints
"GOAL MISSED" too.

Ratios are of the medians over the rounds of each side's wall-clock time;
every ratio is printed against its goal (rename review and batch review at
most 1 x, review + apply at most 2 x, open at most 0.3 x), and a ratio above
its goal prints "GOAL MISSED" and makes the exit status 1. Processor time
(the harness process's, mutagen's) and the bytes each job read, wrote and
hashed over the library's bytes (the harness counts each job on its own) are
printed beside them, with the load average, since the machine may be shared;
the bytes hashed have goals too, in every round: the rename review at most
1.05 x (each file once), the batch review at most 2.05 x (each file at most
twice).

With --with-earlier the benchmarks of the earlier goals run afterwards, as
they are, each with its own goals (start-up: startup_bench.py; the batch of
50 MP3s: files_bench.py --files 50; the 100 MB FLAC open: open_bench; the
100 MB FLAC write: write_bench.py); a miss in any of them also makes the exit
status 1.

Usage: library_bench.py FILES_HARNESS [--rounds N] [--cpus A,B] [--keep]
                        [--with-earlier]
"""

import argparse
import concurrent.futures
import contextlib
import hashlib
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import zlib
import sys
import time

import mutagen
from mutagen.apev2 import APEv2
from mutagen.flac import FLAC, Picture
from mutagen.id3 import APIC, ID3, TALB, TCON, TDRC, TIT2, TPE1, TRCK
from mutagen.mp4 import MP4
from mutagen.oggopus import OggOpus
from mutagen.oggvorbis import OggVorbis
from mutagen.wave import WAVE

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_scratch import scratch_folder  # noqa: E402
from bundle_bench import two_cores  # noqa: E402
from files_bench import children_cpu, load  # noqa: E402
from rich_bench import COVER_RECIPES, make_covers  # noqa: E402

SECONDS = 20
PER_KIND = 16
TEMPLATE = "%track% - %title%"
NEW_YEAR = "2025"
NEW_GENRE = "Soundtrack"
GUARDS = {"backupBeforeWrite": True, "verifyAfterWrite": True, "preserveModifiedTime": False,
          "preventEmptyWrite": True}
GOALS = {"rename review": 1.0, "batch review": 1.0, "review + apply": 2.0, "open": 0.3}
# Bytes a review hashes over the library's bytes, at most: the rename review
# each file once, the batch review each file at most twice.
HASHED_GOALS = {"rename review": 1.05, "batch review": 2.05}
ANCHORS = {"rename review": "mutagen read + SHA-256", "batch review": "mutagen read, copy, edit, re-read, 2 hashes",
           "review + apply": "that + mutagen save", "open": "ffprobe -version"}

# (name, extension, ffmpeg encoder arguments, tag family)
KINDS = [
    ("MP3 ID3v2.3", "mp3", ["-c:a", "libmp3lame", "-b:a", "320k", "-id3v2_version", "0"], "id3v23"),
    ("MP3 ID3v2.4", "mp3", ["-c:a", "libmp3lame", "-b:a", "320k", "-id3v2_version", "0"], "id3v24"),
    ("FLAC", "flac", ["-c:a", "flac", "-sample_fmt", "s16"], "vorbis"),
    ("M4A", "m4a", ["-c:a", "aac", "-b:a", "256k"], "mp4"),
    ("Ogg Vorbis", "ogg", ["-c:a", "libvorbis", "-q:a", "8"], "vorbis"),
    ("Opus", "opus", ["-c:a", "libopus", "-b:a", "160k"], "vorbis"),
    ("WAV", "wav", ["-c:a", "pcm_s16le"], "wave"),
    ("WavPack", "wv", ["-c:a", "wavpack", "-sample_fmt", "s16p"], "ape"),
]
# Four takes a kind, as aevalsrc expressions of the two channels: loud noise,
# tones over faint noise, tones alone, tones over some noise.
TAKES = [
    "0.3*(random(0)*2-1)|0.3*(random(1)*2-1)",
    "0.35*sin(2*PI*220*t)+0.01*(random(0)*2-1)|0.35*sin(2*PI*331*t)+0.01*(random(1)*2-1)",
    "0.3*sin(2*PI*196*t)+0.2*sin(2*PI*294*t)|0.3*sin(2*PI*247*t)+0.2*sin(2*PI*392*t)",
    "0.03*(random(0)*2-1)+0.2*sin(2*PI*440*t)|0.03*(random(1)*2-1)+0.2*sin(2*PI*523*t)",
]
# The cover: the largest picture of rich_bench.py's pool (about 190 KiB).
COVER_RECIPE = ("mandelbrot", 1400, "jpeg", 10)
WORDS = ["river", "stone", "amber", "night", "quiet", "north", "ember", "glass", "hollow", "drift", "Müller",
         "Čajkovskij", "東京", "Ωmega", "sol", "luna", "violet", "cedar", "echo", "harbor"]
GENRES = ["Rock", "Pop", "Jazz", "Classical", "Electronic", "Folk", "Hip-Hop", "Ambient"]


@contextlib.contextmanager
def pinned(cpus):
    """This process (and what it starts) on `cpus` while the block runs."""
    previous = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, previous)


# --- the library -----------------------------------------------------------

def make_takes(folder):
    """kind name -> the four untagged ffmpeg-made files of that kind (both
    MP3 kinds share theirs); three encodes at a time."""
    takes, runs = {}, {}
    for name, extension, encoder, _ in KINDS:
        takes[name] = []
        for index, expression in enumerate(TAKES):
            path = os.path.join(folder, f"take-{extension}-{index}.{extension}")
            takes[name].append(path)
            runs[path] = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          f"aevalsrc={expression}:s=44100:d={SECONDS}", "-map_metadata", "-1",
                          "-fflags", "+bitexact", *encoder, path]
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        for done in pool.map(lambda command: subprocess.run(command, capture_output=True, text=True), runs.values()):
            if done.returncode != 0:
                sys.exit(f"ffmpeg failed: {done.stderr.strip()}")
    return takes


def tag(path, family, values, cover):
    """Writes `values` (and `cover`, (mime, bytes) or None) as a tagger does."""
    if family in ("id3v23", "id3v24", "wave"):
        if family == "wave":
            audio = WAVE(path)
            audio.add_tags()
            tags = audio.tags
        else:
            tags = ID3()
        tags.add(TIT2(encoding=3, text=values["title"]))
        tags.add(TPE1(encoding=3, text=values["artist"]))
        tags.add(TALB(encoding=3, text=values["album"]))
        tags.add(TRCK(encoding=3, text=values["track"]))
        tags.add(TDRC(encoding=3, text=values["date"]))
        tags.add(TCON(encoding=3, text=values["genre"]))
        if cover:
            tags.add(APIC(encoding=3, mime=cover[0], type=3, desc="Front", data=cover[1]))
        if family == "wave":
            audio.save()
        else:
            tags.save(path, v2_version=3 if family == "id3v23" else 4)
        return
    if family == "mp4":
        audio = MP4(path)
        number, total = values["track"].split("/")
        audio["\xa9nam"] = [values["title"]]
        audio["\xa9ART"] = [values["artist"]]
        audio["\xa9alb"] = [values["album"]]
        audio["trkn"] = [(int(number), int(total))]
        audio["\xa9day"] = [values["date"]]
        audio["\xa9gen"] = [values["genre"]]
        audio.save()
        return
    if family == "ape":
        tags = APEv2()
        for key, field in (("Title", "title"), ("Artist", "artist"), ("Album", "album"), ("Track", "track"),
                           ("Year", "date"), ("Genre", "genre")):
            tags[key] = values[field]
        tags.save(path)
        return
    audio = {"flac": FLAC, "ogg": OggVorbis, "opus": OggOpus}[path.rsplit(".", 1)[1]](path)
    for key, field in (("TITLE", "title"), ("ARTIST", "artist"), ("ALBUM", "album"), ("DATE", "date"),
                       ("GENRE", "genre")):
        audio[key] = [values[field]]
    audio["TRACKNUMBER"] = [values["track"].split("/")[0]]
    audio["TRACKTOTAL"] = [values["track"].split("/")[1]]
    if cover:
        picture = Picture()
        picture.type, picture.mime, picture.desc, picture.data = 3, cover[0], "Front", cover[1]
        audio.add_picture(picture)
    audio.save()


def make_library(folder, work):
    """The 128 tagged files in `folder`; (paths, {kind: paths}, covers placed, cover size)."""
    assert COVER_RECIPE in COVER_RECIPES
    cover = make_covers(work, [COVER_RECIPE], least=1)[0]
    takes = make_takes(work)
    rng = random.Random(20261214)
    titles = set()
    paths, by_kind, covered = [], {}, 0
    os.makedirs(folder)
    for kind_index, (name, extension, _, family) in enumerate(KINDS):
        album = " ".join(rng.choice(WORDS) for _ in range(2)).title()
        artist = " ".join(rng.choice(WORDS) for _ in range(2)).title()
        by_kind[name] = []
        for index in range(PER_KIND):
            title = ""
            while not title or title in titles:
                title = " ".join(rng.choice(WORDS) for _ in range(3)).title()
            titles.add(title)
            values = {"title": title, "artist": artist, "album": album, "track": f"{index + 1}/{PER_KIND}",
                      "date": str(rng.randrange(1960, 2025)), "genre": rng.choice(GENRES)}
            with_cover = family in ("id3v23", "id3v24") or extension == "flac"
            with_cover = with_cover and index % 4 == 0
            path = os.path.join(folder, f"track-{kind_index}-{index:02d}.{extension}")
            shutil.copyfile(takes[name][index % len(TAKES)], path)
            tag(path, family, values, cover if with_cover else None)
            covered += with_cover
            paths.append(path)
            by_kind[name].append(path)
    return paths, by_kind, covered, len(cover[1])


def fresh_copies(paths, folder):
    """Copies of `paths` in a new `folder`, synced; their paths in order."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    copies = []
    for path in paths:
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copyfile(path, copy)
        copies.append(copy)
    subprocess.run(["sync"], check=True)
    return copies


# --- the engine's sides ----------------------------------------------------

def run_harness(harness, mode, request, scratch, cpus):
    """One harness process: (result lines, {phase: job seconds}, whole wall
    seconds, processor seconds, io counters)."""
    request_path = os.path.join(scratch, "request.json")
    with open(request_path, "w") as handle:
        json.dump(request, handle)
    cpu = children_cpu()
    begin = time.perf_counter()
    done = subprocess.run(["taskset", "-c", cpus, harness, mode, request_path], capture_output=True, text=True,
                          env=dict(os.environ, TMPDIR=scratch))
    wall = time.perf_counter() - begin
    cpu = children_cpu() - cpu
    if done.returncode != 0:
        sys.exit(f"files_harness {mode} failed ({done.returncode}): {done.stderr.strip()}")
    lines = {}
    for line in done.stdout.splitlines():
        if line.startswith("{"):
            result = json.loads(line)
            lines[result["phase"]] = result
    jobs = {phase: int(ns) / 1e9 for phase, ns in re.findall(r"^job (\w+) ns=(\d+)$", done.stderr, re.M)}
    io = {key: int(value) for key, value in re.findall(r"\b(rchar|wchar|hashed)=(\d+)", done.stderr)}
    io["memory"] = {phase: (int(before), int(after), int(peak)) for phase, before, after, peak in
                    re.findall(r"^memory (\w+) before=(-?\d+) after=(-?\d+) peak=(-?\d+)$", done.stderr, re.M)}
    io["jobs"] = {phase: {"rchar": int(r), "wchar": int(w), "hashed": int(h)} for phase, r, w, h in
                  re.findall(r"^io (\w+) rchar=(\d+) wchar=(\d+) hashed=(\d+)$", done.stderr, re.M)}
    return lines, jobs, wall, cpu, io


def job_io(io, phase, whole=True):
    """The bytes one job read, wrote and hashed; with `whole`, the process's
    when the harness counts no job on its own (an earlier build)."""
    if phase in io["jobs"]:
        return io["jobs"][phase]
    return {key: io.get(key, 0) for key in ("rchar", "wchar", "hashed")} if whole else None


def engine_rename(harness, paths, scratch, cpus):
    lines, jobs, wall, cpu, io = run_harness(harness, "rename-review",
                                             {"paths": paths, "rules": {"template": TEMPLATE}, "pairCdg": True},
                                             scratch, cpus)
    rows = lines["review"]["rows"]
    blocked = [row for row in rows if not row["ready"]]
    if blocked:
        sys.exit(f"rename review blocked {len(blocked)} of {len(rows)} files, for example {blocked[0]}")
    return {"rename review": jobs["review"]}, {"rename review": (wall, cpu, job_io(io, "review"))}


def engine_batch(harness, paths, scratch, cpus):
    copies = fresh_copies(paths, os.path.join(scratch, "engine-apply"))
    operations = {"year": {"action": "set", "value": NEW_YEAR}, "genre": {"action": "set", "value": NEW_GENRE}}
    lines, jobs, wall, cpu, io = run_harness(harness, "batch-apply",
                                             {"paths": copies, "operations": operations, "guards": GUARDS},
                                             scratch, cpus)
    not_ready = [row for row in lines["review"]["rows"] if not row["ready"]]
    if not_ready:
        sys.exit(f"batch review refused {len(not_ready)} files, for example {not_ready[0]}")
    unwritten = [row for row in lines["apply"]["rows"] if row.get("status") != "Written"]
    if unwritten:
        sys.exit(f"batch apply left {len(unwritten)} files unwritten, for example {unwritten[0]}")
    shutil.rmtree(os.path.join(scratch, "engine-apply"))
    # A harness that counts only its whole run (an earlier build) gives the
    # review no count of its own.
    review, both = job_io(io, "review", None), job_io(io, "apply", None)
    both = {key: review[key] + both[key] for key in review} if review and both else job_io(io, "")
    return ({"batch review": jobs["review"], "review + apply": jobs["review"] + jobs["apply"]},
            {"batch review": (wall, cpu, review), "review + apply": (wall, cpu, both)})


def engine_open(harness, sample, warm_up, scratch, cpus):
    """The median over the kinds of each kind's mean open time; per kind."""
    flat = [warm_up] + [path for paths in sample.values() for path in paths]
    lines, _, wall, cpu, _ = run_harness(harness, "open", {"paths": flat}, scratch, cpus)
    rows = lines["open"]["rows"][1:]
    failed = [row for row in rows if not row["ok"]]
    if failed:
        sys.exit(f"open failed for {len(failed)} files, for example {failed[0]}")
    seconds = {row["path"]: row["ns"] / 1e9 for row in rows}
    per_kind = {kind: statistics.mean(seconds[path] for path in paths) for kind, paths in sample.items()}
    return {"open": statistics.median(per_kind.values())}, {"open": (wall, cpu, None), "kinds": per_kind}


MEMORY_PEAK_GOAL = 400 << 20     # the open job of any file, resident at its peak
MEMORY_RETURN_GOAL = 100 << 20   # a review and apply leaves the process within this of where it stood


def syncsafe(value):
    return bytes([(value >> 21) & 0x7f, (value >> 14) & 0x7f, (value >> 7) & 0x7f, value & 0x7f])


def make_hostile(folder, song_mp3, song_m4a):
    """Files made to cost memory: an MP3 of 2 MB whose ID3v2.4 tag holds
    eight zlib-compressed pictures of 256 MB each, and an M4A of a thousand
    audio tracks."""
    os.makedirs(folder, exist_ok=True)
    inflated = 0x0fffffff
    compressor = zlib.compressobj(9)
    head = b"\0image/png\0\x03\0"
    packed = compressor.compress(head)
    zeros = bytes(1 << 20)
    left = inflated - len(head)
    while left > 0:
        packed += compressor.compress(zeros[:min(left, len(zeros))])
        left -= min(left, len(zeros))
    packed += compressor.flush()
    body = inflated.to_bytes(4, "big") + packed
    frames = b"".join(b"APIC" + syncsafe(len(body)) + b"\x00\x09" + body for _ in range(8))
    pictures = os.path.join(folder, "pictures.mp3")
    with open(pictures, "wb") as out, open(song_mp3, "rb") as song:
        out.write(b"ID3\x04\x00\x00" + syncsafe(len(frames)) + frames + song.read())
    tracks = os.path.join(folder, "tracks.m4a")
    command = ["ffmpeg", "-nostdin", "-y", "-v", "error", "-t", "0.2", "-i", song_m4a]
    for _ in range(1000):
        command += ["-map", "0:a"]
    subprocess.run(command + ["-c", "copy", tracks], check=True)
    return {"compressed pictures": pictures, "a thousand tracks": tracks}


def engine_memory(harness, paths, hostile, scratch, cpus):
    """Resident memory: the peak of the open job over each hostile file, and
    the batch review and apply's start, end and peak."""
    peaks = {}
    for name, path in hostile.items():
        lines, _, _, _, io = run_harness(harness, "open", {"paths": [path]}, scratch, cpus)
        row = lines["open"]["rows"][0]
        peaks[name] = (io["memory"]["open"][2], "opened" if row["ok"] else f"refused: {row['message']}")
    copies = fresh_copies(paths, os.path.join(scratch, "memory-apply"))
    operations = {"year": {"action": "set", "value": NEW_YEAR}, "genre": {"action": "set", "value": NEW_GENRE}}
    _, _, _, _, io = run_harness(harness, "batch-apply",
                                 {"paths": copies, "operations": operations, "guards": GUARDS}, scratch, cpus)
    shutil.rmtree(os.path.join(scratch, "memory-apply"))
    review, apply = io["memory"]["review"], io["memory"]["apply"]
    return peaks, (review[0], apply[1], max(review[2], apply[2]))


# --- the anchors -----------------------------------------------------------

def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb", buffering=0) as handle:
        while block := handle.read(1 << 20):
            digest.update(block)
    return digest.digest()


def read_tags(path):
    """mutagen's reading of every tag value (and picture) of a file."""
    audio = mutagen.File(path)
    touched = 0
    for _, value in audio.tags.items():
        touched += len(str(value)) if not isinstance(value, list) else sum(len(str(v)) for v in value)
    for picture in getattr(audio, "pictures", []):
        touched += len(picture.data)
    return audio, touched


def edit_year_genre(path):
    """mutagen setting the year and the genre of a file in its own tag."""
    audio = mutagen.File(path)
    tags = audio.tags
    if isinstance(tags, ID3):
        tags.add(TDRC(encoding=3, text=NEW_YEAR))
        tags.add(TCON(encoding=3, text=NEW_GENRE))
        if isinstance(audio, WAVE):
            audio.save()
        else:
            audio.save(v2_version=tags.version[1] if tags.version[1] in (3, 4) else 4)
    elif isinstance(audio, MP4):
        audio["\xa9day"], audio["\xa9gen"] = [NEW_YEAR], [NEW_GENRE]
        audio.save()
    elif isinstance(tags, APEv2):
        audio["Year"], audio["Genre"] = NEW_YEAR, NEW_GENRE
        audio.save()
    else:
        audio["DATE"], audio["GENRE"] = [NEW_YEAR], [NEW_GENRE]
        audio.save()


def year_of(audio):
    tags = audio.tags
    if isinstance(tags, ID3):
        return str(tags["TDRC"].text[0])
    if isinstance(audio, MP4):
        return audio["\xa9day"][0]
    if isinstance(tags, APEv2):
        return str(tags["Year"])
    return audio["DATE"][0]


def anchor_rename(paths, scratch, cpus):
    with pinned(cpus):
        cpu, begin = time.process_time(), time.perf_counter()
        for path in paths:
            read_tags(path)
            sha256_of(path)
        wall, cpu = time.perf_counter() - begin, time.process_time() - cpu
    return {"rename review": wall}, {"rename review": cpu}


def anchor_batch(paths, scratch, cpus):
    copies = fresh_copies(paths, os.path.join(scratch, "anchor-apply"))
    proofs = os.path.join(scratch, "anchor-proofs")
    os.makedirs(proofs, exist_ok=True)
    with pinned(cpus):
        cpu, begin = time.process_time(), time.perf_counter()
        for path in copies:
            read_tags(path)
            proof = os.path.join(proofs, os.path.basename(path))
            shutil.copyfile(path, proof)
            edit_year_genre(proof)
            audio, _ = read_tags(proof)
            if year_of(audio) != NEW_YEAR:
                sys.exit(f"mutagen's edit of {proof} did not read back")
            sha256_of(path)
            sha256_of(proof)
            os.remove(proof)
        review, review_cpu = time.perf_counter() - begin, time.process_time() - cpu
        for path in copies:
            edit_year_genre(path)
        whole, whole_cpu = time.perf_counter() - begin, time.process_time() - cpu
    shutil.rmtree(os.path.join(scratch, "anchor-apply"))
    return {"batch review": review, "review + apply": whole}, {"batch review": review_cpu, "review + apply": whole_cpu}


def anchor_ffprobe(cpus):
    """The median of three starts of `ffprobe -version`."""
    starts = []
    with pinned(cpus):
        for _ in range(3):
            begin = time.perf_counter()
            subprocess.run(["ffprobe", "-version"], stdout=subprocess.DEVNULL, check=True)
            starts.append(time.perf_counter() - begin)
    return {"open": statistics.median(starts)}, {}


# --- the earlier goals -----------------------------------------------------

def earlier_runs(bin_folder, cpus):
    """(name, program it needs, command) of the benchmarks of the earlier goals."""
    python = sys.executable
    app, files, opener, writer = (os.path.join(bin_folder, name)
                                  for name in ("HeskSablecrest", "files_harness", "open_bench", "write_harness"))
    return [
        ("start-up", app, [python, os.path.join(HERE, "startup_bench.py"), app, "--cores", cpus]),
        ("batch of 50 MP3s", files, [python, os.path.join(HERE, "files_bench.py"), files, "--files", "50",
                                     "--cpus", cpus]),
        ("100 MB FLAC open", opener, [opener]),
        ("100 MB FLAC write", writer, [python, os.path.join(HERE, "write_bench.py"), writer]),
    ]


def run_earlier(runs):
    """Runs each earlier benchmark with its output shown; the names of those that failed."""
    failed = []
    for name, _, command in runs:
        print(f"\n=== earlier goal: {name}: {' '.join(command)}", flush=True)
        if subprocess.run(command).returncode != 0:
            failed.append(name)
    return failed


# --- the rounds ------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("harness", help="build/bin/files_harness")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default=None, help="the two processors every side runs on (default: the last two)")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--with-earlier", action="store_true",
                        help="then run the benchmarks of the earlier goals (start-up, 50 MP3s, 100 MB FLAC)")
    args = parser.parse_args()
    cpus_text = two_cores(args.cpus)
    cpus = {int(c) for c in cpus_text.split(",")}
    harness = os.path.abspath(args.harness)
    earlier = earlier_runs(os.path.dirname(harness), cpus_text) if args.with_earlier else []
    for _, program, _ in earlier:
        if not os.path.exists(program):
            sys.exit(f"--with-earlier: build {program} first (targets HeskSablecrest files_harness open_bench "
                     "write_harness)")

    missed = []
    with scratch_folder("library-bench-", os.path.dirname(harness), args.keep) as scratch:
        begin = time.perf_counter()
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        paths, by_kind, covered, cover_size = make_library(os.path.join(scratch, "library"), work)
        total = sum(os.path.getsize(p) for p in paths)
        print(f"library: {len(paths)} files, {total / 1e6:.1f} MB, made in {time.perf_counter() - begin:.0f} s; "
              f"{covered} with a {cover_size / 1024:.0f} KiB cover")
        for kind, kind_paths in by_kind.items():
            sizes = [os.path.getsize(p) for p in kind_paths]
            print(f"  {kind:12s} {len(kind_paths)} files, {sum(sizes) / 1e6:6.1f} MB "
                  f"({min(sizes) / 1e6:.2f} to {max(sizes) / 1e6:.2f} MB)")
        sample = {kind: kind_paths[:2] for kind, kind_paths in by_kind.items()}
        warm_up = by_kind[KINDS[0][0]][2]
        print(f"{args.rounds} rounds on processors {cpus_text}; load average {load()} on {os.cpu_count()} CPUs",
              flush=True)

        pairs = [
            ("rename review", lambda: engine_rename(harness, paths, scratch, cpus_text),
             lambda: anchor_rename(paths, scratch, cpus)),
            ("batch", lambda: engine_batch(harness, paths, scratch, cpus_text),
             lambda: anchor_batch(paths, scratch, cpus)),
            ("open", lambda: engine_open(harness, sample, warm_up, scratch, cpus_text),
             lambda: anchor_ffprobe(cpus)),
        ]
        engine = {goal: [] for goal in GOALS}
        anchor = {goal: [] for goal in GOALS}
        engine_extra = {}
        anchor_cpu = {goal: [] for goal in GOALS}
        kinds = {kind: [] for kind in by_kind}
        for round_index in range(args.rounds):
            round_begin = time.perf_counter()
            for _, engine_side, anchor_side in pairs:
                order = [engine_side, anchor_side] if round_index % 2 == 0 else [anchor_side, engine_side]
                for side in order:
                    times, extra = side()
                    target = engine if side is engine_side else anchor
                    for goal, seconds in times.items():
                        target[goal].append(seconds)
                    if side is engine_side:
                        for key, value in extra.items():
                            engine_extra.setdefault(key, []).append(value)
                    else:
                        for goal, seconds in extra.items():
                            anchor_cpu[goal].append(seconds)
            for kind, seconds in engine_extra["kinds"][-1].items():
                kinds[kind].append(seconds)
            print(f"round {round_index + 1} ({'engine first' if round_index % 2 == 0 else 'anchors first'}, "
                  f"{time.perf_counter() - round_begin:.0f} s): "
                  + "; ".join(f"{goal} {engine[goal][-1]:.3f} / {anchor[goal][-1]:.3f} s" for goal in GOALS)
                  + f"; load {load()}", flush=True)

        print(f"\nmedians over {args.rounds} rounds (engine / anchor, wall-clock):")
        for goal, limit in GOALS.items():
            ratio = statistics.median(engine[goal]) / statistics.median(anchor[goal])
            rounds = ", ".join(f"{e / a:.2f}" for e, a in zip(engine[goal], anchor[goal]))
            verdict = "ok" if ratio <= limit else "GOAL MISSED"
            line = (f"{goal}: engine {statistics.median(engine[goal]):.3f} s, {ANCHORS[goal]} "
                    f"{statistics.median(anchor[goal]):.3f} s; ratio {ratio:.2f} (goal at most {limit:g}; "
                    f"rounds {rounds}) {verdict}")
            print("  " + line)
            if ratio > limit:
                missed.append(line)
        print("beside them (the jobs' own bytes over the library's; the batch review and review + apply share "
              "one harness process):")
        for goal in ("rename review", "batch review", "review + apply"):
            if any(io is None for _, _, io in engine_extra[goal]):
                print(f"  {goal}: the harness counts no job on its own")
                continue
            walls = [w for w, _, _ in engine_extra[goal]]
            cpu = [c for _, c, _ in engine_extra[goal]]
            hashed = [io["hashed"] / total for _, _, io in engine_extra[goal]]
            io = engine_extra[goal][-1][2]
            print(f"  {goal}: harness process {statistics.median(walls):.2f} s wall, {statistics.median(cpu):.2f} s "
                  f"processor (mutagen {statistics.median(anchor_cpu.get(goal) or [0]):.2f} s); per byte of the "
                  f"files {io['rchar'] / total:.2f} read, {io['wchar'] / total:.2f} written, "
                  f"{statistics.median(hashed):.2f} hashed")
            if goal in HASHED_GOALS:
                limit = HASHED_GOALS[goal]
                verdict = "ok" if max(hashed) <= limit else "GOAL MISSED"
                line = (f"{goal}: {max(hashed):.2f} x the library's bytes hashed, the most of any round "
                        f"(goal at most {limit:g}) {verdict}")
                print("    " + line)
                if max(hashed) > limit:
                    missed.append(line)
        print("  open, median a kind: " + ", ".join(f"{kind} {statistics.median(s) * 1000:.0f} ms"
                                                   for kind, s in kinds.items()))
        print(f"  load average now {load()}; {time.perf_counter() - begin:.0f} s in all", flush=True)

        hostile = make_hostile(os.path.join(scratch, "hostile"), by_kind[KINDS[0][0]][0],
                               next(p for p in paths if p.endswith(".m4a")))
        peaks, (start, end, peak) = engine_memory(harness, paths, hostile, scratch, cpus_text)
        print("\nresident memory (the harness process):")
        for name, (value, outcome) in peaks.items():
            verdict = "ok" if value < MEMORY_PEAK_GOAL else "GOAL MISSED"
            line = (f"open of {name} ({os.path.getsize(hostile[name]) / 1e6:.1f} MB, {outcome}): peak "
                    f"{value / 2**20:.0f} MiB (goal below {MEMORY_PEAK_GOAL >> 20} MiB) {verdict}")
            print("  " + line)
            if value >= MEMORY_PEAK_GOAL:
                missed.append(line)
        verdict = "ok" if end - start <= MEMORY_RETURN_GOAL else "GOAL MISSED"
        line = (f"review + apply of {len(paths)} files: {start / 2**20:.0f} MiB before, {end / 2**20:.0f} MiB after "
                f"(peak {peak / 2**20:.0f} MiB); back within {(end - start) / 2**20:.0f} MiB "
                f"(goal within {MEMORY_RETURN_GOAL >> 20} MiB) {verdict}")
        print("  " + line, flush=True)
        if end - start > MEMORY_RETURN_GOAL:
            missed.append(line)

    failed = run_earlier(earlier) if earlier else []
    print()
    for line in missed:
        print("GOAL MISSED: " + line)
    for name in failed:
        print(f"GOAL MISSED: earlier goal {name} (see its output above)")
    return 1 if missed or failed else 0


if __name__ == "__main__":
    sys.exit(main())
