#!/usr/bin/python3
"""Times `HeskSablecrest data encode|decode|stats` on ~60 MiB inputs against
/usr/bin/python3's json.loads + json.dumps and `jq -c .` of the same value.

Every measurement is a wall time of the whole process as a user starts it
(output to /dev/null), with its peak resident memory. Runs are interleaved:
for each repetition, each input size (full, then its half-size twin) and
each command, the command runs and then the python anchor, so that both
meet the same machine load; jq runs once per repetition and size. A ratio is
the median over the repetitions of command time / python time of each
adjacent pair; the doubling ratio is the median full time over the median
half time.

Goals (a miss prints "GOAL MISSED" and ends with exit code 1):
- `data stats` of every input: at most 1.0 x python;
- `data encode` of every input: at most 1.0 x python, and no slower than
  before the stats and encode work where it was faster then;
- every other command: at most its ratio before the stats and encode work
  (BASELINE below, measured the same way);
- doubling the input: at most 2.3 x the time.

The load average is printed before and after: the figures are only
comparable between runs on a similarly loaded machine.

With --before OLD, an earlier build is timed right after each full-size
command run as well, and new/old gives the median of those paired ratios.

Usage: transcode_bench.py [EXECUTABLE] [--runs N] [--only NAME ...] [--keep] [--before OLD]
"""

import argparse
import json
import os
import random
import shutil
import statistics
import string
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"
JQ = shutil.which("jq")
LIMIT = 67_108_864
LINEARITY_GOAL = 2.3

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

# Ceilings of command time / python time: stats and encode everywhere (encode
# also held to its ratio before, below, where that was lower).
GOALS = {(name, "stats"): 1.0 for name, _ in DATASETS}

# Ratios to python before the stats and encode work (median of 3 pairs at
# full size, load average about 31 on 8 CPUs): the other commands must not get
# slower.
BASELINE = {
    ("flat object", "encode"): 0.80, ("flat object", "decode"): 0.65,
    ("small objects", "decode"): 0.83,
    ("escaped strings", "encode"): 0.88, ("escaped strings", "decode"): 1.18,
    ("floats", "encode"): 0.64, ("floats", "decode"): 0.54,
    ("table rows", "encode"): 1.11, ("table rows", "decode"): 0.85,
    ("keyed map", "encode"): 1.23, ("keyed map", "decode"): 0.74,
}


def run(argv):
    """Wall seconds and peak resident KiB of one run; None when it fails.

    The child starts as a copy of this script's process, whose resident size
    counts toward the child's peak: the inputs are therefore generated in
    processes of their own (write_input), so that this one stays small.
    """
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    error = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.stderr.write(f"failed ({proc.returncode}): {' '.join(argv)}\n{error.decode(errors='replace')}")
        return None
    return elapsed, usage.ru_maxrss


def write_input(name: str, scale: float, seed: int, path: str):
    """Writes the compact JSON text of one generated input (run in a child process)."""
    maker = dict(DATASETS)[name]
    text = json.dumps(maker(scale, random.Random(seed)), separators=(",", ":")).encode()
    with open(path, "wb") as handle:
        handle.write(text)


def prepare(folder: str, executable: str, name: str, scale: float, seed: int):
    """Writes the JSON input and its GCF form; answers their paths and the JSON size."""
    stem = os.path.join(folder, f"{name.replace(' ', '-')}-{scale}")
    json_path = stem + ".json"
    subprocess.run([PYTHON, os.path.abspath(__file__), "--write-input", name, str(scale), str(seed), json_path],
                   check=True)
    size = os.path.getsize(json_path)
    if size > LIMIT:
        raise SystemExit(f"{name} at scale {scale}: {size} bytes is over the input limit")
    gcf_path = stem + ".gcf"
    with open(gcf_path, "wb") as handle:
        proc = subprocess.run([executable, "data", "encode", json_path], stdout=handle, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.stderr.write(f"{name}: encode failed: {proc.stderr.decode(errors='replace')}")
        gcf_path = None
    return json_path, gcf_path, size


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, width=7, digits=2):
    return f"{'-':>{width}}" if value is None else f"{value:{width}.{digits}f}"


def load_average():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f}, {five:.2f}, {fifteen:.2f} on {os.cpu_count()} CPUs"


def measure(name, paths, executable, before, runs):
    """Interleaved runs of every command and the anchors; answers one row per command."""
    samples = {(c, s): [] for c in COMMANDS + ["python", "jq"] for s in paths}
    pair_ratios = {(c, s): [] for c in COMMANDS for s in paths}
    before_ratios = {c: [] for c in COMMANDS}
    for repetition in range(runs):
        for scale, (json_path, gcf_path, _) in paths.items():
            for command in COMMANDS:
                source = gcf_path if command == "decode" else json_path
                if source is None:
                    continue
                mine = run([executable, "data", command, source])
                anchor = run([PYTHON, "-c", PYTHON_ROUND_TRIP, json_path])
                samples[(command, scale)].append(mine)
                samples[("python", scale)].append(anchor)
                if mine and anchor:
                    pair_ratios[(command, scale)].append(mine[0] / anchor[0])
                if before and scale == 1.0:
                    old = run([before, "data", command, source])
                    if mine and old:
                        before_ratios[command].append(mine[0] / old[0])
            if JQ:
                samples[("jq", scale)].append(run([JQ, "-c", ".", json_path]))
        print(f"  {name}: repetition {repetition + 1} of {runs} done ({load_average()})", file=sys.stderr, flush=True)

    def seconds(key):
        return median([s[0] for s in samples[key] if s])

    def memory(key):
        values = [s[1] for s in samples[key] if s]
        return max(values) / 1024 if values else None

    rows = []
    for command in COMMANDS:
        full, half = seconds((command, 1.0)), seconds((command, 0.5))
        rows.append({
            "input": name, "MiB": paths[1.0][2] / 2**20, "command": command,
            "s": full, "python s": seconds(("python", 1.0)), "jq s": seconds(("jq", 1.0)),
            "ratio": median(pair_ratios[(command, 1.0)]),
            "half ratio": median(pair_ratios[(command, 0.5)]),
            "doubling": full / half if full and half else None,
            "MiB peak": memory((command, 1.0)), "python MiB": memory(("python", 1.0)),
            "jq MiB": memory(("jq", 1.0)),
            "before": median(before_ratios[command]),
        })
    return rows


GOALS.update({(name, "encode"): min(1.0, BASELINE.get((name, "encode"), 1.0)) for name, _ in DATASETS})


def verdict(row):
    """The misses of one row, as texts."""
    misses = []
    key = (row["input"], row["command"])
    ceiling = GOALS.get(key, BASELINE.get(key))
    if row["ratio"] is None:
        misses.append("failed")
    elif ceiling is not None and row["ratio"] > ceiling:
        misses.append(f"ratio {row['ratio']:.2f} > {ceiling:.2f}")
    if row["doubling"] is None or row["doubling"] > LINEARITY_GOAL:
        misses.append(f"doubling {fmt(row['doubling'], 0)} > {LINEARITY_GOAL}")
    return misses


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("executable", nargs="?", default="build/bin/HeskSablecrest")
    parser.add_argument("--runs", type=int, default=5, help="interleaved repetitions, median kept (default 5, at least 3)")
    parser.add_argument("--only", nargs="*", default=None, help="input names to run (default: all)")
    parser.add_argument("--keep", action="store_true", help="keep the generated inputs and print their folder")
    parser.add_argument("--before", help="an earlier build's executable, timed in the same pairs (column new/old)")
    parser.add_argument("--write-input", nargs=4, metavar=("NAME", "SCALE", "SEED", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.write_input:
        name, scale, seed, path = args.write_input
        write_input(name, float(scale), int(seed), path)
        return 0
    executable = os.path.abspath(args.executable)
    before = os.path.abspath(args.before) if args.before else None
    for program in [executable] + ([before] if before else []):
        if not os.access(program, os.X_OK):
            print(f"not an executable: {program}", file=sys.stderr)
            return 2
    if args.runs < 3:
        print("--runs must be at least 3", file=sys.stderr)
        return 2
    if JQ is None:
        print("jq is not installed: the jq anchor is left out", file=sys.stderr)

    print(f"before: {load_average()}")
    folder = tempfile.mkdtemp(prefix="transcode-bench-")
    rows = []
    try:
        for index, (name, _) in enumerate(DATASETS):
            if args.only and name not in args.only:
                continue
            paths = {}
            for scale in (1.0, 0.5):
                print(f"generating {name} at scale {scale} ...", file=sys.stderr, flush=True)
                paths[scale] = prepare(folder, executable, name, scale, seed=1000 + index)
            rows.extend(measure(name, paths, executable, before, args.runs))
    finally:
        if args.keep:
            print(f"inputs kept in {folder}", file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    print(f"after: {load_average()}")

    header = (f"{'input':<16} {'MiB':>5} {'command':<7} {'cmd s':>7} {'py s':>7} {'jq s':>7} {'cmd/py':>6} "
              f"{'half':>6} {'x2':>5} {'cmd MiB':>7} {'py MiB':>7} {'jq MiB':>7}"
              f"{' new/old' if before else ''}  goal")
    print(header)
    missed = []
    for row in rows:
        misses = verdict(row)
        key = (row["input"], row["command"])
        ceiling = GOALS.get(key, BASELINE.get(key))
        goal = f"<= {ceiling:.2f}" if ceiling is not None else "-"
        print(f"{row['input']:<16} {row['MiB']:5.1f} {row['command']:<7} {fmt(row['s'], 7, 3)} "
              f"{fmt(row['python s'], 7, 3)} {fmt(row['jq s'], 7, 3)} {fmt(row['ratio'], 6)} "
              f"{fmt(row['half ratio'], 6)} {fmt(row['doubling'], 5)} {fmt(row['MiB peak'], 7, 0)} "
              f"{fmt(row['python MiB'], 7, 0)} {fmt(row['jq MiB'], 7, 0)}"
              f"{' ' + fmt(row['before'], 7) if before else ''}  {goal} {'ok' if not misses else 'MISS'}")
        if misses:
            missed.append(f"{row['input']} {row['command']}: {', '.join(misses)}")
    print(f"cmd/py and half: median of {args.runs} paired ratios at full and half size; x2: full/half time; "
          f"goals: stats and encode <= 1.0, others (and encode) <= their ratio before, x2 <= {LINEARITY_GOAL}")
    for line in missed:
        print(f"GOAL MISSED: {line}")
    if missed:
        return 1
    print("all goals met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
