#!/usr/bin/python3
"""The editor's window as it starts on small screens, under Xvfb with the
openbox window manager: on 800 x 640 and 1024 x 600 screens at 1 and 1.5
times the scale, the window comes up maximised (the window manager says so)
and its frame lies within the screen, not a pixel past its edge. The window
asks for a least size of 800 x 640 points that these screens cannot hold
with a title bar; a window manager may decline to maximise a window whose
least size it cannot hold, and keeps a window no smaller than its least size
in pixels.

Skipped (exit code 77, with the reason) where the machine lacks Xvfb, the
window manager, xdotool, xprop, xwininfo or a session bus.

Usage: window_start_test.py PATH_TO_EXECUTABLE
"""

import os
import re
import subprocess
import sys
import tempfile

from desktop_session import Desktop, finish, missing_tool, stop, wait_for

SKIP = 77
# Outer bound of the wait for the window to settle maximised; the wait ends
# as soon as it has.
START_BOUND = 120

# The screens (pixels) and scales where the window was found not maximised
# or a pixel wider than the screen.
CASES = [("800x640", "1"), ("1024x600", "1"), ("1024x600", "1.5")]


def window_state(desktop, window):
    """Whether the window manager has `window` maximised both ways, and its
    frame's rectangle (x, y, width, height) on the screen; None while the
    window manager has not framed it yet."""
    properties = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE", "_NET_FRAME_EXTENTS"], env=desktop.env,
                                capture_output=True, text=True).stdout
    extents = re.search(r"_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)", properties)
    info = subprocess.run(["xwininfo", "-id", window], env=desktop.env, capture_output=True, text=True).stdout
    numbers = {key: int(value) for key, value in
               re.findall(r"(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)", info)}
    if not extents or len(numbers) != 4:
        return None
    left, right, top, bottom = (int(value) for value in extents.groups())
    maximised = "_NET_WM_STATE_MAXIMIZED_VERT" in properties and "_NET_WM_STATE_MAXIMIZED_HORZ" in properties
    frame = (numbers["Absolute upper-left X"] - left, numbers["Absolute upper-left Y"] - top,
             numbers["Width"] + left + right, numbers["Height"] + top + bottom)
    return maximised, frame


def start_on(executable, root, screen, scale):
    """Starts the editor on a screen of `screen` pixels at `scale`; the
    failure, or None when its window settles maximised within the screen."""
    width, height = (int(value) for value in screen.split("x"))
    desktop = Desktop(os.path.join(root, f"home-{screen}-{scale}"), screen)
    editor = None
    last = None
    try:
        desktop.start()
        env = dict(desktop.env, QT_QPA_PLATFORM="xcb", QT_QUICK_BACKEND="software", SABLECREST_AUDIO_OUTPUT="null",
                   QT_SCALE_FACTOR=scale)
        with open(os.path.join(root, "editor.log"), "ab") as log:
            editor = subprocess.Popen([executable], cwd=root, env=env, stdout=log, stderr=subprocess.STDOUT)

        def settled():
            nonlocal last
            window = (desktop.shown_windows(editor.pid, "^Hesk Sablecrest$") or [None])[0]
            last = window_state(desktop, window) if window else None
            if last is None:
                return False
            maximised, (x, y, w, h) = last
            return maximised and x >= 0 and y >= 0 and x + w <= width and y + h <= height

        wait_for(f"the window maximised within {screen} at {scale}", settled, START_BOUND)
        return None
    except AssertionError as error:
        return f"{error}; the window as last seen (maximised, frame): {last}"
    finally:
        if editor is not None:
            stop(editor)
        desktop.stop()


def main():
    executable = os.path.abspath(sys.argv[1])
    reason = missing_tool(("Xvfb", "openbox", "xdotool", "xprop", "xwininfo", "dbus-daemon"))
    if reason:
        print(f"SKIP: {reason}")
        return SKIP
    failures = []
    with tempfile.TemporaryDirectory(prefix="window-start-") as root:
        for screen, scale in CASES:
            failure = start_on(executable, root, screen, scale)
            name = f"{screen} at {scale}"
            print(("ok    " if failure is None else "FAIL  ") + name + ("" if failure is None else ": " + failure))
            if failure is not None:
                failures.append(name)
        return finish(failures, os.path.join(root, "editor.log"))


if __name__ == "__main__":
    sys.exit(main())
