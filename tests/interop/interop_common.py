"""Helpers shared by the interoperability scripts.

Each script is run as `SCRIPT PATH/TO/HARNESS`; `main` sets HARNESS and WORK
(a temporary directory) before the script's body runs, counts the checks and
prints "N passed, N failed".
"""

import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HARNESS = None
WORK = None
RESULTS = {"passed": 0, "failed": 0}


def check(name, condition, detail=""):
    if condition:
        RESULTS["passed"] += 1
    else:
        RESULTS["failed"] += 1
        print(f"FAIL {name}" + (f": {detail}" if detail else ""))


def check_equal(name, actual, expected):
    check(name, actual == expected, f"got {actual!r}, expected {expected!r}")


def main(doc, prefix, body, require_passes=False):
    """Runs `body` with HARNESS and WORK set; answers the exit status (0 only
    when nothing failed and, with `require_passes`, something passed)."""
    global HARNESS, WORK
    if len(sys.argv) != 2:
        print(doc)
        return 2
    HARNESS = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix=prefix) as work:
        WORK = work
        body()
    print(f"{RESULTS['passed']} passed, {RESULTS['failed']} failed")
    ok = RESULTS["failed"] == 0 and (RESULTS["passed"] > 0 or not require_passes)
    return 0 if ok else 1


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def png_bytes(width=2, height=2, noise=0, pixel=b"\x00\x00\x00"):
    """A real PNG (RGB) so that every reader accepts it; `noise` random bytes
    in an extra chunk make it large."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + pixel * width for _ in range(height))
    extra = chunk(b"tEXt", b"noise\x00" + base64.b64encode(os.urandom(noise))) if noise else b""
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) + extra
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def flac_blocks(data):
    """The (type, body) of each metadata block of a FLAC file, and the bytes
    after the last block."""
    at, blocks = 4, []
    while True:
        header = data[at]
        length = int.from_bytes(data[at + 1:at + 4], "big")
        blocks.append((header & 0x7F, data[at + 4:at + 4 + length]))
        at += 4 + length
        if header & 0x80:
            return blocks, data[at:]


def flac_build(blocks, audio):
    """A FLAC file of these (type, body) blocks, the last one flagged, and the audio."""
    out = b"fLaC"
    for index, (kind, body) in enumerate(blocks):
        out += bytes([kind | (0x80 if index + 1 == len(blocks) else 0)]) + len(body).to_bytes(3, "big") + body
    return out + audio


def ffmpeg_make(name, options, duration=3, required=False):
    """Makes WORK/name from a 440 Hz sine; answers its path, or None when
    ffmpeg fails (an exception when the file is `required`)."""
    path = os.path.join(WORK, name)
    result = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                             f"sine=frequency=440:duration={duration}"] + options + [path], capture_output=True)
    made = result.returncode == 0 and os.path.exists(path)
    if required and not made:
        raise RuntimeError(f"ffmpeg could not make {name}: {result.stderr.decode(errors='replace').strip()}")
    return path if made else None


def audio_md5(path):
    result = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-map", "0:a",
                             "-f", "md5", "-"], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else f"error {result.stderr.strip()}"


def audio_md5s(paths):
    """audio_md5 of each path, from one ffmpeg run over them all; when that
    run fails (a file that does not decode), each path on its own."""
    if len(paths) < 2:
        return [audio_md5(path) for path in paths]
    with tempfile.TemporaryDirectory(prefix="md5-") as folder:
        command = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"]
        for path in paths:
            command += ["-i", path]
        outputs = [os.path.join(folder, f"{index}.md5") for index in range(len(paths))]
        for index, output in enumerate(outputs):
            command += ["-map", f"{index}:a", "-f", "md5", output]
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode == 0 and all(os.path.exists(output) for output in outputs):
            digests = []
            for output in outputs:
                with open(output) as f:
                    digests.append(f.read().strip())
            return digests
    return [audio_md5(path) for path in paths]


def edited_copy(name, source):
    """Copies `source` to WORK/edited-<its name> for editing; answers the
    copy's path, its bytes and the md5 of its decoded audio, which must
    decode."""
    path = os.path.join(WORK, "edited-" + os.path.basename(source))
    shutil.copyfile(source, path)
    md5 = audio_md5(path)
    check(f"{name}: source decodes", not md5.startswith("error"), md5)
    return path, read_bytes(path), md5


def decodes_cleanly(path):
    done = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-i", path, "-f", "null", "-"],
                          capture_output=True)
    return done.returncode == 0 and not done.stderr.strip()


def ffprobe_tags(path, lower=True):
    """The file's format tags (keys lower-cased unless `lower` is false);
    {"error": ...} when ffprobe refuses the file."""
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "json", path],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return {"error": result.stderr.strip()}
    tags = json.loads(result.stdout).get("format", {}).get("tags", {})
    return {key.lower(): value for key, value in tags.items()} if lower else tags


def harness(path, edits=None, folder=None):
    """Runs the media harness over the file; answers (exit status, reply
    object). `edits` is a JSON value or, to pass malformed text, a string;
    its file goes to `folder` (WORK by default)."""
    command = [HARNESS, path]
    if edits is not None:
        edits_path = os.path.join(folder or WORK, "edits.json")
        with open(edits_path, "w", encoding="utf-8") as out:
            out.write(edits if isinstance(edits, str) else json.dumps(edits, ensure_ascii=False))
        command.append(edits_path)
    result = subprocess.run(command, capture_output=True)
    try:
        reply = json.loads(result.stdout.decode("utf-8"))
    except ValueError:
        reply = {"ok": False, "error": f"unreadable reply {result.stdout[:200]!r} {result.stderr[:200]!r}"}
    return result.returncode, reply


def run_fernlock(mode, path, request):
    """(reply object, output bytes) of the fernlock harness in `mode` over the
    file; a None request is passed as "-"."""
    reply_path = os.path.join(WORK, "reply.json")
    bytes_path = os.path.join(WORK, "bytes.bin")
    request_arg = "-"
    if request is not None:
        request_arg = os.path.join(WORK, "request.json")
        with open(request_arg, "w", encoding="utf-8") as f:
            json.dump(request, f, ensure_ascii=False)
    subprocess.run([HARNESS, mode, path, request_arg, reply_path, bytes_path], check=True)
    return json.loads(read_bytes(reply_path).decode("utf-8")), read_bytes(bytes_path)
