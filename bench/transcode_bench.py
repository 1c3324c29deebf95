#!/usr/bin/python3
"""Times `HeskSablecrest data encode|decode|stats` on large inputs.

Each command is compared with /usr/bin/python3's json.loads + json.dumps of
the same value in the same run (best of several runs each), and each input
also exists at half size so that the full/half ratio shows whether the cost
grows linearly.

Targets: doubling the input costs at most 2.3 times the time, and every
command stays within 3 times python's load+dump.

Usage: transcode_bench.py [EXECUTABLE] [--runs N] [--keep]
"""

import argparse
import json
import os
import random
import shutil
import string
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"
LIMIT = 67_108_864
LINEARITY_TARGET = 2.3
PYTHON_RATIO_TARGET = 3.0

# Loads and dumps the JSON file named by argv[1], writing compact JSON on stdout.
PYTHON_ROUND_TRIP = (
    "import json, sys\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    value = json.loads(f.read())\n"
    "sys.stdout.write(json.dumps(value, separators=(',', ':')))\n"
)


def flat_object(scale: float, rng: random.Random):
    """A single object with a million members (at full scale)."""
    count = int(1_000_000 * scale)
    alphabet = string.ascii_letters + string.digits + " -_."
    value = {}
    for i in range(count):
        kind = i % 8
        if kind == 0:
            member = rng.randrange(-10**12, 10**12)
        elif kind == 1:
            member = (i % 3) == 0
        else:
            member = "v" + "".join(rng.choice(alphabet) for _ in range(52)) + "z"
        value[f"member{i:07d}"] = member
    return value


def small_objects(scale: float, rng: random.Random):
    """An array of 500,000 small objects (at full scale)."""
    count = int(500_000 * scale)
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]
    return [
        {
            "id": i,
            "name": f"item-{i}",
            "score": round(rng.uniform(0, 1000), 3) + 0.0005,
            "active": i % 2 == 0,
            "group": f"g{i % 97}",
            "note": " ".join(rng.choice(words) for _ in range(5)),
        }
        for i in range(count)
    ]


def escaped_strings(scale: float, rng: random.Random):
    """Long strings full of characters that need escapes in JSON and GCF."""
    count = int(6_000 * scale)
    pieces = ["lorem", "ipsum", "dolor", "\n", "\t", '"', "\\", "é", "→", "\x01", "/", "ß", "😀", "a,b", "x|y"]
    values = []
    for _ in range(count):
        parts = []
        length = 0
        while length < 6_000:
            piece = rng.choice(pieces)
            parts.append(piece)
            parts.append(" ")
            length += len(piece) + 1
        values.append("".join(parts))
    return values


def many_floats(scale: float, rng: random.Random):
    """An array of a few million doubles across a wide range of magnitudes."""
    count = int(3_200_000 * scale)
    values = []
    for _ in range(count):
        x = rng.uniform(-1, 1) * 10 ** rng.randint(-9, 12)
        if x == int(x):  # an integral double reads back as an integer in GCF
            x += 0.5
        values.append(x)
    return values


def table_rows(scale: float, rng: random.Random):
    """An array of 500,000 objects sharing one key list (at full scale).

    In GCF a table: "kind" is the same in every row (a constant column) and
    "pos" holds objects of three scalars (an inline schema, one line per row).
    """
    count = int(500_000 * scale)
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]
    return [
        {
            "id": i,
            "kind": "track",
            "title": f"{rng.choice(words)} {i}",
            "score": round(rng.uniform(0, 1000), 3) + 0.0005,
            "active": i % 3 == 0,
            "pos": {
                "x": rng.randrange(-500, 500),
                "y": rng.randrange(-500, 500),
                "z": round(rng.uniform(-1, 1), 4) + 0.00005,
            },
        }
        for i in range(count)
    ]


def keyed_map(scale: float, rng: random.Random):
    """An object of 500,000 member objects (at full scale): a keyed map in GCF."""
    count = int(500_000 * scale)
    words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]
    return {
        f"user{i:07d}": {
            "name": f"{rng.choice(words)}-{rng.choice(words)}",
            "age": rng.randrange(18, 90),
            "city": rng.choice(words).title(),
            "score": round(rng.uniform(0, 100), 2) + 0.005,
            "member": i % 2 == 0,
            "note": " ".join(rng.choice(words) for _ in range(3)),
        }
        for i in range(count)
    }


DATASETS = [
    ("flat object", flat_object),
    ("small objects", small_objects),
    ("escaped strings", escaped_strings),
    ("floats", many_floats),
    ("table rows", table_rows),
    ("keyed map", keyed_map),
]

COMMANDS = ["encode", "decode", "stats"]


def best_time(argv, runs: int):
    """Best wall time of `runs` runs with output to /dev/null; None if any run fails."""
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.stderr.write(f"failed ({proc.returncode}): {' '.join(argv)}\n{proc.stderr.decode(errors='replace')}")
            return None
        best = elapsed if best is None else min(best, elapsed)
    return best


def prepare(folder: str, executable: str, name: str, maker, scale: float, seed: int):
    """Writes the JSON input and its GCF form; answers their paths."""
    value = maker(scale, random.Random(seed))
    text = json.dumps(value, separators=(",", ":")).encode()
    if len(text) > LIMIT:
        raise SystemExit(f"{name} at scale {scale}: {len(text)} bytes is over the input limit")
    stem = os.path.join(folder, f"{name.replace(' ', '-')}-{scale}")
    json_path = stem + ".json"
    with open(json_path, "wb") as handle:
        handle.write(text)
    gcf_path = stem + ".gcf"
    with open(gcf_path, "wb") as handle:
        proc = subprocess.run([executable, "data", "encode", json_path], stdout=handle, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.stderr.write(f"{name}: encode failed: {proc.stderr.decode(errors='replace')}")
        gcf_path = None
    return json_path, gcf_path, len(text)


def fmt(seconds):
    return "  failed" if seconds is None else f"{seconds:8.3f}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt_ratio(value):
    return "     -" if value is None else f"{value:6.2f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable", nargs="?", default="build/bin/HeskSablecrest")
    parser.add_argument("--runs", type=int, default=3, help="runs per measurement, best kept (default 3)")
    parser.add_argument("--keep", action="store_true", help="keep the generated inputs and print their folder")
    args = parser.parse_args()
    executable = os.path.abspath(args.executable)
    if not os.access(executable, os.X_OK):
        print(f"not an executable: {executable}", file=sys.stderr)
        return 2

    folder = tempfile.mkdtemp(prefix="transcode-bench-")
    rows = []
    misses = 0
    try:
        for index, (name, maker) in enumerate(DATASETS):
            paths = {}
            for scale in (1.0, 0.5):
                print(f"generating {name} at scale {scale} ...", file=sys.stderr, flush=True)
                paths[scale] = prepare(folder, executable, name, maker, scale, seed=1000 + index)
            python = {
                scale: best_time([PYTHON, "-c", PYTHON_ROUND_TRIP, paths[scale][0]], args.runs)
                for scale in paths
            }
            for command in COMMANDS:
                times = {}
                for scale, (json_path, gcf_path, _) in paths.items():
                    source = gcf_path if command == "decode" else json_path
                    times[scale] = None if source is None else best_time(
                        [executable, "data", command, source], args.runs)
                linear = ratio(times[1.0], times[0.5])
                versus_python = ratio(times[1.0], python[1.0])
                ok = (linear is not None and linear <= LINEARITY_TARGET
                      and versus_python is not None and versus_python <= PYTHON_RATIO_TARGET)
                misses += 0 if ok else 1
                rows.append((name, paths[1.0][2], command, times[1.0], times[0.5], linear,
                             python[1.0], versus_python, "ok" if ok else "MISS"))
    finally:
        if args.keep:
            print(f"inputs kept in {folder}", file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)

    print(f"{'input':<16} {'MiB':>6} {'command':<8} {'full s':>8} {'half s':>8} {'full/half':>9} "
          f"{'python s':>8} {'cmd/py':>6}  target")
    for name, size, command, full, half, linear, python_full, versus, verdict in rows:
        print(f"{name:<16} {size / 2**20:6.1f} {command:<8} {fmt(full)} {fmt(half)} {fmt_ratio(linear):>9} "
              f"{fmt(python_full)} {fmt_ratio(versus)}  {verdict}")
    print(f"targets: full/half <= {LINEARITY_TARGET}, cmd/py <= {PYTHON_RATIO_TARGET}; "
          f"{len(rows) - misses} met, {misses} missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
