#!/usr/bin/python3
"""The desktop's own file dialog, driven as a user drives it: the editor runs
under Xvfb with a window manager and Qt's GTK platform theme, so that its
file dialogs are GTK's file chooser. Keys go in through the X server (XTEST,
as from a keyboard): Save Copy with Ctrl+S and Enter writes the proposed copy,
Open Audio… with a path typed into the chooser's location field (Ctrl+L)
opens that file, and nothing of either dialog stays on screen.

The window ignores its commands while it still reads a file or writes a
copy; a user who sees nothing open presses the shortcut again, and so does
the test (a press that lands while a dialog is open does nothing, the
dialog being modal). The chooser ignores Enter while its accept button is
still disabled, which it stays for a moment after the last key typed into
its location field; like a user, the test waits to see the button enabled,
here through the accessibility bus, where GTK publishes its widgets. (The
window's own state is not read that way: Qt's accessibility bridge, once
on, holds back every key for the accessibility registry and drops it when
the registry answers late, as it does on a loaded machine.)

Skipped (exit code 77, with the reason) where the machine lacks Xvfb, the
window manager, xdotool, xprop, a session bus, the accessibility bus or its
introspection data, or the GTK platform theme plugin.

Usage: gtk_chooser_test.py PATH_TO_EXECUTABLE
(SABLECREST_QTPATHS names Qt's qtpaths, which tells where Qt's plugins are.)
"""

import os
import re
import subprocess
import sys
import tempfile
import time

from desktop_session import EVENT_BOUND, Desktop, finish, missing_tool, stop, wait_for

SKIP = 77

# Outer bound of the wait for the editor's window; each wait ends as soon as
# its event is seen.
START_BOUND = 120
# How long a shortcut's chooser is waited for before the shortcut is pressed again.
REPRESS = 5


def missing_requirement():
    """The reason the test cannot run here, or None."""
    reason = missing_tool(("Xvfb", "openbox", "xdotool", "xprop", "dbus-daemon", "ffmpeg"))
    if reason:
        return reason
    if not os.path.exists("/usr/share/dbus-1/services/org.a11y.Bus.service"):
        return "the accessibility bus is not installed (at-spi2-core)"
    qtpaths = os.environ.get("SABLECREST_QTPATHS", "")
    if not qtpaths or not os.access(qtpaths, os.X_OK):
        return "Qt's qtpaths is not named (SABLECREST_QTPATHS)"
    plugins = subprocess.run([qtpaths, "--query", "QT_INSTALL_PLUGINS"], capture_output=True, text=True).stdout.strip()
    if not os.path.exists(os.path.join(plugins, "platformthemes", "libqgtk3.so")):
        return "Qt's GTK platform theme plugin is not installed (qt6-gtk-platformtheme)"
    try:
        # Only looked for here: the library joins the accessibility bus of the
        # session bus named when it is first imported.
        import gi
        gi.require_version("Atspi", "2.0")
    except (ImportError, ValueError) as error:
        return f"the accessibility introspection data is missing (gir1.2-atspi-2.0): {error}"
    return None


def ready_for_keys(pid, title, label):
    """Whether the window titled `title` of the process `pid` is the active
    window and shows its button `label` enabled, as its accessibility tree
    says."""
    from gi.repository import Atspi, GLib

    def find(node, depth=0):
        if node is None or depth > 40:
            return None
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == label:
            return node
        for index in range(node.get_child_count()):
            found = find(node.get_child_at_index(index), depth + 1)
            if found is not None:
                return found
        return None

    try:
        # Nothing read before is kept: the editor's windows, widgets and
        # states are asked for afresh at each look.
        desktop = Atspi.get_desktop(0)
        desktop.clear_cache()
        for index in range(desktop.get_child_count()):
            application = desktop.get_child_at_index(index)
            if application is None or application.get_process_id() != pid:
                continue
            application.clear_cache()
            for child in range(application.get_child_count()):
                top = application.get_child_at_index(child)
                if top is None or top.get_name() != title or not top.get_state_set().contains(Atspi.StateType.ACTIVE):
                    continue
                button = find(top)
                if button is not None:
                    states = button.get_state_set()
                    return states.contains(Atspi.StateType.SENSITIVE) and states.contains(Atspi.StateType.SHOWING)
    except GLib.Error:
        # A part of the tree went away or answered late: look again.
        return False
    return False


def main():
    executable = os.path.abspath(sys.argv[1])
    reason = missing_requirement()
    if reason:
        print(f"SKIP: {reason}")
        return SKIP

    failures = []

    def check(name, condition, detail=""):
        print(("ok    " if condition else "FAIL  ") + name + ("" if condition else ": " + detail))
        if not condition:
            failures.append(name)

    with tempfile.TemporaryDirectory(prefix="gtk-chooser-") as root:
        media = os.path.join(root, "media")
        os.makedirs(media)
        for name, frequency in (("g.mp3", 440), ("h.mp3", 550)):
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"sine=frequency={frequency}:duration=3",
                            "-c:a", "libmp3lame", os.path.join(media, name)], check=True)
        desktop = Desktop(os.path.join(root, "home"))
        editor = None
        try:
            desktop.start()
            # The accessibility library finds the bus through the session bus.
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = desktop.env["DBUS_SESSION_BUS_ADDRESS"]
            os.environ["DISPLAY"] = desktop.env["DISPLAY"]
            env = dict(desktop.env, QT_QPA_PLATFORM="xcb", QT_QPA_PLATFORMTHEME="gtk3", QT_QUICK_BACKEND="software",
                       SABLECREST_AUDIO_OUTPUT="null", GSETTINGS_BACKEND="memory")
            with open(os.path.join(root, "editor.log"), "wb") as log:
                editor = subprocess.Popen([executable, "g.mp3"], cwd=media, env=env, stdout=log,
                                          stderr=subprocess.STDOUT)

            def main_window(file_name):
                pattern = "^Hesk Sablecrest — " + re.escape(file_name) + "$"
                return (desktop.shown_windows(editor.pid, pattern) or [None])[0]

            window = wait_for("the editor's window with g.mp3", lambda: main_window("g.mp3"), START_BOUND)
            baseline = set(desktop.shown_windows())

            def dialog(title):
                return (desktop.shown_windows(editor.pid, "^" + re.escape(title) + "$") or [None])[0]

            def press(window_id, title, label, *keys):
                """Brings the chooser forward and presses `keys` once it is
                active and shows `label` enabled."""
                desktop.xdotool("windowactivate", "--sync", window_id)
                wait_for(f"'{title}' active with '{label}' enabled",
                         lambda: ready_for_keys(editor.pid, title, label))
                desktop.xdotool("key", "--clearmodifiers", *keys)

            def shortcut_opens(shortcut, title):
                """Presses `shortcut` in the window until the chooser titled
                `title` shows; returns the chooser and the number of presses."""
                start = time.monotonic()
                presses = 0
                while True:
                    desktop.xdotool("windowactivate", "--sync", window)
                    desktop.xdotool("key", "--clearmodifiers", shortcut)
                    presses += 1
                    try:
                        return wait_for(f"the chooser '{title}'", lambda: dialog(title), REPRESS), presses
                    except AssertionError:
                        if time.monotonic() - start > EVENT_BOUND:
                            raise AssertionError(f"{shortcut} pressed {presses} times: no chooser '{title}'")

            def nothing_left(what):
                try:
                    wait_for(what, lambda: set(desktop.shown_windows()) == baseline)
                    return True, ""
                except AssertionError:
                    extra = sorted(set(desktop.shown_windows()) - baseline)
                    return False, f"left on screen: {desktop.window_names(extra)}"

            # Save Copy: the chooser proposes "<name> - edited.mp3" beside the file; Enter takes it.
            chooser, presses = shortcut_opens("ctrl+s", "Save an edited copy")
            print(f"Ctrl+S pressed {presses} time(s)")
            press(chooser, "Save an edited copy", "Save", "Return")
            copy = os.path.join(media, "g - edited.mp3")
            try:
                wait_for("the proposed copy", lambda: os.path.exists(copy))
            except AssertionError as error:
                print(str(error))
            check("Enter saves the proposed copy", os.path.exists(copy) and os.path.getsize(copy) > 0,
                  repr(sorted(os.listdir(media))))
            check("no other file is written", sorted(os.listdir(media)) == ["g - edited.mp3", "g.mp3", "h.mp3"],
                  repr(sorted(os.listdir(media))))
            gone, detail = nothing_left("the save chooser gone")
            check("nothing of the save chooser stays on screen", gone, detail)

            # Open Audio…: a path typed into the location field opens that file.
            chooser, presses = shortcut_opens("ctrl+o", "Open Audio files")
            print(f"Ctrl+O pressed {presses} time(s)")
            press(chooser, "Open Audio files", "Cancel", "ctrl+l")
            desktop.xdotool("type", "--clearmodifiers", "--delay", "20", os.path.join(media, "h.mp3"))
            press(chooser, "Open Audio files", "Open", "Return")
            opened = None
            try:
                opened = wait_for("the editor showing h.mp3", lambda: main_window("h.mp3"))
            except AssertionError as error:
                print(str(error))
            check("a typed path opens the file", opened is not None,
                  repr(desktop.window_names(desktop.shown_windows(editor.pid))))
            gone, detail = nothing_left("the open chooser gone")
            check("nothing of the open chooser stays on screen", gone, detail)
            check("the editor kept running", editor.poll() is None, f"exit code {editor.poll()}")
        except AssertionError as error:
            check("the run", False, str(error))
        finally:
            if editor is not None:
                stop(editor)
            desktop.stop()
        return finish(failures, os.path.join(root, "editor.log"))


if __name__ == "__main__":
    sys.exit(main())
