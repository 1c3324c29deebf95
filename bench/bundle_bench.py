#!/usr/bin/python3
"""Times the recording bundle engine against plain ffmpeg runs.

A bundle with a 10-minute 48 kHz four-lane capture (16-bit WAV, 230 MB, one
sine per lane) is generated in a scratch folder beside the driver, with two
64 MiB CD+G files: one of tile packets, one of scroll packets. Measured:

1. opening the bundle (`audio_harness bundle-open`) against one plain
   `ffmpeg -i capture -f null -` decode of the capture, in paired,
   interleaved rounds with both sides pinned to the same two cores
   (`taskset -c`): the medians, the median of the per-round ratios against
   the goal (at most 3; "GOAL MISSED" and exit status 1 otherwise), the
   open's whole-bundle hash passes (bytes hashed over the bundle size) and
   the ffmpeg and ffprobe runs that read the capture per open (counted in one
   run more through logging stand-ins put first on PATH), and a check that
   every lane's waveform is the one the waveform job gives for its channel;
2. a mix with two equalised lanes (`audio_harness bundle-mix`, the mix step
   alone) against one plain ffmpeg command doing the same mix with its own
   `equalizer` filter;
3. CD+G (`audio_harness cdg`): a scrub from start to end in 1-second steps,
   and the worst backward seek (from the end to the packet just before a
   keyframe), on each 64 MiB file.

The open is timed inside the driver (the job as the program runs it); the
driver's whole process time is printed beside it. The machine may be shared:
the ratios count, and the load average is printed.

Usage: bundle_bench.py PATH/TO/audio_harness [--pairs N] [--cores A,B] [--keep]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_scratch import scratch_folder  # noqa: E402

SECONDS = 600
FREQS = [220, 440, 880, 1250]
CDG_BYTES = 64 * 1048576
OPEN_GOAL = 3.0


def run(args):
    start = time.perf_counter()
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {done.stderr.decode(errors='replace').strip()}")
    return time.perf_counter() - start, done.stdout


def harness(driver, *args, env=None, pin=()):
    start = time.perf_counter()
    done = subprocess.run(list(pin) + [driver] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{driver} failed: {done.stderr.decode(errors='replace').strip()}")
    result = json.loads(done.stdout)
    result["wall"] = wall
    return result


def two_cores(option):
    """The `taskset -c` list both sides of the open benchmark run on."""
    if option:
        return option
    cores = sorted(os.sched_getaffinity(0))
    return ",".join(str(c) for c in (cores[-2:] if len(cores) >= 2 else cores))


def count_tool_runs(driver, root, capture, folder):
    """ffmpeg and ffprobe runs of one open that name the capture, counted
    through stand-ins that log their arguments and run the real tools."""
    tools = os.path.join(folder, "counting-tools")
    log = os.path.join(folder, "tool-runs.log")
    os.makedirs(tools, exist_ok=True)
    for name in ("ffmpeg", "ffprobe"):
        real = shutil.which(name)
        path = os.path.join(tools, name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"{name} $*\" >> '{log}'\nexec '{real}' \"$@\"\n")
        os.chmod(path, 0o755)
    env = dict(os.environ, PATH=tools + os.pathsep + os.environ.get("PATH", ""))
    opened = harness(driver, "bundle-open", root, env=env)
    if not opened["ok"]:
        raise RuntimeError(opened["message"])
    with open(log) as f:
        runs = [line.split(" ", 1) for line in f.read().splitlines()]
    return (sum(1 for tool, args in runs if tool == "ffmpeg" and capture in args),
            sum(1 for tool, args in runs if tool == "ffprobe" and capture in args))


def lane_waveforms_match(driver, opened, capture):
    """True when each lane's peaks and duration are those of the waveform job
    (`audio_harness waveform`) for the lane's channel of the capture."""
    for track in opened["tracks"]:
        alone = harness(driver, "waveform", "--file", capture, "--channel", str(track["channel"]))
        if not alone["ok"] or alone["peaks"] != track["peaks"] or alone["durationMs"] != track["durationMs"]:
            return False
    return True


def bench_open(driver, folder, root, capture, pairs, cores):
    total = sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(root) for n in ns)
    decodes, probes = count_tool_runs(driver, root, capture, folder)
    pin = ["taskset", "-c", cores]
    plain_args = pin + ["ffmpeg", "-nostdin", "-v", "error", "-i", capture, "-f", "null", "-"]
    print(f"open (pinned to cores {cores}, load average {os.getloadavg()[0]:.1f}):")
    # One unmeasured round warms the page cache and the tools.
    run(plain_args)
    first = harness(driver, "bundle-open", root, pin=pin)
    if not first["ok"]:
        raise RuntimeError(first["message"])
    plain_times, job_times, wall_times, ratios, wall_ratios = [], [], [], [], []
    for i in range(pairs):
        # Alternate which side goes first.
        if i % 2 == 0:
            plain, _ = run(plain_args)
            opened = harness(driver, "bundle-open", root, pin=pin)
        else:
            opened = harness(driver, "bundle-open", root, pin=pin)
            plain, _ = run(plain_args)
        if not opened["ok"]:
            raise RuntimeError(opened["message"])
        job = opened["elapsedMs"] / 1000
        plain_times.append(plain)
        job_times.append(job)
        wall_times.append(opened["wall"])
        ratios.append(job / plain)
        wall_ratios.append(opened["wall"] / plain)
    ratio = statistics.median(ratios)
    print(f"  plain decode {statistics.median(plain_times):.2f} s, open {statistics.median(job_times):.2f} s "
          f"(driver process {statistics.median(wall_times):.2f} s), medians of {pairs} pairs")
    print(f"  ratio open / decode {ratio:.2f} (pairs {', '.join(f'{r:.2f}' for r in ratios)}; "
          f"driver process {statistics.median(wall_ratios):.2f}); goal at most {OPEN_GOAL:.0f}")
    print(f"  per open: {first['hashedBytes'] / total:.2f} whole-bundle hash passes, {decodes} ffmpeg decode(s) and "
          f"{probes} ffprobe run(s) of the capture ({os.path.getsize(capture) / 1e6:.0f} MB, {len(FREQS)} lanes)")
    same = lane_waveforms_match(driver, first, capture)
    print(f"  lane waveforms identical to the waveform job's: {'yes' if same else 'NO'}")
    print(f"  load average {os.getloadavg()[0]:.1f}")
    missed = ratio > OPEN_GOAL or not same
    if missed:
        print("GOAL MISSED")
    return missed


def packet(instruction, data):
    body = bytes(data) + bytes(16 - len(data))
    return bytes([9, instruction, 0, 0]) + body + bytes(4)


def make_bundle(folder):
    root = os.path.join(folder, "Bench.hesk")
    os.makedirs(os.path.join(root, "capture"))
    capture = os.path.join(root, "capture", "take.wav")
    args = ["ffmpeg", "-v", "error", "-nostdin", "-y"]
    graph = ""
    for i, f in enumerate(FREQS):
        args += ["-f", "lavfi", "-i", f"sine=frequency={f}:sample_rate=48000:duration={SECONDS}"]
        graph += f"[{i}:a]aformat=sample_fmts=flt:channel_layouts=mono[v{i}];"
    graph += "".join(f"[v{i}]" for i in range(len(FREQS))) + f"amerge=inputs={len(FREQS)}[o]"
    run(args + ["-filter_complex", graph, "-map", "[o]", "-c:a", "pcm_s16le", capture])
    manifest = {"schema": "ca.calderwick.hesk.recording-bundle", "schemaVersion": 1, "status": "saved",
                "capture": {"path": "capture/take.wav", "channelCount": len(FREQS)},
                "tracks": [{"id": f"lane{i}", "name": f"Lane {i}", "captured": True, "ordinal": i}
                           for i in range(len(FREQS))]}
    with open(os.path.join(root, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    return root, capture


def make_cdg(folder):
    tiles = bytearray()
    count = CDG_BYTES // 24
    for i in range(count):
        tiles += packet(6, [i % 16, (i + 5) % 16, i % 18, i % 50] + [(i * 7 + j) % 64 for j in range(12)])
    scroll = packet(24, [0, 0x10, 0x10]) * count
    paths = {}
    for name, data in (("tiles", bytes(tiles)), ("scrolls", scroll)):
        paths[name] = os.path.join(folder, f"{name}.cdg")
        with open(paths[name], "wb") as f:
            f.write(data)
    return paths


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--cores", help="the two cores both sides of the open run on (default: the last two)")
    parser.add_argument("--keep", action="store_true")
    options = parser.parse_args()
    driver = os.path.abspath(options.driver)
    with scratch_folder("bundle-bench-", os.path.dirname(driver), options.keep) as folder:
        root, capture = make_bundle(folder)
        missed = bench_open(driver, folder, root, capture, max(options.pairs, 3), two_cores(options.cores))

        gains = [0.0] * 15
        gains[8] = 6.0
        plan = {"mix": [{"gainDb": -6, "eqPoints": [{"sourceTime": 0, "gains": gains}]},
                        {"gainDb": -6, "eqPoints": [{"sourceTime": 0, "gains": gains}]},
                        {"gainDb": -6}, {"gainDb": -6}]}
        plan_path = os.path.join(folder, "plan.json")
        with open(plan_path, "w") as f:
            json.dump(plan, f)
        mixed = harness(driver, "bundle-mix", root, os.path.join(folder, "mix.wav"), plan_path)
        if not mixed["mix"]["ok"]:
            raise RuntimeError(mixed["mix"]["message"])
        eq = "equalizer=f=1250:t=q:w=1.2:g=6"
        graph = ";".join(
            [f"[0:a:0]asplit=4[s0][s1][s2][s3]"]
            + [f"[s{i}]pan=stereo|c0=c{i}|c1=c{i},{eq + ',' if i < 2 else ''}volume=-6dB[t{i}]" for i in range(4)]
            + ["[t0][t1][t2][t3]amix=inputs=4:normalize=0[out]"])
        plain_mix, _ = run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", capture, "-filter_complex", graph,
                            "-map", "[out]", "-c:a", "pcm_f32le", os.path.join(folder, "plain.wav")])
        print(f"mix (two equalised lanes): {mixed['mix']['elapsedMs'] / 1000:.2f} s, plain ffmpeg with its "
              f"equalizer {plain_mix:.2f} s, ratio {mixed['mix']['elapsedMs'] / 1000 / plain_mix:.2f}")

        for name, path in make_cdg(folder).items():
            packets = os.path.getsize(path) // 24
            end = packets / 300
            steps = [str(s) for s in range(0, int(end) + 2)]
            scrub = harness(driver, "cdg", path, *steps)
            only_end = harness(driver, "cdg", path, str(end))
            interval = max(1500, -(-packets // 128))
            worst = (interval * 127 - 2) / 300  # one packet before the last keyframe: restore the one before
            back = harness(driver, "cdg", path, str(end), str(worst))
            print(f"cdg {name}: {packets} packets, scrub of {len(steps)} steps {scrub['elapsedMs'] / 1000:.2f} s; "
                  f"worst backward seek {back['elapsedMs'] - only_end['elapsedMs']} ms "
                  f"(forward to the end {only_end['elapsedMs']} ms)")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
