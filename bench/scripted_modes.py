#!/usr/bin/python3
"""Wall time of each scripted report mode against its own time limit.

    /usr/bin/python3 bench/scripted_modes.py build/bin/HeskSablecrest [--kit DIR] [--rounds N]
                                            [--cores A,B] [--only MODE[,MODE]] [--keep]

Each mode runs as CI runs it: offscreen with the software renderer, the null
audio output, a private HOME, XDG folders and TMPDIR, LC_ALL=C.UTF-8 and no Qt
scale variables, in a process group of its own that is killed when the run
overruns its limit by 45 s. Its inputs come from the fixture kit (`--kit DIR`:
smoke.mp3 or smoke/smoke.mp3, formats/ and chapters.m4a); the smoke MP3 is
placed with the formats folder beside its folder and chapters.m4a beside the
chapter report. Without a kit the script makes an 8 s smoke MP3 with ffmpeg
and leaves out the chapter, rich and format modes, which need the rest.

A first run of every mode tells whether it exists: one that exits 2 saying it
is "not available" is reported as not built. Each built mode then runs
`--rounds` times pinned to two cores and to one (`taskset -c`), the order of
the two alternating from round to round, beside the anchor: a full ffmpeg
decode of the smoke MP3 on the same two cores, which shows how loaded the
machine was. Printed per mode: the median wall times and their share of the
mode's watchdog (rename 55 s, batch 45, chapter 60, lyrics 40, rich 120,
smoke 45, bundle 180 s of run clock); the analysis and format modes have no
watchdog, and their shares are taken of the reference of 15 s per wait and
30 s per file. Goal: at most 0.5 on two cores; a miss, or a run that does not
exit 0, prints "GOAL MISSED" and makes the exit status 1.

The bundle run also logs its own timings (its run clock, the fixture build,
the mix render and the bundle copy); their medians on two cores are printed
with their shares of the run and of its 180 s clock.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_scratch import scratch_folder  # noqa: E402

GOAL = 0.5
MARGIN = 45.0
# The dispatch order; each mode is started by --MODE-report.
MODES = ["analysis", "rename", "batch", "bundle", "chapter", "lyrics", "rich", "format", "smoke"]
WATCHDOG = {"rename": 55, "batch": 45, "bundle": 180, "chapter": 60, "lyrics": 40, "rich": 120, "smoke": 45}
WAIT_REFERENCE = 15  # analysis: each wait's own bound
FILE_REFERENCE = 30  # format: each file's own bound
NEEDS_KIT = {"chapter", "rich", "format"}
# The bundle run's own timings, logged when this rule is on.
BUNDLE_TIMINGS_RULE = "sablecrest.scripted.bundle.timings.info=true"
BUNDLE_TIMINGS = re.compile(r"run (-?\d+) ms, fixture (-?\d+) ms, mix render (-?\d+) ms, bundle copy (-?\d+) ms")
BUNDLE_PARTS = ["run", "fixture build", "mix render", "bundle copy"]
SCALE_VARIABLES = ["QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
                   "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI", "QT_SCALE_FACTOR_ROUNDING_POLICY"]


def make_smoke(path):
    """8.000 s of 44.1 kHz stereo, two tones at about -12 dBFS, with the
    leading ID3v2.4 tag the runs expect and no ID3v1."""
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=8",
                    "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100:duration=8",
                    "-filter_complex", "[0:a][1:a]join=inputs=2:channel_layout=stereo,volume=2[out]",
                    "-map", "[out]", "-c:a", "libmp3lame", "-b:a", "128k",
                    "-id3v2_version", "4", "-write_id3v1", "0",
                    "-metadata", "artist=Mara Quell", "-metadata", "album=Harbour Lights",
                    "-metadata", "date=2024", "-metadata", "track=3", "-metadata", "genre=Folk", path],
                   check=True)


def place_inputs(kit, inputs):
    """The smoke MP3 in inputs/smoke/, the formats folder beside that folder;
    (smoke path, formats folder or None, chapters.m4a or None)."""
    smoke_folder = os.path.join(inputs, "smoke")
    os.makedirs(smoke_folder)
    smoke = os.path.join(smoke_folder, "smoke.mp3")
    if kit is None:
        make_smoke(smoke)
        return smoke, None, None
    for candidate in (os.path.join(kit, "smoke", "smoke.mp3"), os.path.join(kit, "smoke.mp3")):
        if os.path.isfile(candidate):
            shutil.copy2(candidate, smoke)
            break
    else:
        sys.exit(f"no smoke.mp3 in the kit {kit}")
    formats = os.path.join(inputs, "formats")
    shutil.copytree(os.path.join(kit, "formats"), formats)
    return smoke, formats, os.path.join(kit, "chapters.m4a")


def limit(mode, formats):
    """(seconds the share is taken of, label of that limit)."""
    if mode == "analysis":
        return WAIT_REFERENCE, f"no watchdog; {WAIT_REFERENCE} s a wait"
    if mode == "format":
        files = len(os.listdir(formats))
        return FILE_REFERENCE * files, f"no watchdog; {FILE_REFERENCE} s x {files} files"
    return WATCHDOG[mode], f"watchdog {WATCHDOG[mode]} s"


def environment(root):
    """A private, headless environment under `root`."""
    env = dict(os.environ)
    for name in SCALE_VARIABLES:
        env.pop(name, None)
    home = os.path.join(root, "home")
    folders = {"XDG_CONFIG_HOME": "config", "XDG_DATA_HOME": "data", "XDG_CACHE_HOME": "cache",
               "XDG_STATE_HOME": "state", "XDG_RUNTIME_DIR": "runtime"}
    for variable, name in folders.items():
        env[variable] = os.path.join(home, name)
        os.makedirs(env[variable], mode=0o700)
    env["TMPDIR"] = os.path.join(root, "tmp")
    os.makedirs(env["TMPDIR"])
    env.update(HOME=home, QT_QPA_PLATFORM="offscreen", QT_QUICK_BACKEND="software",
               SABLECREST_AUDIO_OUTPUT="null", LC_ALL="C.UTF-8")
    return env


def run_mode(executable, mode, cores, inputs, scratch, bound):
    """One run of the mode in fresh private folders; (seconds, exit code,
    standard error). A run past `bound` is killed with its process group."""
    smoke, formats, chapters = inputs
    root = tempfile.mkdtemp(prefix=f"{mode}-", dir=scratch)
    try:
        out = os.path.join(root, "out")
        os.makedirs(out)
        report = os.path.join(out, f"{mode}.json")
        args = [f"--{mode}-report", report]
        if mode == "format":
            args += ["--format-fixtures", formats]
        elif mode != "bundle":
            args += ["--smoke-fixture", smoke]
        if mode == "chapter":
            shutil.copy2(chapters, os.path.join(out, "chapters.m4a"))
        env = environment(root)
        if mode == "bundle":
            env["QT_LOGGING_RULES"] = BUNDLE_TIMINGS_RULE
        began = time.monotonic()
        process = subprocess.Popen(["taskset", "-c", cores, executable, *args], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        try:
            _, stderr = process.communicate(timeout=bound)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            _, stderr = process.communicate()
        seconds = time.monotonic() - began
        try:
            os.killpg(process.pid, signal.SIGKILL)  # anything the run left behind
        except ProcessLookupError:
            pass
        return seconds, process.returncode, stderr.decode(errors="replace")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def anchor(smoke, cores):
    began = time.monotonic()
    subprocess.run(["taskset", "-c", cores, "ffmpeg", "-nostdin", "-v", "error", "-i", smoke, "-f", "null", "-"],
                   check=True)
    return time.monotonic() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("executable")
    parser.add_argument("--kit", help="fixture kit folder (smoke.mp3, formats/, chapters.m4a)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cores", default="0,1", help="the two cores, A,B")
    parser.add_argument("--only", help="these modes only, MODE[,MODE]")
    parser.add_argument("--keep", action="store_true")
    options = parser.parse_args()
    two = options.cores
    one = two.split(",")[0]
    executable = os.path.abspath(options.executable)
    kit = os.path.abspath(options.kit) if options.kit else None
    modes = options.only.split(",") if options.only else MODES
    unknown = [m for m in modes if m not in MODES]
    if unknown:
        parser.error(f"unknown modes {unknown}; the modes are {', '.join(MODES)}")

    print(f"load average before: {os.getloadavg()[0]:.1f}; cores {two} and {one}; {options.rounds} rounds")
    missed = False
    with scratch_folder("scripted-bench-", None, options.keep) as scratch:
        inputs = place_inputs(kit, os.path.join(scratch, "inputs"))
        anchors = []
        rows = []
        bundle_timings = []
        for mode in modes:
            if kit is None and mode in NEEDS_KIT:
                rows.append((mode, "needs --kit (formats/, chapters.m4a)", None))
                continue
            reference, label = limit(mode, inputs[1])
            bound = reference + MARGIN
            seconds, code, stderr = run_mode(executable, mode, two, inputs, scratch, bound)
            if code == 2 and "not available" in stderr:
                rows.append((mode, f"not built (exit 2 after {seconds:.2f} s)", None))
                continue
            times = {two: [], one: []}
            codes = {code}
            for round_number in range(options.rounds):
                anchors.append(anchor(inputs[0], two))
                order = (two, one) if round_number % 2 == 0 else (one, two)
                for cores in order:
                    seconds, code, stderr = run_mode(executable, mode, cores, inputs, scratch, bound)
                    times[cores].append(seconds)
                    codes.add(code)
                    found = BUNDLE_TIMINGS.search(stderr) if mode == "bundle" and cores == two else None
                    if found:
                        bundle_timings.append([int(v) / 1000 for v in found.groups()])
                    if code != 0:
                        print(f"{mode} on cores {cores}: exit {code}\n{stderr[-1500:]}")
            rows.append((mode, label, (statistics.median(times[two]), statistics.median(times[one]), reference,
                                       sorted(codes))))

        print()
        print(f"{'mode':<10} {'limit':<34} {'2 cores':>9} {'share':>6} {'1 core':>9} {'share':>6}")
        for mode, label, figures in rows:
            if figures is None:
                print(f"{mode:<10} {label}")
                continue
            on_two, on_one, reference, codes = figures
            share = on_two / reference
            verdict = ""
            if codes != [0]:
                verdict = f"  GOAL MISSED (exit codes {codes})"
            elif share > GOAL:
                verdict = f"  GOAL MISSED (share above {GOAL})"
            missed = missed or bool(verdict)
            print(f"{mode:<10} {label:<34} {on_two:>8.2f}s {share:>6.2f} {on_one:>8.2f}s {on_one / reference:>6.2f}"
                  f"{verdict}")
        if bundle_timings:
            medians = [statistics.median(column) for column in zip(*bundle_timings)]
            run_seconds = medians[0]
            print(f"bundle run's own timings on cores {two} (medians of {len(bundle_timings)}):")
            for part, seconds in zip(BUNDLE_PARTS, medians):
                of_run = f"{seconds / run_seconds:.2f} of the run, " if run_seconds > 0 else ""
                print(f"  {part:<14} {seconds:>7.2f} s  {of_run}{seconds / WATCHDOG['bundle']:.3f} of its 180 s clock")
        if anchors:
            print(f"anchor: ffmpeg decode of the smoke MP3 on cores {two}, median {statistics.median(anchors):.3f} s")
    print(f"load average after: {os.getloadavg()[0]:.1f}; goal: share at most {GOAL} on two cores")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
