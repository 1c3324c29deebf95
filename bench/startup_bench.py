#!/usr/bin/python3
"""Times the editor's start-up to a visible window, without a file and with
one MP3 until the window's title names it, and its peak resident memory.

The executable runs as a user starts it, on an X display of its own (Xvfb),
with the environment's own choice of renderer and a settings folder that an
earlier start has already set up. SABLECREST_STARTUP_TRACE makes it print one
line when the window's first frame is on screen and one when the first frame
after its title names the file is; both carry the monotonic clock this script
reads before it starts the program. The anchor is one `ffprobe` of the same
MP3 (an ffmpeg-made 4-minute 192 kb/s tone with a title), in the same round.
Each round runs the anchor, the start without a file and the start with the
file, in alternating order; all are pinned to the same two cores. Printed:
the medians, the median ratios of each start to the round's ffprobe, and the
peak resident memory (VmHWM) at the event and after the start's own work has
run a while. Goals: the titled window at most 5 x ffprobe, peak resident
memory at most 100 MiB; a miss prints "GOAL MISSED" and exits with status 1.

Usage: startup_bench.py [HESK_EXECUTABLE] [--rounds N] [--cores 0,1]
                        [--settle S] [--before OLD_EXECUTABLE] [--keep]
"""

import argparse
import os
import select
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_scratch import scratch_folder  # noqa: E402

TITLE_GOAL = 5.0
RSS_GOAL_MIB = 100.0
EVENT_TIMEOUT = 120.0
TITLE = "Harbour Lights"


def start_display():
    """An Xvfb server of its own; (process, display name)."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
                               "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], 30)
        chunk = os.read(read_end, 64) if ready else b""
        if not chunk:
            server.kill()
            sys.exit("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


def make_mp3(folder):
    path = os.path.join(folder, f"{TITLE}.mp3")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=240",
                    "-f", "lavfi", "-i", "anoisesrc=d=240:a=0.05", "-filter_complex", "amix=inputs=2",
                    "-ac", "2", "-c:a", "libmp3lame", "-b:a", "192k", "-id3v2_version", "3",
                    "-metadata", f"title={TITLE}", "-metadata", "artist=Mara Quell", path], check=True)
    return path


def app_environment(home, display):
    env = dict(os.environ)
    # The renderer and platform are the environment's own, as for a user.
    for name in ("QT_QPA_PLATFORM", "QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    env.update(DISPLAY=display, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data",
               XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/runtime",
               SABLECREST_STARTUP_TRACE="1")
    return env


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def start_app(executable, cores, env, files, settle):
    """One start; (seconds to the event, peak MiB at the event, peak MiB after
    `settle` more seconds). The event is the titled frame with a file, the
    first frame without."""
    wanted = "title-shown" if files else "window-shown"
    began = time.monotonic_ns()
    process = subprocess.Popen(["taskset", "-c", cores, executable] + files, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    pending = b""
    seen = None
    deadline = time.monotonic() + EVENT_TIMEOUT
    try:
        while seen is None:
            remaining = deadline - time.monotonic()
            ready, _, _ = select.select([process.stderr], [], [], max(0.0, remaining))
            chunk = os.read(process.stderr.fileno(), 65536) if ready else b""
            if not chunk:
                raise RuntimeError(f"no {wanted} line from {executable} (exit {process.poll()})")
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                words = line.decode(errors="replace").split()
                if len(words) == 3 and words[0] == "sablecrest-startup" and words[1] == wanted:
                    seen = (int(words[2]) - began) / 1e9
        at_event = peak_mib(process.pid)
        # The start's own work goes on (the waveform of the opened file);
        # standard error is drained meanwhile so the program never blocks.
        until = time.monotonic() + settle
        while time.monotonic() < until:
            ready, _, _ = select.select([process.stderr], [], [], max(0.0, until - time.monotonic()))
            if ready and not os.read(process.stderr.fileno(), 65536):
                break
        after = peak_mib(process.pid)
        return seen, at_event, after
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def run_ffprobe(cores, path):
    began = time.monotonic()
    subprocess.run(["taskset", "-c", cores, "ffprobe", "-v", "error", "-show_format", "-show_streams", path],
                   stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("executable", nargs="?", default=os.path.join(HERE, "..", "build", "bin", "HeskSablecrest"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds the start's own work runs before the second memory reading")
    parser.add_argument("--before", help="an earlier build, started in the same rounds")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    if args.rounds < 3:
        parser.error("--rounds must be at least 3")
    executable = os.path.abspath(args.executable)
    builds = [("now", executable)] + ([("before", os.path.abspath(args.before))] if args.before else [])

    print(f"load average at start: {' '.join(f'{value:.2f}' for value in os.getloadavg())}")
    server, display = start_display()
    try:
        with scratch_folder("startup-bench-", os.path.dirname(executable), args.keep) as folder:
            mp3 = make_mp3(folder)
            homes = {}
            for name, build in builds:
                home = os.path.join(folder, f"home-{name}")
                for sub in ("config", "data", "cache", "runtime"):
                    os.makedirs(os.path.join(home, sub), exist_ok=True)
                os.chmod(os.path.join(home, "runtime"), 0o700)
                homes[name] = app_environment(home, display)
                # A first start sets up the settings, as a user's first start did.
                start_app(build, args.cores, homes[name], [mp3], 0.0)
            run_ffprobe(args.cores, mp3)

            probes = []
            results = {(name, kind): [] for name, _ in builds for kind in ("empty", "file")}
            for round_index in range(args.rounds):
                steps = [("probe", None, None)]
                for name, build in builds:
                    steps += [(name, build, "empty"), (name, build, "file")]
                if round_index % 2:
                    steps.reverse()
                line = []
                for name, build, kind in steps:
                    if build is None:
                        probes.append(run_ffprobe(args.cores, mp3))
                        line.append(f"ffprobe {probes[-1] * 1000:.0f} ms")
                        continue
                    seconds, at_event, after = start_app(build, args.cores, homes[name],
                                                         [mp3] if kind == "file" else [], args.settle)
                    results[(name, kind)].append((seconds, at_event, after))
                    line.append(f"{name} {kind} {seconds * 1000:.0f} ms {after:.0f} MiB")
                print(f"round {round_index + 1}: " + ", ".join(line))
            print(f"load average at end: {' '.join(f'{value:.2f}' for value in os.getloadavg())}")

            probe = statistics.median(probes)
            print(f"\nffprobe of the MP3 (median): {probe * 1000:.0f} ms; cores {args.cores}")
            missed = []
            for name, _ in builds:
                for kind, label in (("empty", "visible window, no file"), ("file", "titled window, one MP3")):
                    runs = results[(name, kind)]
                    seconds = statistics.median(run[0] for run in runs)
                    ratio = statistics.median(run[0] / p for run, p in zip(runs, probes))
                    at_event = statistics.median(run[1] for run in runs)
                    peak = max(run[2] for run in runs)
                    print(f"{name:6} {label}: {seconds * 1000:.0f} ms, {ratio:.2f} x ffprobe; peak resident "
                          f"{at_event:.0f} MiB at the event, {peak:.0f} MiB at most after {args.settle:g} s")
                    if name != "now":
                        continue
                    if kind == "file":
                        verdict = "ok" if ratio <= TITLE_GOAL else "GOAL MISSED"
                        print(f"       titled window / ffprobe {ratio:.2f} against the goal <= {TITLE_GOAL:g}: "
                              f"{verdict}")
                        if ratio > TITLE_GOAL:
                            missed.append("titled window")
                    verdict = "ok" if peak <= RSS_GOAL_MIB else "GOAL MISSED"
                    print(f"       peak resident {peak:.0f} MiB against the goal <= {RSS_GOAL_MIB:g} MiB: {verdict}")
                    if peak > RSS_GOAL_MIB:
                        missed.append(f"memory ({label})")
            if missed:
                print("GOAL MISSED: " + ", ".join(missed))
                return 1
            return 0
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
