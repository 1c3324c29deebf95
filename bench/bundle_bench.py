#!/usr/bin/python3
"""Times the recording bundle engine against plain ffmpeg runs.

A bundle with a 10-minute 48 kHz four-lane capture (16-bit WAV, one sine per
lane) is generated in a scratch folder beside the driver, with two 64 MiB
CD+G files: one of tile packets, one of scroll packets. Measured:

1. opening the bundle (`audio_harness bundle-open`) against one plain
   `ffmpeg -i capture -f null -` decode, with the full reads of the capture
   the open makes (bytes hashed over the bundle size, plus one waveform
   decode per lane);
2. a mix with two equalised lanes (`audio_harness bundle-mix`, the mix step
   alone) against one plain ffmpeg command doing the same mix with its own
   `equalizer` filter;
3. CD+G (`audio_harness cdg`): a scrub from start to end in 1-second steps,
   and the worst backward seek (from the end to the packet just before a
   keyframe), on each 64 MiB file.

Usage: bundle_bench.py PATH/TO/audio_harness [--keep]
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_scratch import scratch_folder  # noqa: E402

SECONDS = 600
FREQS = [220, 440, 880, 1250]
CDG_BYTES = 64 * 1048576


def run(args):
    start = time.perf_counter()
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {done.stderr.decode(errors='replace').strip()}")
    return time.perf_counter() - start, done.stdout


def harness(driver, *args):
    _, out = run([driver] + list(args))
    return json.loads(out)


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
    parser.add_argument("--keep", action="store_true")
    options = parser.parse_args()
    driver = os.path.abspath(options.driver)
    with scratch_folder("bundle-bench-", os.path.dirname(driver), options.keep) as folder:
        root, capture = make_bundle(folder)
        size = os.path.getsize(capture)
        plain, _ = run(["ffmpeg", "-nostdin", "-v", "error", "-i", capture, "-f", "null", "-"])
        opened = harness(driver, "bundle-open", root)
        if not opened["ok"]:
            raise RuntimeError(opened["message"])
        total = sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(root) for n in ns)
        print(f"open: {opened['elapsedMs'] / 1000:.2f} s, plain decode {plain:.2f} s, "
              f"ratio {opened['elapsedMs'] / 1000 / plain:.2f}; capture {size / 1e6:.0f} MB read "
              f"{opened['hashedBytes'] / total:.1f} times hashed + {len(FREQS)} waveform decodes")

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


if __name__ == "__main__":
    main()
