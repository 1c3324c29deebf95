#!/usr/bin/python3
"""The format run when files are broken and when its report cannot be
written, through the executable. Every run is private and headless
(scripted_common.Sandbox) and must leave its TMPDIR empty and its inputs as
they were.

    format_failures_test.py EXECUTABLE

Broken files added to a copy of the kit's formats folder:
- "Broken.mp3" opens (an MPEG frame header, then noise) but does not decode;
- "0 Empty.mp3" is refused at open and comes first, so the document never
  takes the run's file list;
- "Bad Tag.mp3" (a leading ID3v2 tag larger than its file) and "Bad
  FLAC.flac" (a metadata block past the end) are refused at open one after
  the other, while the document still stands on the file before them.
Each gets a failed entry with its reason, every other file still passes, and
the run ends with 1 within its bound.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scripted_common import (FORMAT_PREFIX, FORMAT_REPORT_KEYS, Sandbox, bound_for, check_format_entries,  # noqa: E402
                             mode_options, png_size, read_report, run, run_cases)

BROKEN = {
    "Broken.mp3": b"\xff\xfb\x90\x00" + bytes(range(256)) * 64,
    "0 Empty.mp3": b"",
    "Bad Tag.mp3": b"ID3\x04\x00\x00\x7f\x7f\x7f\x7f" + bytes(100),
    "Bad FLAC.flac": b"fLaC\x80\x00\x00\x22" + b"\x01" * 10,
}


def place_formats(sandbox, kit, broken):
    """The kit's formats folder beside the smoke MP3's folder, with the
    broken files added; answers (smoke MP3, formats folder)."""
    smoke, folder = sandbox.place_inputs(kit)
    for name, data in broken.items():
        with open(os.path.join(folder, FORMAT_PREFIX + name), "wb") as f:
            f.write(data)
    return smoke, folder


def snapshot(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def broken_files(checks, executable, kit):
    sandbox = Sandbox("scripted-format-broken-")
    try:
        smoke, folder = place_formats(sandbox, kit, BROKEN)
        before = snapshot(folder)
        report = os.path.join(sandbox.out, "format.json")
        _, bound = bound_for("format", len(os.listdir(folder)))
        result = run(executable, mode_options("format", report, smoke, folder), sandbox.environment(), bound)
        checks.check("broken files: the run ends by itself with 1", result.code == 1 and not result.timed_out, result)
        if checks.check("broken files: report written", os.path.isfile(report)):
            evidence = read_report(report)
            checks.check("broken files: report keys", set(evidence) == FORMAT_REPORT_KEYS,
                         sorted(set(evidence) ^ FORMAT_REPORT_KEYS))
            checks.check("broken files: not ok", evidence.get("ok") is False, evidence.get("ok"))
            check_format_entries(checks, evidence, folder, failing={FORMAT_PREFIX + n for n in BROKEN})
            image = report + ".png"
            checks.check("broken files: the window image", evidence.get("screenshot") == image
                         and png_size(image) is not None, evidence.get("screenshot"))
        checks.check("broken files: inputs unchanged", snapshot(folder) == before)
        checks.check("broken files: TMPDIR empty", not sandbox.leftovers(), sandbox.leftovers())
        print(f"broken files: {result.seconds:.1f} s wall")
    finally:
        sandbox.remove()


def unwritable_report(checks, executable, kit):
    """The report's path is a folder: the run goes through every file, then
    ends with 2 and leaves nothing of the report behind."""
    sandbox = Sandbox("scripted-format-unwritable-")
    try:
        smoke, folder = sandbox.place_inputs(kit)
        report = os.path.join(sandbox.out, "format.json")
        os.makedirs(report)
        _, bound = bound_for("format", len(os.listdir(folder)))
        result = run(executable, mode_options("format", report, smoke, folder), sandbox.environment(), bound)
        checks.check("unwritable report: exit 2", result.code == 2 and not result.timed_out, result)
        checks.check("unwritable report: the folder untouched", os.path.isdir(report) and not os.listdir(report),
                     os.listdir(report) if os.path.isdir(report) else "gone")
        partial = [n for n in os.listdir(sandbox.out) if n not in ("format.json", "chapters.m4a")
                   and not (n.endswith(".png") and png_size(os.path.join(sandbox.out, n)))]
        checks.check("unwritable report: nothing partial left", not partial, os.listdir(sandbox.out))
        checks.check("unwritable report: TMPDIR empty", not sandbox.leftovers(), sandbox.leftovers())
    finally:
        sandbox.remove()


def main():
    return run_cases(__doc__, [broken_files, unwritable_report])


if __name__ == "__main__":
    sys.exit(main())
