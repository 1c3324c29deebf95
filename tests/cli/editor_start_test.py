#!/usr/bin/python3
"""Start-up of the editor from the command line: option handling, the
identity migration option and the modes that end the run before a window.

Usage: editor_start_test.py PATH_TO_EXECUTABLE
"""

import configparser
import os
import select
import subprocess
import sys
import tempfile
import time

TIMEOUT = 60


def run(executable, args, home, display=True, runtime=True):
    """Runs the editor headless, or with display=False as on a bare console: no
    platform chosen and no X11 or Wayland display to connect to; with
    runtime=False no runtime folder is named (XDG_RUNTIME_DIR unset)."""
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
               QT_QPA_PLATFORM="offscreen", QT_QUICK_BACKEND="software", SABLECREST_AUDIO_OUTPUT="null")
    if not display:
        for name in ("QT_QPA_PLATFORM", "QT_QUICK_BACKEND", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
    if not runtime:
        env.pop("XDG_RUNTIME_DIR", None)
    os.makedirs(os.path.join(home, "runtime"), mode=0o700, exist_ok=True)
    return subprocess.run([executable] + args, env=env, capture_output=True, timeout=TIMEOUT)


def trace_events(executable, args, home, cwd):
    """Starts the editor headless with its start-up trace on and returns the
    trace events in the order they came, once the titled frame is on screen
    (or the program ended, or the bound passed)."""
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
               QT_QPA_PLATFORM="offscreen", QT_QUICK_BACKEND="software", SABLECREST_AUDIO_OUTPUT="null",
               SABLECREST_STARTUP_TRACE="1")
    os.makedirs(os.path.join(home, "runtime"), mode=0o700, exist_ok=True)
    process = subprocess.Popen([executable] + args, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    events = []
    pending = b""
    deadline = time.monotonic() + 120
    try:
        while "title-shown" not in events:
            ready, _, _ = select.select([process.stderr], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(process.stderr.fileno(), 65536) if ready else b""
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            events += [line.split()[1].decode() for line in lines if line.startswith(b"sablecrest-startup ")]
    finally:
        process.kill()
        process.wait()
    return events


def settings_file(home):
    return os.path.join(home, "config", "Calderwick", "Hesk Sablecrest.conf")


def receipt(home):
    path = settings_file(home)
    if not os.path.exists(path):
        return None
    parser = configparser.ConfigParser()
    parser.read(path)
    return parser.get("migration", "calderwickIdentityV2", fallback=None)


def main():
    executable = os.path.abspath(sys.argv[1])
    failures = []

    def check(name, condition, detail=""):
        print(("ok    " if condition else "FAIL  ") + name + ("" if condition else ": " + detail))
        if not condition:
            failures.append(name)

    with tempfile.TemporaryDirectory(prefix="editor-start-") as root:
        def home(name):
            path = os.path.join(root, name)
            os.makedirs(path, exist_ok=True)
            return path

        # Only the exact word is the structured-data command; another case is the editor's.
        result = run(executable, ["Data", "--version"], home("case"))
        check("other case is the editor", result.returncode == 0 and result.stdout == b"Hesk Sablecrest 1.49.5\n",
              repr(result))

        # Help and version print and end the run without a display, as on a bare console.
        version = b"Hesk Sablecrest 1.49.5\n"
        # Compared with white space collapsed: the parser's columns depend on the longest option.
        help_lines = [b"Usage: ", b"[options] [files...]", b"-h, --help", b"-v, --version",
                      b"--migrate-calderwick-identity Migrate legacy settings and data, then exit without opening media.",
                      b"--smoke-report <path> Write isolated UI smoke evidence.", b"--format-fixtures <folder>",
                      b"--format-report <path>", b"Arguments: files Optional audio files to open.",
                      b" capabilities [--format json|gcf|auto] Print ",
                      b" data encode|decode|stats FILE|- [--format json|gcf|auto] Convert ",
                      b" --session-vault-window [--vault-ui-report <path>] Open the Encrypted Sessions window",
                      b" --session-vault <request-file> Perform the one vault action"]
        for args, expected in [(["--version"], [version]), (["-v"], [version]), (["song.mp3", "--version"], [version]),
                               (["--help"], help_lines), (["-h", "song.mp3"], help_lines),
                               (["--help-all"], help_lines + [b"--platform <platformName[:options]>"])]:
            result = run(executable, args, home("console"), display=False)
            name = "no display: " + " ".join(args)
            check(name + " ends with 0", result.returncode == 0, repr(result))
            if expected == [version]:
                check(name + " prints the version", result.stdout == version, repr(result.stdout))
            else:
                text = b" ".join(result.stdout.split())
                missing = [line for line in expected if line not in text]
                check(name + " prints the help", not missing, repr(missing) + " in " + repr(result.stdout))

        # Where no runtime folder is named (a console, cron), help, the version and
        # the commands still print their own output and nothing else.
        for args in (["--help"], ["--version"], ["capabilities"]):
            result = run(executable, args, home("no-runtime"), display=False, runtime=False)
            check("no runtime folder: " + " ".join(args) + " prints only its own output",
                  result.returncode == 0 and result.stdout != b"" and result.stderr == b"", repr(result))

        # The vault switches count only as the first argument; elsewhere they are unknown options.
        for switch in ("--session-vault", "--session-vault-window"):
            result = run(executable, ["song.mp3", switch], home("vault"))
            check(switch + " not first is refused",
                  result.returncode != 0 and b"Unknown option '" + switch[2:].encode() + b"'" in result.stderr,
                  repr(result))

        result = run(executable, ["--no-such-option"], home("unknown"))
        check("unknown option is refused", result.returncode != 0 and b"no-such-option" in result.stderr,
              repr(result))

        result = run(executable, ["--smoke-report"], home("missing"))
        check("missing option value is refused", result.returncode != 0 and b"smoke-report" in result.stderr,
              repr(result))

        # The migration option migrates, records its receipt, logs and ends.
        migrating = home("migrate")
        result = run(executable, ["--migrate-calderwick-identity"], migrating)
        check("migration option ends with 0", result.returncode == 0, repr(result))
        check("migration option logs completion", b"Calderwick identity migration complete." in result.stderr,
              repr(result.stderr))
        check("migration receipt recorded", receipt(migrating) == "true", str(receipt(migrating)))

        # An isolated run migrates nothing but still reports completion.
        isolated = home("isolated")
        result = run(executable, ["--migrate-calderwick-identity", "--smoke-report", os.path.join(isolated, "r")],
                     isolated)
        check("isolated migration ends with 0", result.returncode == 0, repr(result))
        check("isolated migration logs completion", b"Calderwick identity migration complete." in result.stderr,
              repr(result.stderr))
        check("isolated run writes no receipt", receipt(isolated) is None, str(receipt(isolated)))

        # A failed migration ends with 2 and its message: legacy settings that cannot be read
        # (a folder where the settings file should be).
        broken = home("broken")
        os.makedirs(os.path.join(broken, "config", "Olverin", "Hesk Sablecrest.conf"))
        result = run(executable, ["--migrate-calderwick-identity"], broken)
        check("unreadable legacy settings end with 2",
              result.returncode == 2 and b"Cannot read legacy settings." in result.stderr, repr(result))

        # Files named on the command line open in the window: an audio file
        # named relative to the start folder, and a recording bundle folder.
        media = home("media")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                        "-c:a", "libmp3lame", "-metadata", "title=Start Tone", os.path.join(media, "Tone.mp3")],
                       check=True)
        os.makedirs(os.path.join(media, "Take.hesk", "capture"))
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=48000",
                        "-ac", "1", "-c:a", "pcm_s16le", os.path.join(media, "Take.hesk", "capture", "take.wav")],
                       check=True)
        with open(os.path.join(media, "Take.hesk", "manifest.json"), "w") as manifest:
            manifest.write('{"schema": "ca.calderwick.hesk.recording-bundle", "schemaVersion": 1, "status": "saved", '
                           '"capture": {"path": "capture/take.wav", "channelCount": 1}, '
                           '"tracks": [{"id": "lane0", "name": "Lane 0", "captured": true, "ordinal": 0}]}')
        for name, args in (("audio file", ["Tone.mp3"]), ("bundle", [os.path.join(media, "Take.hesk") + "/"])):
            events = trace_events(executable, args, home("open-" + name.replace(" ", "-")), media)
            check("command line " + name + " is shown in the titled window",
                  events[:2] == ["window-shown", "title-shown"], repr(events))

    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
