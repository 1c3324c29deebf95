#!/usr/bin/python3
"""The rich and UI runs on inputs they cannot finish with, through the
executable. Every run is private and headless (scripted_common.Sandbox), must
end by itself with 1 and its message, write its report, and leave its TMPDIR
empty and its other inputs as they were.

    run_failures_test.py EXECUTABLE

- rich, the DFF fixture missing from the formats folder: the run ends in
  phase 59 with "Cannot isolate playable DFF fixture" and no DFF key;
- rich, the fourth elementary fixture missing: the run ends in phase 80 with
  "Cannot isolate next elementary fixture"; the keys of the first three
  fixtures are there, the fourth's and the playback list are not;
- smoke, a 5 s smoke MP3: `audioLengthAvailable` false and the first gate's
  message in phase 9.
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_common import Sandbox, bound_for, mode_options, read_report, run, run_cases  # noqa: E402

PREFIX = "Sablecrest Test - "


def rich_without(checks, executable, kit, label, missing, phase, message, inspect):
    sandbox = Sandbox("scripted-rich-" + label.replace(" ", "-") + "-")
    try:
        smoke, folder = sandbox.place_inputs(kit)
        os.remove(os.path.join(folder, PREFIX + missing))
        report = os.path.join(sandbox.out, "rich.json")
        _, bound = bound_for("rich")
        result = run(executable, mode_options("rich", report, smoke, folder), sandbox.environment(), bound)
        checks.check(f"{label}: the run ends by itself with 1", result.code == 1 and not result.timed_out, result)
        if checks.check(f"{label}: report written", os.path.isfile(report)):
            evidence = read_report(report)
            checks.check(f"{label}: phase and message",
                         evidence.get("phase") == phase and evidence.get("error") == message
                         and evidence.get("ok") is False,
                         {k: evidence.get(k) for k in ("phase", "error", "ok")})
            inspect(evidence)
        checks.check(f"{label}: TMPDIR empty", not sandbox.leftovers(), sandbox.leftovers())
        print(f"{label}: {result.seconds:.1f} s wall")
    finally:
        sandbox.remove()


def elementary_keys(evidence, index):
    return sorted(k for k in evidence if k.startswith(f"elementary_{index}_"))


def without_dff(checks, executable, kit):
    def inspect(evidence):
        dff = sorted(k for k in evidence if re.match(r"(screenshot_)?dff", k, re.IGNORECASE))
        checks.check("no DFF fixture: no DFF key", not dff, dff)
        checks.check("no DFF fixture: the DSF stage ran", any(k.startswith("dsf") for k in evidence))

    rich_without(checks, executable, kit, "no DFF fixture", "DFF Native.dff", 59,
                 "Cannot isolate playable DFF fixture", inspect)


def without_fourth_elementary(checks, executable, kit):
    def inspect(evidence):
        checks.check("no fourth elementary fixture: keys of the first three",
                     all(elementary_keys(evidence, i) for i in range(3)),
                     [len(elementary_keys(evidence, i)) for i in range(3)])
        checks.check("no fourth elementary fixture: none of the fourth", not elementary_keys(evidence, 3),
                     elementary_keys(evidence, 3))
        checks.check("no fourth elementary fixture: no playback list",
                     "elementaryNativePlayback" not in evidence and "allElementaryVariantsVerified" not in evidence)

    rich_without(checks, executable, kit, "no fourth elementary fixture", "AC3 48k.ac3", 80,
                 "Cannot isolate next elementary fixture", inspect)


def short_smoke(checks, executable, kit):
    """The kit's smoke MP3 cut to its first 5 s, its tag kept."""
    sandbox = Sandbox("scripted-smoke-short-")
    try:
        smoke, folder = sandbox.place_inputs(kit)
        short = os.path.join(sandbox.inputs, "smoke", "short.mp3")
        subprocess.run(["ffmpeg", "-v", "error", "-i", smoke, "-t", "5", "-c:a", "libmp3lame", "-b:a", "128k",
                        "-id3v2_version", "4", "-write_id3v1", "0", short], check=True)
        os.replace(short, smoke)
        report = os.path.join(sandbox.out, "smoke.json")
        _, bound = bound_for("smoke")
        result = run(executable, mode_options("smoke", report, smoke, folder), sandbox.environment(), bound)
        checks.check("5 s smoke MP3: the run ends by itself with 1", result.code == 1 and not result.timed_out, result)
        if checks.check("5 s smoke MP3: report written", os.path.isfile(report)):
            evidence = read_report(report)
            checks.check("5 s smoke MP3: the audio is too short",
                         evidence.get("audioLengthAvailable") is False, evidence.get("audioLengthAvailable"))
            checks.check("5 s smoke MP3: the first gate's message in phase 9",
                         evidence.get("phase") == 9 and evidence.get("ok") is False
                         and evidence.get("error") == "One or more UI/metadata/transport assertions failed.",
                         {k: evidence.get(k) for k in ("phase", "error", "ok")})
        checks.check("5 s smoke MP3: TMPDIR empty", not sandbox.leftovers(), sandbox.leftovers())
        print(f"5 s smoke MP3: {result.seconds:.1f} s wall")
    finally:
        sandbox.remove()


def main():
    return run_cases(__doc__, [without_dff, without_fourth_elementary, short_smoke])


if __name__ == "__main__":
    sys.exit(main())
