#!/usr/bin/python3
"""Times the audio workers against plain ffmpeg runs of the same work.

A 1-hour MP3 and a 1-hour FLAC (stereo 44.1 kHz, a tone over pink noise) are
generated once per run in a scratch folder beside the driver. For each file,
in paired, interleaved runs (plain, worker, plain, worker, ...):

1. the waveform job (`audio_harness waveform`) against the plain decode
   `ffmpeg -i F -map 0:a:0 -vn -ac 2 -ar 8000 -f f32le -` into /dev/null;
2. a 3-clip export with gain and fades to FLAC (`audio_harness render`)
   against one plain `ffmpeg -i F -filter_complex GRAPH -map [out] -c:a flac`
   run with the same graph (`audio_harness graph`).

Worker times are the job's own wall time inside the driver (the source's
probe and hash for the driver's snapshot excluded); ratios are medians of
the per-pair ratios. Also printed: the full reads of the source each job
makes (bytes hashed by the driver over the file size, plus the decodes), and
the waveform's real-time factor, which sets the longest file that still
decodes within the job's 3-minute bound.

Usage: audio_workers_bench.py PATH/TO/audio_harness [--pairs N] [--keep]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_scratch import scratch_folder  # noqa: E402

HOUR = 3600
CLIPS = "60000-1200000,1500000-2400000,3000000-3540000"  # 19 + 15 + 9 minutes
GAIN, FADE_IN, FADE_OUT = "-3", "2000", "5000"


def run(args):
    start = time.perf_counter()
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {done.stderr.decode(errors='replace').strip()}")
    return elapsed, done.stdout


def harness(driver, *args):
    _, out = run([driver] + list(args))
    reply = json.loads(out)
    if "ok" in reply and not reply["ok"]:
        raise RuntimeError(f"{args[0]}: {reply['message']}")
    return reply


def make_sources(folder):
    graph = ("sine=frequency=440:sample_rate=44100:duration=3600,volume=0.4[t];"
             "anoisesrc=color=pink:sample_rate=44100:amplitude=0.05:duration=3600[n];"
             "[t][n]amix=inputs=2:normalize=0,aformat=channel_layouts=stereo[o]")
    sources = {}
    for ext, codec in (("flac", ["-c:a", "flac"]), ("mp3", ["-c:a", "libmp3lame", "-b:a", "192k"])):
        path = os.path.join(folder, f"hour.{ext}")
        start = time.perf_counter()
        run(["ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-y", "-filter_complex", graph, "-map", "[o]"]
            + codec + [path])
        print(f"made {path}: {os.path.getsize(path) / 1e6:.0f} MB in {time.perf_counter() - start:.0f} s")
        sources[ext] = path
    return sources


def bench_file(driver, folder, name, path, pairs):
    size = os.path.getsize(path)
    plain_wave = ["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-vn", "-ac", "2", "-ar", "8000",
                  "-f", "f32le", "-y", "/dev/null"]
    graph = harness(driver, "graph", "--clips", CLIPS, "--gain", GAIN, "--fade-in", FADE_IN,
                    "--fade-out", FADE_OUT)["graph"]
    wave_ratios, export_ratios = [], []
    for pair in range(pairs):
        plain, _ = run(plain_wave)
        reply = harness(driver, "waveform", "--file", path)
        worker = reply["elapsedMs"] / 1000
        wave_ratios.append(worker / plain)
        wave_hashes = reply["hashedBytes"] / size
        rtf = reply["durationMs"] / 1000 / worker
        print(f"{name} waveform pair {pair + 1}: plain {plain:.2f} s, worker {worker:.2f} s "
              f"(ratio {worker / plain:.2f}, real-time factor {rtf:.0f})")

        plain_out = os.path.join(folder, f"plain-{name}-{pair}.flac")
        plain, _ = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-filter_complex", graph, "-map", "[out]",
                        "-c:a", "flac", plain_out])
        dest = os.path.join(folder, f"export-{name}-{pair}.flac")
        reply = harness(driver, "render", "--file", path, "--dest", dest, "--clips", CLIPS, "--gain", GAIN,
                        "--fade-in", FADE_IN, "--fade-out", FADE_OUT)
        worker = reply["elapsedMs"] / 1000
        export_ratios.append(worker / plain)
        export_hashes = reply["hashedBytes"] / size
        print(f"{name} export pair {pair + 1}: plain {plain:.2f} s, worker {worker:.2f} s "
              f"(ratio {worker / plain:.2f})")
        os.remove(plain_out)
        os.remove(dest)
    wave = statistics.median(wave_ratios)
    export = statistics.median(export_ratios)
    print(f"{name}: waveform / plain decode {wave:.2f} (pairs {min(wave_ratios):.2f} to {max(wave_ratios):.2f}); "
          f"reads of the source: {wave_hashes:.0f} hashed + 1 decode; real-time factor {rtf:.0f}, so the "
          f"3-minute bound allows about {rtf * 180 / 3600:.0f} hours")
    print(f"{name}: export / plain ffmpeg {export:.2f} (pairs {min(export_ratios):.2f} to "
          f"{max(export_ratios):.2f}); reads of the source: {export_hashes:.0f} hashed + 2 decodes "
          f"(clip pre-check and render) + 1 probe")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("driver")
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--keep", action="store_true")
    options = parser.parse_args()
    driver = os.path.abspath(options.driver)
    print(f"load average {os.getloadavg()[0]:.1f}")
    with scratch_folder("audio-bench-", os.path.dirname(driver), options.keep) as folder:
        sources = make_sources(folder)
        for name, path in sources.items():
            bench_file(driver, folder, name, path, options.pairs)
    print(f"load average {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
