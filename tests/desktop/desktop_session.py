"""A desktop for the tests that run the editor as a user runs it: Xvfb, a
session bus and the openbox window manager, with a home of the test's own,
and the polling wait those tests share."""

import os
import shutil
import signal
import subprocess
import sys
import time

# The usual bound of a wait; each wait ends as soon as its event is seen.
EVENT_BOUND = 60
POLL = 0.1


def missing_tool(tools):
    """The reason a test needing the programs `tools` cannot run here, or None."""
    for tool in tools:
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    return None


def wait_for(what, condition, bound=EVENT_BOUND):
    """Polls `condition` until it gives a true value, which it returns;
    raises after `bound` seconds."""
    start = time.monotonic()
    while True:
        value = condition()
        if value:
            print(f"seen after {time.monotonic() - start:.1f} s: {what}")
            return value
        if time.monotonic() - start > bound:
            raise AssertionError(f"not seen within {bound} s: {what}")
        time.sleep(POLL)


class Desktop:
    """Xvfb, a session bus and openbox, stopped in reverse order."""

    def __init__(self, home, screen="1600x1000"):
        """`screen`: the display's size in pixels, WIDTHxHEIGHT."""
        self.screen = screen
        self.processes = []
        self.env = {name: value for name, value in os.environ.items()
                    if not name.startswith(("QT_", "DBUS_", "GTK_", "XDG_", "WAYLAND_"))
                    and name not in ("DISPLAY", "NO_AT_BRIDGE", "HOME")}
        self.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                        XDG_RUNTIME_DIR=os.path.join(home, "runtime"))
        for name in ("config", "data", "cache"):
            os.makedirs(os.path.join(home, name), exist_ok=True)
        os.makedirs(os.path.join(home, "runtime"), mode=0o700, exist_ok=True)

    def start(self):
        # Xvfb picks a free display and writes its number.
        read_end, write_end = os.pipe()
        self.processes.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen + "x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.close(write_end)
        with os.fdopen(read_end) as display:
            number = display.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number
        wait_for("the display answering", lambda: subprocess.run(
            ["xprop", "-root", "-len", "0", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
            capture_output=True).returncode == 0)

        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=self.env, text=True)
        self.processes.append(bus)
        address = bus.stdout.readline().strip()
        if not address:
            raise AssertionError("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

        log = os.path.join(self.env["HOME"], "openbox.log")
        with open(log, "wb") as output:
            manager = subprocess.Popen(["openbox"], env=self.env, stdout=output, stderr=subprocess.STDOUT)
        self.processes.append(manager)
        try:
            wait_for("the window manager", lambda: b"window id" in subprocess.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env, capture_output=True).stdout)
        except AssertionError as error:
            with open(log, "rb") as output:
                raise AssertionError(f"{error} (openbox: {manager.poll()}, {output.read()[-2000:]!r})") from None

    def stop(self):
        for process in reversed(self.processes):
            stop(process)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True).stdout.split()

    def shown_windows(self, pid=None, name=""):
        """The viewable windows whose name matches `name` (a pattern), of
        the process `pid`, or the viewable top-level windows of every client."""
        where = ["--pid", str(pid)] if pid else ["--maxdepth", "1"]
        # Every condition must hold (xdotool's default is any of them).
        return self.xdotool("search", "--all", "--onlyvisible", *where, "--name", name)

    def window_names(self, windows):
        return [subprocess.run(["xdotool", "getwindowname", window], env=self.env, capture_output=True,
                               text=True).stdout.strip() for window in windows]


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def finish(failures, log):
    """Ends a test's run: with `failures` (the names of the failed checks),
    the end of the editor's output in the file `log`, then their count; the
    exit code."""
    if failures:
        with open(log, "rb") as output:
            sys.stdout.write(output.read().decode(errors="replace")[-4000:])
    print(f"{len(failures)} failed")
    return 1 if failures else 0
