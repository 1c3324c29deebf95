#!/usr/bin/python3
"""The scripted modes' entries through the executable: which mode the report
options choose, what each entry does when its fixtures cannot be made, and
that a run leaves nothing in its temporary folder.

Usage: scripted_entry_test.py PATH_TO_EXECUTABLE
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = 120
UNAVAILABLE = "The --{} mode is not available in this build."
MODES = ["analysis", "rename", "batch", "bundle", "chapter", "lyrics", "rich", "format", "smoke"]


def run(executable, args, root, path=None):
    """Runs the editor headless with a private home and temporary folder;
    returns the result and the names left in the temporary folder."""
    home = os.path.join(root, "home")
    tmp = os.path.join(root, "tmp")
    for folder in (home, tmp):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700)
    env = {key: value for key, value in os.environ.items() if not key.startswith("QT_") and not key.startswith("XDG_")}
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_RUNTIME_DIR=runtime, TMPDIR=tmp, LC_ALL="C.UTF-8",
               QT_QPA_PLATFORM="offscreen", QT_QUICK_BACKEND="software", SABLECREST_AUDIO_OUTPUT="null")
    if path is not None:
        env["PATH"] = path
    result = subprocess.run([executable] + args, env=env, capture_output=True, timeout=TIMEOUT)
    return result, sorted(os.listdir(tmp))


def main():
    executable = os.path.abspath(sys.argv[1])
    failures = []

    def check(name, condition, detail=""):
        print(("ok    " if condition else "FAIL  ") + name + ("" if condition else ": " + detail))
        if not condition:
            failures.append(name)

    with tempfile.TemporaryDirectory(prefix="scripted-entry-") as root:
        inputs = os.path.join(root, "inputs")
        formats = os.path.join(inputs, "formats")
        os.makedirs(formats)
        fixture = os.path.join(inputs, "smoke.mp3")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                        "-c:a", "libmp3lame", fixture], check=True)
        for index in range(31):
            shutil.copyfile(fixture, os.path.join(formats, f"Sablecrest Test - {index:02}.mp3"))
        missing = os.path.join(inputs, "missing.mp3")
        with open(fixture, "rb") as source:
            fixture_bytes = source.read()

        def outputs(name):
            folder = os.path.join(root, "out", name)
            os.makedirs(folder)
            return folder

        # A fixture that cannot be made: the mode's exit code, and a report
        # only from the modes that record the failure.
        failure_reports = {
            "rich": {"appVersion", "renderPlatform", "phase", "error", "ok", "screenshot_final"},
            "bundle": {"appVersion", "renderPlatform", "error", "ok"},
            "smoke": {"appVersion", "renderPlatform", "schemaVersion", "clipboardRestored", "ok", "error", "phase",
                      "windowVisible", "windowExposed", "decodedAudioBuffers", "screenshot", "screenshotSaved"},
        }
        failure_errors = {"rich": "Cannot isolate fixture", "bundle": "Cannot make isolated bundle fixture",
                          "smoke": "Could not copy isolated fixture."}
        for mode in MODES:
            out = outputs("missing-" + mode)
            report = os.path.join(out, mode + ".json")
            empty = os.path.join(inputs, "empty")
            os.makedirs(empty, exist_ok=True)
            # No ffmpeg on the search path: the bundle fixture cannot be built.
            result, left = run(executable, [f"--{mode}-report", report, "--smoke-fixture", missing,
                                            "--format-fixtures", empty], root,
                               path=empty if mode == "bundle" else None)
            expected = 2 if mode in ("analysis", "format") else 1
            check(f"{mode}: fixture failure exits with {expected}", result.returncode == expected,
                  f"{result.returncode} {result.stderr[-400:]!r}")
            check(f"{mode}: fixture failure leaves the temporary folder empty", left == [], repr(left))
            check(f"{mode}: fixture failure is no unavailable mode",
                  UNAVAILABLE.format(mode + "-report").encode() not in result.stderr, repr(result.stderr[-400:]))
            if mode in failure_reports:
                try:
                    with open(report) as handle:
                        evidence = json.load(handle)
                except (OSError, ValueError) as error:
                    evidence = {"unreadable": str(error)}
                check(f"{mode}: failure report keys", set(evidence) == failure_reports[mode], repr(sorted(evidence)))
                check(f"{mode}: failure report", evidence.get("ok") is False
                      and evidence.get("error") == failure_errors[mode], repr(evidence))
            else:
                check(f"{mode}: no report", os.listdir(out) == [], repr(os.listdir(out)))

        # A report that cannot be written ends the run with 2.
        for mode in ("rich", "smoke", "bundle"):
            blocked = os.path.join(outputs("blocked-" + mode), "report.json")
            os.makedirs(blocked)
            result, left = run(executable, [f"--{mode}-report", blocked, "--smoke-fixture", missing], root)
            check(f"{mode}: unwritable failure report exits with 2", result.returncode == 2,
                  f"{result.returncode} {result.stderr[-400:]!r}")

        # Fixtures that can be made: the mode has no run yet; its set-up is
        # undone and nothing is written.
        for mode in MODES:
            if mode == "bundle":
                continue
            out = outputs("made-" + mode)
            result, left = run(executable, [f"--{mode}-report", os.path.join(out, mode + ".json"), "--smoke-fixture",
                                            fixture, "--format-fixtures", formats], root)
            check(f"{mode}: made fixtures end as an unavailable mode",
                  result.returncode == 2 and UNAVAILABLE.format(mode + "-report").encode() in result.stderr,
                  f"{result.returncode} {result.stderr[-400:]!r}")
            check(f"{mode}: nothing written", os.listdir(out) == [], repr(os.listdir(out)))
            check(f"{mode}: temporary folder empty", left == [], repr(left))

        # Too few format fixtures is a fixture failure.
        os.remove(os.path.join(formats, "Sablecrest Test - 00.mp3"))
        result, left = run(executable, ["--format-report", os.path.join(outputs("thirty"), "f.json"),
                                        "--format-fixtures", formats], root)
        check("format: thirty fixtures exit with 2 before the run",
              result.returncode == 2 and b"not available" not in result.stderr, repr(result))

        # Two report options: only the first in the dispatch order runs.
        out = outputs("precedence")
        result, left = run(executable, ["--smoke-report", os.path.join(out, "smoke.json"), "--rename-report",
                                        os.path.join(out, "rename.json"), "--smoke-fixture", missing], root)
        check("rename runs before smoke", result.returncode == 1 and os.listdir(out) == [],
              f"{result.returncode} {os.listdir(out)}")
        result, left = run(executable, ["--smoke-report", os.path.join(out, "smoke.json"), "--rich-report",
                                        os.path.join(out, "rich.json"), "--smoke-fixture", missing], root)
        check("rich runs before smoke", result.returncode == 1 and sorted(os.listdir(out)) == [
            "rich.json", "rich.json.final.png"], f"{result.returncode} {os.listdir(out)}")

        with open(fixture, "rb") as source:
            check("inputs are only read", source.read() == fixture_bytes)

    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
