"""What the drivers of the scripted runs share: the private, headless
environment of one run, the kit's inputs placed for it, the run itself in its
own process group with a bound, and the checks of what it leaves behind.

The kit (make_kit.py) lies in the build tree; SABLECREST_SCRIPTED_KIT names it.
"""

import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from xml.sax.saxutils import escape

KIT_ENV = "SABLECREST_SCRIPTED_KIT"

# The dispatch order of the report options; each mode's option is
# "--MODE-report".
MODES = ["analysis", "rename", "batch", "bundle", "chapter", "lyrics", "rich", "format", "smoke"]

# Seconds a mode may run by its own limit: its watchdog, or for the format
# run 30 s for each of its files and 30 s more; the analysis run bounds each
# wait by 15 s and has no overall limit of its own.
WATCHDOG = {"analysis": 120, "rename": 55, "batch": 45, "bundle": 180, "chapter": 60, "lyrics": 40, "rich": 120,
            "format": None, "smoke": 45}
FORMAT_FILE_LIMIT = 30
# Start-up, set-up and the finish on top of a watchdog, on two loaded cores.
MARGIN = 45

# The offscreen screen the window tests share: 800 x 800, windows without
# the frame the platform otherwise draws around them, so that the window's
# least size of 800 x 640 fits it.
OFFSCREEN_SCREEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "offscreen_screen.json")
# The offscreen platform's own screen, with no screen file: 800 x 800, every
# window in a 2-pixel frame; what a machine without a display gives the runs.
PLAIN_SCREEN = None

SCALE_VARIABLES = ["QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
                   "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI", "QT_SCALE_FACTOR_ROUNDING_POLICY"]


def mode_options(mode, report, smoke, formats):
    """The options of one mode: its report, and the smoke MP3 or the formats
    folder where it takes one."""
    args = [f"--{mode}-report", report]
    if mode == "format":
        args += ["--format-fixtures", formats]
    elif mode != "bundle":
        args += ["--smoke-fixture", smoke]
    return args


def kit_folder():
    folder = os.environ.get(KIT_ENV, "")
    if not os.path.isfile(os.path.join(folder, "kit.json")):
        raise SystemExit(f"no scripted kit at {folder!r}: build it with make_kit.py and name it in {KIT_ENV}")
    return folder


def kit_manifest(kit):
    with open(os.path.join(kit, "kit.json")) as f:
        return json.load(f)["files"]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def files_under(folder):
    """Relative path to SHA-256 of every file under folder."""
    out = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            out[os.path.relpath(path, folder)] = sha256(path)
    return out


class Sandbox:
    """One run's private folders: HOME with its XDG folders, TMPDIR, the
    inputs and the report folder, all under one temporary root."""

    def __init__(self, prefix):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.home = self.folder("home")
        self.tmp = self.folder("tmp")
        self.inputs = self.folder("inputs")
        self.out = self.folder("out")
        self.bin = self.folder("bin")
        for name in ("config", "data", "cache", "state"):
            self.folder("home", name)
        self.runtime = self.folder("home", "runtime")
        os.chmod(self.runtime, 0o700)

    def folder(self, *parts):
        path = os.path.join(self.root, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def environment(self, path=None, screen=OFFSCREEN_SCREEN):
        """The run's environment; `screen` is the offscreen platform's screen
        file, or PLAIN_SCREEN for the platform's own screen."""
        env = dict(os.environ)
        for name in SCALE_VARIABLES:
            env.pop(name, None)
        platform = "offscreen" if screen is PLAIN_SCREEN else "offscreen:configfile=" + screen
        env.update(QT_QPA_PLATFORM=platform, QT_QUICK_BACKEND="software",
                   SABLECREST_AUDIO_OUTPUT="null",
                   LC_ALL="C.UTF-8", HOME=self.home, TMPDIR=self.tmp,
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"), XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"), XDG_STATE_HOME=os.path.join(self.home, "state"),
                   XDG_RUNTIME_DIR=self.runtime)
        if path is not None:
            env["PATH"] = path
        return env

    def place_inputs(self, kit):
        """Copies the kit's inputs: the smoke MP3 with the formats folder
        beside its folder, and chapters.m4a into the report folder. Answers
        (smoke MP3, formats folder)."""
        shutil.copytree(os.path.join(kit, "smoke"), os.path.join(self.inputs, "smoke"))
        shutil.copytree(os.path.join(kit, "formats"), os.path.join(self.inputs, "formats"))
        shutil.copy2(os.path.join(kit, "chapters.m4a"), os.path.join(self.out, "chapters.m4a"))
        return os.path.join(self.inputs, "smoke", "smoke.mp3"), os.path.join(self.inputs, "formats")

    def changed_inputs(self, kit):
        """The placed inputs that differ from the kit, are missing or were added."""
        expected = {k: v["sha256"] for k, v in kit_manifest(kit).items()
                    if k.startswith(("smoke" + os.sep, "formats" + os.sep))}
        found = files_under(self.inputs)
        problems = [f"{k} changed" for k in expected if k in found and found[k] != expected[k]]
        problems += [f"{k} missing" for k in expected if k not in found]
        problems += [f"{k} added" for k in found if k not in expected]
        chapters = os.path.join(self.out, "chapters.m4a")
        if not os.path.exists(chapters) or sha256(chapters) != kit_manifest(kit)["chapters.m4a"]["sha256"]:
            problems.append("chapters.m4a changed")
        return problems

    def leftovers(self):
        """What the run left in its TMPDIR: every entry but the program's
        private folder there, and what that folder holds."""
        private = f".sablecrest-{os.geteuid()}"
        left = sorted(name for name in os.listdir(self.tmp) if name != private)
        if os.path.isdir(os.path.join(self.tmp, private)):
            left += sorted(os.path.join(private, name) for name in os.listdir(os.path.join(self.tmp, private)))
        return left

    def pin_monospace(self, env, family):
        """Makes the generic family "monospace" resolve to `family` in `env`
        (a font configuration of the run's own, FONTCONFIG_FILE, on top of
        the one `env` had). Answers the family "monospace" then resolves to,
        as fontconfig's fc-match tells, or None when it cannot be asked."""
        base = os.path.abspath(env.get("FONTCONFIG_FILE") or "/etc/fonts/fonts.conf")
        config = os.path.join(self.root, "fonts.conf")
        with open(config, "w") as f:
            f.write('<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n<fontconfig>\n'
                    f'  <include ignore_missing="no">{escape(base)}</include>\n'
                    '  <match target="pattern">\n'
                    '    <test qual="any" name="family"><string>monospace</string></test>\n'
                    f'    <edit name="family" mode="prepend" binding="strong"><string>{escape(family)}</string></edit>\n'
                    '  </match>\n</fontconfig>\n')
        env["FONTCONFIG_FILE"] = config
        try:
            found = subprocess.run(["fc-match", "-f", "%{family[0]}", "monospace"], env=env, capture_output=True,
                                   timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            return None
        return found.stdout.decode(errors="replace") if found.returncode == 0 else None


class Result:
    def __init__(self, code, stdout, stderr, seconds, timed_out):
        self.code = code
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds
        self.timed_out = timed_out

    def __repr__(self):
        tail = self.stderr.decode(errors="replace")[-2000:]
        return f"exit {self.code} after {self.seconds:.1f} s{' (ran out)' if self.timed_out else ''}; stderr: {tail}"


def run(executable, args, env, bound):
    """Runs the executable in its own process group and waits at most
    `bound` seconds for it to end; then the whole group is killed. Whatever
    the run left of the group is killed too."""
    began = time.monotonic()
    process = subprocess.Popen([executable, *args], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    timed_out = False
    try:
        stdout, stderr = process.communicate(timeout=bound)
    except subprocess.TimeoutExpired:
        timed_out = True
        kill_group(process.pid)
        stdout, stderr = process.communicate()
    seconds = time.monotonic() - began
    kill_group(process.pid)
    return Result(process.returncode, stdout, stderr, seconds, timed_out)


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def bound_for(mode, format_files=0):
    watchdog = WATCHDOG[mode]
    if watchdog is None and mode == "format":
        watchdog = FORMAT_FILE_LIMIT * (format_files + 1)
    return watchdog, watchdog + MARGIN


def png_size(path):
    """(width, height) from a PNG's IHDR, or None when the file is not a PNG."""
    with open(path, "rb") as f:
        head = f.read(24)
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def read_report(path):
    with open(path, "rb") as f:
        return json.loads(f.read())


def screenshots(report_path):
    """The images a run saved beside its report: the report's path followed
    by ".png" or by "." NAME ".png"."""
    folder, name = os.path.split(report_path)
    return sorted(os.path.join(folder, entry) for entry in os.listdir(folder)
                  if entry.startswith(name + ".") and entry.endswith(".png"))


FORMAT_REPORT_KEYS = {"appVersion", "renderPlatform", "dockIconApplied", "ok", "windowVisible", "screenshot",
                      "formats"}
FORMAT_ENTRY_KEYS = {"file", "format", "tagType", "decodedBuffers", "duration", "ok", "error"}
FORMAT_PREFIX = "Sablecrest Test - "
FORMAT_SUFFIXES = {"mp3", "flac", "m4a", "m4b", "mp4", "aac", "wav", "wave", "aif", "aiff", "aifc", "ogg", "oga",
                   "opus", "spx", "ape", "mpc", "mp+", "wv", "wma", "asf", "caf", "dsf", "dff", "mp2", "ac3", "eac3",
                   "ec3", "tta", "tak"}


def format_fixture_names(folder):
    """The files the format run takes from folder, in the order it visits
    them: by name, ignoring case."""
    names = [n for n in os.listdir(folder) if os.path.isfile(os.path.join(folder, n))
             and n.startswith(FORMAT_PREFIX) and "." in n and n.rsplit(".", 1)[1] in FORMAT_SUFFIXES]
    return sorted(names, key=str.casefold)


def check_format_entries(checks, evidence, folder, failing=()):
    """One entry per file the format run takes, in its order, each with its
    seven keys; the files named in `failing` failed with a reason, every
    other one passed: it decoded audio, knows its length and showed its
    title."""
    names = format_fixture_names(folder)
    entries = evidence.get("formats") if isinstance(evidence.get("formats"), list) else []
    checks.check("format has one entry per file, in name order", [e.get("file") for e in entries] == names,
                 [e.get("file") for e in entries])
    checks.check("format entries have exactly their keys", all(set(e) == FORMAT_ENTRY_KEYS for e in entries),
                 [sorted(set(e) ^ FORMAT_ENTRY_KEYS) for e in entries if set(e) != FORMAT_ENTRY_KEYS])
    wrong = []
    for entry in entries:
        if entry.get("file") in failing:
            if entry.get("ok") is not False or not entry.get("error"):
                wrong.append(entry)
        elif not (entry.get("ok") is True and entry.get("error") == "" and entry.get("decodedBuffers", 0) > 0
                  and entry.get("duration", 0) > 0):
            wrong.append(entry)
    checks.check("format entries pass, and fail only where a file is broken", not wrong, wrong)


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, name, condition, detail=""):
        print(("ok    " if condition else "FAIL  ") + name + ("" if condition else ": " + str(detail)))
        if not condition:
            self.failures.append(name)
        return condition

    def exit_code(self):
        print(f"{len(self.failures)} failed" + (": " + ", ".join(self.failures) if self.failures else ""))
        return 1 if self.failures else 0


def run_cases(doc, cases):
    """The main of a driver whose one argument is the executable: runs each
    case(checks, executable, kit) in turn; the exit status of the checks."""
    if len(sys.argv) != 2:
        print(doc)
        return 2
    executable = os.path.abspath(sys.argv[1])
    kit = kit_folder()
    checks = Checks()
    for case in cases:
        case(checks, executable, kit)
    return checks.exit_code()
