#!/usr/bin/python3
"""Command-line behaviour of `HeskSablecrest data ...` and `capabilities`.

Usage: data_command_test.py PATH_TO_EXECUTABLE

Every case runs the real executable and compares its exit code, standard
output and standard error byte for byte.
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Callable, Optional

LIMIT = 67_108_864
# Outer bound on one run: a run that blocks (on a FIFO, say) fails the case.
ANSWER_TIMEOUT = 120

CAPABILITIES_JSON = (
    b'{"commands":["capabilities","data encode","data decode","data stats"],'
    b'"dataCommandsReadOnly":true,'
    b'"fileMutationPolicy":"Media changes require the existing reviewed, verified publication flow",'
    b'"formats":["json","gcf","auto"],"maximumBytes":67108864,"schemaVersion":1,'
    b'"tool":"HeskSablecrest","version":"1.49.5"}\n'
)
CAPABILITIES_GCF = (
    b"GCF profile=generic\n"
    b"commands[4]: capabilities,data encode,data decode,data stats\n"
    b"dataCommandsReadOnly=true\n"
    b'fileMutationPolicy="Media changes require the existing reviewed, verified publication flow"\n'
    b"formats[3]: json,gcf,auto\n"
    b"maximumBytes=67108864\n"
    b"schemaVersion=1\n"
    b"tool=HeskSablecrest\n"
    b"version=1.49.5\n"
)
A1_JSON = b'{"a":1}'
A1_GCF = b"GCF profile=generic\na=1\n"
STATS_A1_JSON = b'{"gcfBytes":24,"jsonBytes":7,"schemaVersion":1,"selected":"json"}\n'
STATS_A1_GCF = b"GCF profile=generic\ngcfBytes=24\njsonBytes=7\nschemaVersion=1\nselected=json\n"
BIG_INT = b'{"n":9223372036854775808}'
INT64_EDGES = b'{"low":-9223372036854775808,"high":9223372036854775807}'
INT64_EDGES_GCF = b"GCF profile=generic\nlow=-9223372036854775808\nhigh=9223372036854775807\n"
UINT64_MAX = b'{"n":18446744073709551615}'
EXPONENT = b'{"a":1.5e300,"b":123456789012345678901234567890.0}'
EXPONENT_GCF = b"GCF profile=generic\na=1.5e+300\nb=1.2345678901234568e+29\n"
# Integers that fit neither 64-bit kind: never read as the nearest double.
BEYOND_64_BITS = [
    ("30 digits", b'{"a":123456789012345678901234567890}'),
    ("below int64", b'{"a":-9223372036854775809}'),
    ("above uint64", b'{"a":18446744073709551616}'),
    ("30 digits negative", b'{"a":-123456789012345678901234567890}'),
    ("nested", b'{"a":[1,{"b":[2.5,123456789012345678901234567890]}]}'),
]


def error(message: str) -> bytes:
    return b'{"message":"' + message.encode() + b'","schemaVersion":1,"status":"error"}\n'


FORMAT_ERROR = error("--format requires json, gcf or auto")
USAGE_ERROR = error("Usage: data encode|decode|stats FILE|- [--format json|gcf|auto]")
CAPABILITIES_ERROR = error("capabilities accepts only --format")
READ_ERROR = error("Cannot read structured input")
INVALID_ERROR = error("Invalid or oversized JSON/generic GCF input")
ROUND_TRIP_ERROR = error("Input cannot round-trip as GCF")
WRITE_ERROR = error("Cannot write stdout")


@dataclass
class Case:
    name: str
    args: list
    code: int
    out: Optional[bytes]  # None: standard output is not captured by this case
    err: bytes
    stdin: Optional[bytes] = None
    # Special plumbing: returns (stdin, stdout) for subprocess and a cleanup.
    plumbing: Optional[Callable] = field(default=None, repr=False)


def reset_socket_with_data(payload: bytes):
    """A connected TCP socket that delivers `payload` and then a connection
    reset: reading it yields data first and an error after, never a clean end."""
    listener = socket.create_server(("127.0.0.1", 0))
    client = socket.create_connection(listener.getsockname())
    server, _ = listener.accept()
    listener.close()
    server.sendall(payload)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    server.close()  # linger 0: RST instead of FIN
    return client


def stdin_reset_socket(payload: bytes):
    def plumb():
        client = reset_socket_with_data(payload)
        return client.fileno(), subprocess.PIPE, client.close
    return plumb


def stdout_closed_pipe():
    reader, writer = os.pipe()
    os.close(reader)
    return subprocess.DEVNULL, writer, lambda: os.close(writer)


def stdout_full_device():
    full = os.open("/dev/full", os.O_WRONLY)
    return subprocess.DEVNULL, full, lambda: os.close(full)


def build_cases(folder: str) -> list:
    def put(name: str, content: bytes) -> str:
        path = os.path.join(folder, name)
        with open(path, "wb") as handle:
            handle.write(content)
        return path

    a1 = put("a1.json", A1_JSON)
    a1_spaced = put("a1-spaced.json", b' { "a" : 1 }\n')
    a1_gcf = put("a1.gcf", A1_GCF)
    empty = put("empty.json", b"")
    big_int = put("bigint.json", BIG_INT)
    int64_edges = put("int64-edges.json", INT64_EDGES)
    uint64_max = put("uint64-max.json", UINT64_MAX)
    exponent = put("exponent.json", EXPONENT)
    beyond_64_bits = [(name, put(f"beyond-64-bits-{i}.json", content))
                      for i, (name, content) in enumerate(BEYOND_64_BITS)]
    delta = put("delta.gcf", b"GCF profile=generic delta=1\na=1\n")
    no_profile = put("noprofile.gcf", b"GCF version=2\na=1\n")
    not_utf8 = put("latin1.json", b'"caf\xe9"')
    # Both sizes hold "1" and spaces: every prefix is valid JSON, so an input
    # cut at the limit instead of being refused would print 1.
    at_limit = put("at-limit.json", b"1" + b" " * (LIMIT - 1))
    over_limit = put("over-limit.json", b"1" + b" " * LIMIT)
    directory = os.path.join(folder, "a-directory")
    os.mkdir(directory)
    missing = os.path.join(folder, "missing.json")
    # Paths that are no regular file: none may be opened for reading (a FIFO
    # without a writer would block the open for ever).
    fifo = os.path.join(folder, "a-fifo")
    os.mkfifo(fifo)
    fifo_link = os.path.join(folder, "fifo-link.json")
    os.symlink(fifo, fifo_link)
    unix_socket = os.path.join(folder, "a-socket")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as bound:
        bound.bind(unix_socket)
    not_regular = [("fifo", fifo), ("link to fifo", fifo_link), ("socket", unix_socket),
                   ("null device", "/dev/null"), ("zero device", "/dev/zero"), ("directory", directory)]
    # A NUL byte ends nothing: the whole input is the document.
    nul_inputs = [
        ("nul at start", b'\0{"a":1}'),
        ("nul in the middle", b'{"a":\0 1}'),
        ("nul at end", b'{"a":1}\0'),
        ("nul then garbage", b'{"a":1}\0garbage]]]'),
        ("nul after white space", b'{"a":1} \0'),
        ("nul inside a string", b'{"a":"x\0y"}'),
        ("gcf then nul", A1_GCF + b"\0"),
    ]
    nul_files = [(name, put(f"nul-{i}.json", content)) for i, (name, content) in enumerate(nul_inputs)]

    return [
        # capabilities
        Case("capabilities", ["capabilities"], 0, CAPABILITIES_JSON, b""),
        Case("capabilities json", ["capabilities", "--format", "json"], 0, CAPABILITIES_JSON, b""),
        Case("capabilities gcf", ["capabilities", "--format", "gcf"], 0, CAPABILITIES_GCF, b""),
        Case("capabilities auto picks shorter gcf", ["capabilities", "--format", "auto"], 0,
             CAPABILITIES_GCF, b""),
        Case("capabilities bad format first", ["capabilities", "--format", "xml"], 2, b"", FORMAT_ERROR),
        Case("capabilities format last", ["capabilities", "--format"], 2, b"", FORMAT_ERROR),
        Case("capabilities extra argument", ["capabilities", "now"], 2, b"", CAPABILITIES_ERROR),
        Case("capabilities second format stays", ["capabilities", "--format", "gcf", "--format", "gcf"], 2,
             b"", CAPABILITIES_ERROR),
        # usage
        Case("data alone", ["data"], 2, b"", USAGE_ERROR),
        Case("encode without file", ["data", "encode"], 2, b"", USAGE_ERROR),
        Case("encode two files", ["data", "encode", a1, a1], 2, b"", USAGE_ERROR),
        Case("unknown action", ["data", "frobnicate", a1], 2, b"", USAGE_ERROR),
        Case("option before action", ["data", "--format", "gcf", "encode", a1], 2, b"", USAGE_ERROR),
        Case("second format counts as file", ["data", "encode", a1, "--format", "gcf", "--format", "json"],
             2, b"", USAGE_ERROR),
        Case("format without value", ["data", "encode", a1, "--format"], 2, b"", FORMAT_ERROR),
        Case("format is case-sensitive", ["data", "encode", a1, "--format", "GCF"], 2, b"", FORMAT_ERROR),
        Case("format checked before usage", ["data", "frobnicate", "--format", "xml"], 2, b"", FORMAT_ERROR),
        Case("format checked before reading", ["data", "encode", missing, "--format", "xml"], 2, b"",
             FORMAT_ERROR),
        # conversions
        Case("encode prints gcf without extra line feed", ["data", "encode", a1], 0, A1_GCF, b""),
        Case("encode option before file", ["data", "encode", "--format", "gcf", a1], 0, A1_GCF, b""),
        Case("encode option after file", ["data", "encode", a1, "--format", "gcf"], 0, A1_GCF, b""),
        Case("encode as json is compact", ["data", "encode", a1_spaced, "--format", "json"], 0,
             A1_JSON + b"\n", b""),
        Case("encode auto keeps shorter json", ["data", "encode", a1, "--format", "auto"], 0,
             A1_JSON + b"\n", b""),
        Case("decode gcf", ["data", "decode", a1_gcf], 0, A1_JSON + b"\n", b""),
        Case("decode json", ["data", "decode", a1_spaced], 0, A1_JSON + b"\n", b""),
        Case("decode as gcf", ["data", "decode", a1_gcf, "--format", "gcf"], 0, A1_GCF, b""),
        Case("stats", ["data", "stats", a1], 0, STATS_A1_JSON, b""),
        Case("stats of gcf input", ["data", "stats", a1_gcf], 0, STATS_A1_JSON, b""),
        Case("stats as gcf", ["data", "stats", a1, "--format", "gcf"], 0, STATS_A1_GCF, b""),
        Case("stats auto keeps shorter json", ["data", "stats", a1, "--format", "auto"], 0,
             STATS_A1_JSON, b""),
        Case("stats from stdin", ["data", "stats", "-"], 0, STATS_A1_JSON, b"", stdin=A1_JSON),
        Case("encode from stdin", ["data", "encode", "-"], 0, A1_GCF, b"", stdin=A1_JSON),
        # input failures
        Case("missing file", ["data", "encode", missing], 1, b"", READ_ERROR),
        Case("directory as input", ["data", "decode", directory], 1, b"", READ_ERROR),
        Case("stdin reset after data", ["data", "decode", "-"], 1, b"", READ_ERROR,
             plumbing=stdin_reset_socket(A1_JSON)),
        Case("empty file", ["data", "encode", empty], 1, b"", INVALID_ERROR),
        Case("empty stdin", ["data", "decode", "-"], 1, b"", INVALID_ERROR, stdin=b""),
        Case("not utf-8", ["data", "decode", not_utf8], 1, b"", INVALID_ERROR),
        Case("input at the limit", ["data", "decode", at_limit], 0, b"1\n", b""),
        Case("input over the limit", ["data", "decode", over_limit], 1, b"", INVALID_ERROR),
        Case("stdin at the limit", ["data", "decode", "-"], 0, b"1\n", b"", stdin=b"1" + b" " * (LIMIT - 1)),
        Case("stdin over the limit", ["data", "decode", "-"], 1, b"", INVALID_ERROR,
             stdin=b"1" + b" " * (LIMIT + 4096)),
        Case("gcf header with delta", ["data", "decode", delta], 1, b"", INVALID_ERROR),
        Case("gcf header without profile", ["data", "decode", no_profile], 1, b"", INVALID_ERROR),
        # integers GCF cannot carry
        Case("big integer encode", ["data", "encode", big_int], 1, b"", INVALID_ERROR),
        Case("big integer decode", ["data", "decode", big_int], 0, BIG_INT + b"\n", b""),
        Case("big integer auto falls back to json", ["data", "encode", big_int, "--format", "auto"], 0,
             BIG_INT + b"\n", b""),
        Case("big integer stats", ["data", "stats", big_int], 1, b"", ROUND_TRIP_ERROR),
        Case("uint64 max encode", ["data", "encode", uint64_max], 1, b"", INVALID_ERROR),
        Case("uint64 max decode", ["data", "decode", uint64_max], 0, UINT64_MAX + b"\n", b""),
        Case("int64 edges encode", ["data", "encode", int64_edges], 0, INT64_EDGES_GCF, b""),
        Case("int64 edges decode of their gcf", ["data", "decode", "-"], 0, INT64_EDGES + b"\n", b"",
             stdin=INT64_EDGES_GCF),
        Case("exponent stays a double", ["data", "encode", exponent], 0, EXPONENT_GCF, b""),
        # stats: which failure each format gives
        Case("big integer stats auto", ["data", "stats", big_int, "--format", "auto"], 1, b"", ROUND_TRIP_ERROR),
        Case("big integer stats as gcf", ["data", "stats", big_int, "--format", "gcf"], 1, b"", INVALID_ERROR),
        Case("invalid stats", ["data", "stats", not_utf8], 1, b"", INVALID_ERROR),
        Case("invalid stats auto", ["data", "stats", empty, "--format", "auto"], 1, b"", INVALID_ERROR),
        Case("invalid stats as gcf", ["data", "stats", delta, "--format", "gcf"], 1, b"", INVALID_ERROR),
        Case("stats auto of input over the limit", ["data", "stats", over_limit, "--format", "auto"], 1, b"",
             INVALID_ERROR),
        # output failures: reported, never a death by SIGPIPE
        Case("capabilities to closed pipe", ["capabilities"], 1, None, WRITE_ERROR,
             plumbing=stdout_closed_pipe),
        Case("encode to closed pipe", ["data", "encode", a1], 1, None, WRITE_ERROR,
             plumbing=stdout_closed_pipe),
        Case("stats to full device", ["data", "stats", a1], 1, None, WRITE_ERROR,
             plumbing=stdout_full_device),
    ] + [
        Case(f"{action} of {kind}", ["data", action, path], 1, b"", READ_ERROR)
        for action in ("encode", "decode", "stats") for kind, path in not_regular
    ] + [
        Case(f"{action} {name}", ["data", action, path], 1, b"", INVALID_ERROR)
        for action in ("encode", "decode", "stats") for name, path in nul_files
    ] + [
        Case(f"stats {name} from stdin", ["data", "stats", "-"], 1, b"", INVALID_ERROR, stdin=content)
        for name, content in nul_inputs
    ] + [
        Case(f"{' '.join(command)} integer {name}", ["data", command[0], path] + command[1:], 1, b"",
             INVALID_ERROR)
        for name, path in beyond_64_bits
        for command in (["encode"], ["encode", "--format", "json"], ["encode", "--format", "auto"], ["decode"],
                        ["stats"])
    ]


def run_case(executable: str, case: Case, env: dict) -> Optional[str]:
    """Runs one case; answers a description of the mismatch, or None."""
    cleanup = None
    if case.plumbing is not None:
        stdin, stdout, cleanup = case.plumbing()
    else:
        stdin = subprocess.DEVNULL if case.stdin is None else subprocess.PIPE
        stdout = subprocess.PIPE
    try:
        proc = subprocess.Popen([executable] + case.args, stdin=stdin, stdout=stdout,
                                stderr=subprocess.PIPE, env=env)
        try:
            out, err = proc.communicate(input=case.stdin, timeout=ANSWER_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            return f"no answer within {ANSWER_TIMEOUT} s"
    finally:
        if cleanup is not None:
            cleanup()
    problems = []
    if proc.returncode != case.code:
        problems.append(f"exit code {proc.returncode}, expected {case.code}")
    if case.out is not None and out != case.out:
        problems.append(f"stdout {shorten(out)}, expected {shorten(case.out)}")
    if err != case.err:
        problems.append(f"stderr {shorten(err)}, expected {shorten(case.err)}")
    return "; ".join(problems) or None


def shorten(data: bytes) -> str:
    return repr(data if len(data) <= 400 else data[:400] + b"...")


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: data_command_test.py EXECUTABLE", file=sys.stderr)
        return 2
    executable = os.path.abspath(sys.argv[1])
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="data-command-") as folder:
        env = dict(os.environ)
        env.update(HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, "config"),
                   XDG_DATA_HOME=os.path.join(folder, "data"), XDG_CACHE_HOME=os.path.join(folder, "cache"))
        for case in build_cases(folder):
            problem = run_case(executable, case, env)
            if problem is None:
                passed += 1
                print(f"ok    {case.name}")
            else:
                failed += 1
                print(f"FAIL  {case.name}: {problem}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
