#!/usr/bin/python3
"""The audio workers checked against independent readers.

Sources are made by ffmpeg (lavfi sine and noise: 48 kHz s24 WAV, FLAC, MP3,
mono, stereo and 6 channels). Through the audio test driver, edit plans are
exported to WAV, FLAC and MP3 and read back with ffprobe (codec, channels,
rate, duration), mutagen and metaflac (tags); the regions an edit keeps must
decode to the same samples as the source; gain and fades are checked with
astats; measurements are compared with astats over the same range; and an
export at the normalisation gain must peak at -1 dBFS.

Usage: audio_workers_interop.py PATH/TO/audio_harness
Prints "N passed, N failed"; the exit status is 0 only when nothing failed.
"""

import functools
import json
import math
import os
import re
import subprocess
import sys

import mutagen

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop_common as ic  # noqa: E402
from interop_common import check, check_equal  # noqa: E402


def harness(*args):
    done = subprocess.run([ic.HARNESS] + [str(a) for a in args], capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"audio_harness {args}: {done.stderr.strip()}")
    return json.loads(done.stdout)


def make(name, graph, options):
    """WORK/name from a lavfi filter graph with its output labelled [o]."""
    path = os.path.join(ic.WORK, name)
    done = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-y", "-filter_complex", graph,
                           "-map", "[o]"] + options + [path], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"cannot make {name}: {done.stderr.strip()}")
    return path


def probe(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                           "stream=codec_name,channels,sample_rate:format=duration", "-of", "json", path],
                          capture_output=True, text=True)
    data = json.loads(done.stdout)
    stream = data["streams"][0]
    return (stream["codec_name"], int(stream["channels"]), int(stream["sample_rate"]),
            float(data["format"]["duration"]) * 1000)


# Both readings below decode with ffmpeg; each file is written once, so the
# same question about it is answered once.
@functools.lru_cache(maxsize=None)
def astats(path, start_ms=None, end_ms=None):
    """Per channel (peak, rms, dc) of the decoded audio (optionally a range)."""
    chain = ""
    if start_ms is not None:
        chain = f"atrim=start={start_ms / 1000:.3f}:end={end_ms / 1000:.3f},"
    done = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-i", path, "-map", "0:a:0", "-af",
                           chain + "aformat=sample_fmts=dbl,astats=metadata=0", "-f", "null", "-"],
                          capture_output=True, text=True)
    channels, current = [], None
    for line in done.stderr.splitlines():
        m = re.search(r"\] (Channel: \d+|Overall)$", line)
        if m:
            current = {} if m.group(1) != "Overall" else None
            if current is not None:
                channels.append(current)
            continue
        m = re.search(r"\] (DC offset|Min level|Max level|RMS level dB): (\S+)", line)
        if m and current is not None:
            current[m.group(1)] = float(m.group(2))
    return [(max(abs(c["Min level"]), abs(c["Max level"])), 10 ** (c["RMS level dB"] / 20), c["DC offset"])
            for c in channels]


@functools.lru_cache(maxsize=None)
def samples_md5(path, first, last):
    """md5 of the decoded s24 samples [first, last) of a file."""
    done = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-i", path, "-af",
                           f"atrim=start_sample={first}:end_sample={last}", "-c:a", "pcm_s24le", "-f", "md5", "-"],
                          capture_output=True, text=True)
    return done.stdout.strip()


def exports(sources):
    for name, path, channels, rate in sources:
        for ext in ("wav", "flac", "mp3"):
            dest = os.path.join(ic.WORK, f"{name}-export.{ext}")
            reply = harness("render", "--file", path, "--dest", dest, "--clips", "200-1200,1500-2300",
                            "--gain", "-2", "--fade-in", "100", "--fade-out", "300",
                            "--field", "title=Edited Title", "--field", "year=1999", "--field", "artist=",
                            "--field", "composer=Nobody", "--field", "albumArtist=Nobody")
            label = f"{name} to {ext}"
            # The MP3 encoder keeps neither 96 kHz nor six channels.
            if ext == "mp3" and rate > 48000:
                check_equal(f"{label}: refused", reply["message"],
                            "This export codec cannot preserve the source sample rate. Choose WAV or FLAC.")
            elif ext == "mp3" and channels > 2:
                check_equal(f"{label}: refused", reply["message"],
                            "This export codec cannot preserve more than two channels. Choose WAV or FLAC.")
            else:
                check(f"{label}: ok", reply["ok"], reply["message"])
            check_equal(f"{label}: published only on success", os.path.exists(dest), reply["ok"])
            if not reply["ok"]:
                continue
            check_equal(f"{label}: path", reply["path"], dest)
            codec, got_channels, got_rate, duration = probe(dest)
            check_equal(f"{label}: codec", codec, {"wav": "pcm_s24le", "flac": "flac", "mp3": "mp3"}[ext])
            check_equal(f"{label}: channels", got_channels, channels)
            check_equal(f"{label}: rate", got_rate, rate)
            tolerance = 100 if ext == "mp3" else 5
            check(f"{label}: duration", abs(duration - 1800) <= tolerance, duration)
            check(f"{label}: reported duration", abs(reply["durationMs"] - duration) <= 1, reply["durationMs"])
            if ext == "wav":
                continue
            tags = mutagen.File(dest, easy=True)
            check_equal(f"{label}: title", tags.get("title"), ["Edited Title"])
            check_equal(f"{label}: date", tags.get("date"), ["1999"])
            check(f"{label}: no composer", "composer" not in tags, tags.keys())
            check(f"{label}: no year key", "year" not in tags, tags.keys())
            if ext == "flac":
                done = subprocess.run(["metaflac", "--export-tags-to=-", dest], capture_output=True, text=True)
                comments = done.stdout.splitlines()
                check(f"{label}: metaflac title and date",
                      "title=Edited Title" in comments and "date=1999" in comments, comments)
                keys = {line.split("=", 1)[0].upper() for line in comments}
                check(f"{label}: metaflac keys", not keys & {"YEAR", "COMPOSER", "ALBUMARTIST"}, keys)


def untouched_regions(source):
    """Gain 0 and no fades: the kept spans are the source's own samples."""
    for ext in ("wav", "flac"):
        dest = os.path.join(ic.WORK, f"identical.{ext}")
        reply = harness("render", "--file", source, "--dest", dest, "--clips", "1000-3000,5000-6000")
        check(f"identical {ext}: ok", reply["ok"], reply["message"])
        check_equal(f"identical {ext}: first span", samples_md5(dest, 0, 96000), samples_md5(source, 48000, 144000))
        check_equal(f"identical {ext}: second span", samples_md5(dest, 96000, 144000),
                    samples_md5(source, 240000, 288000))


def gain_and_fades(tone):
    """A 0.5 tone exported at -6 dB with long fades, measured by astats."""
    dest = os.path.join(ic.WORK, "faded.wav")
    reply = harness("render", "--file", tone, "--dest", dest, "--clips", "0-4000", "--gain", "-6",
                    "--fade-in", "1000", "--fade-out", "1000")
    check("faded: ok", reply["ok"], reply["message"])
    middle = astats(dest, 1500, 2500)[0][0]
    level = astats(tone, 1500, 2500)[0][0]
    check("faded: gain", abs(middle - level * 10 ** (-6 / 20)) < 1e-4, (middle, level))
    start = astats(dest, 0, 100)[0][0]
    end = astats(dest, 3900, 4000)[0][0]
    check("faded: fade-in", start < middle * 0.11, start)
    check("faded: fade-out", end < middle * 0.11, end)
    ramp = astats(dest, 400, 600)[0][0]
    check("faded: half way up", middle * 0.3 < ramp < middle * 0.8, ramp)


def measurement(noise, six):
    for path, channels, start, end in ((noise, 2, 500, 1500), (six, 6, 0, 1000)):
        reply = harness("measure", "--file", path, "--start", start, "--end", end)
        label = os.path.basename(path)
        check(f"measure {label}: ok", reply["ok"], reply["message"])
        reference = astats(path, start, end)
        check_equal(f"measure {label}: channels", len(reply["channels"]), channels)
        for got, (peak, rms, dc) in zip(reply["channels"], reference):
            check(f"measure {label} ch{got['channel']}: peak", abs(got["peak"] - peak) < 1e-5, (got["peak"], peak))
            check(f"measure {label} ch{got['channel']}: rms", abs(got["rms"] - rms) < 1e-4, (got["rms"], rms))
            check(f"measure {label} ch{got['channel']}: dc", abs(got["dc"] - dc) < 1e-5, (got["dc"], dc))
        check(f"measure {label}: overall peak", abs(reply["peak"] - max(p for p, _, _ in reference)) < 1e-5,
              reply["peak"])
    # One channel of a stereo file.
    reply = harness("measure", "--file", noise, "--start", 500, "--end", 1500, "--channel", 1)
    check_equal("measure right channel: one map", [c["channel"] for c in reply["channels"]], [2])
    right = astats(noise, 500, 1500)[1]
    check("measure right channel: peak", abs(reply["channels"][0]["peak"] - right[0]) < 1e-5, reply)


def normalisation(tone, noise):
    for path in (tone, noise):
        label = os.path.basename(path)
        reply = harness("normalize", "--file", path, "--clips", "0-2000", "--target", "-1")
        check(f"normalize {label}: ok", reply["ok"], reply["message"])
        dest = os.path.join(ic.WORK, f"normalized-{label}.wav")
        done = harness("render", "--file", path, "--dest", dest, "--clips", "0-2000", "--gain",
                       repr(reply["gainDb"]))
        check(f"normalize {label}: exported", done["ok"], done["message"])
        peak = max(p for p, _, _ in astats(dest))
        check(f"normalize {label}: -1 dBFS", abs(20 * math.log10(peak) + 1) <= 0.01, 20 * math.log10(peak))
    refused = harness("normalize", "--file", tone, "--target", "-0.05")
    check_equal("normalize: target refused", refused["message"], "Choose a peak target from \u221224 to \u22120.1 dBFS.")


def body():
    two = "[0][1]amerge=inputs=2[o]"
    noise = make("noise.wav", "anoisesrc=d=8:c=pink:r=48000:a=0.4:seed=1[0];"
                 "anoisesrc=d=8:c=white:r=48000:a=0.2:seed=2[1];" + two, ["-c:a", "pcm_s24le"])
    tone = make("tone.flac", "sine=frequency=440:duration=4:sample_rate=44100,volume=0.5:precision=double[o]",
                ["-c:a", "flac"])
    six = make("six.flac", "aevalsrc=0.1*sin(2*PI*220*t)|0.2*sin(2*PI*330*t)|0.3*random(0)-0.15|0.4*sin(2*PI*550*t)"
               "|0.05|0.6*sin(2*PI*880*t):s=48000:d=3[o]", ["-c:a", "flac"])
    mono = make("mono.mp3", "sine=frequency=330:duration=3:sample_rate=44100,volume=0.5[o]",
                ["-c:a", "libmp3lame", "-q:a", "2"])
    hires = make("hires.flac", "sine=frequency=1000:duration=3:sample_rate=96000[o]", ["-c:a", "flac"])
    exports([("noise", noise, 2, 48000), ("tone", tone, 1, 44100), ("six", six, 6, 48000),
             ("mono", mono, 1, 44100), ("hires", hires, 1, 96000)])
    untouched_regions(noise)
    gain_and_fades(tone)
    measurement(noise, six)
    normalisation(tone, noise)


if __name__ == "__main__":
    sys.exit(ic.main(__doc__, "sablecrest-audio-", body, require_passes=True))
