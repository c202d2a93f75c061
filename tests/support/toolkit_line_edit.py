#!/usr/bin/python3
"""A one-line text field of a real toolkit for the input tests: `qt` (PyQt5) or `gtk` (GTK 3).
It takes the keyboard focus and prints "ready" once it has it; then, for each line read on
standard input, "text" prints what the field holds as JSON and "clear" empties it and prints
"cleared"."""
import json
import os
import sys


def answer(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def command(line, field_text, clear):
    line = line.strip()
    if line == "text":
        answer(json.dumps(field_text()))
    elif line == "clear":
        clear()
        answer("cleared")


def run_qt():
    os.environ["QT_QPA_PLATFORM"] = "xcb"
    from PyQt5.QtCore import QSocketNotifier, QTimer
    from PyQt5.QtWidgets import QApplication, QLineEdit

    app = QApplication(sys.argv[:1])
    edit = QLineEdit()
    edit.resize(600, 60)
    edit.show()

    def take_focus():
        # Without a window manager nobody gives the window the focus: it takes it itself.
        edit.activateWindow()
        edit.setFocus()
        if edit.hasFocus() and app.focusWindow() is not None:
            answer("ready")
        else:
            QTimer.singleShot(50, take_focus)

    def on_input():
        line = sys.stdin.readline()
        if not line:
            app.quit()
            return
        command(line, edit.text, edit.clear)

    notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Read)
    notifier.activated.connect(on_input)
    QTimer.singleShot(0, take_focus)
    app.exec_()


def run_gtk():
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, GLib, Gtk

    window = Gtk.Window()
    entry = Gtk.Entry()
    window.add(entry)
    window.set_default_size(600, 60)
    window.show_all()
    state = {"ready": False}

    def take_focus():
        window.get_window().focus(Gdk.CURRENT_TIME)
        entry.grab_focus()
        if window.has_toplevel_focus() and entry.has_focus():
            answer("ready")
            return False
        return True

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        command(line, entry.get_text, lambda: entry.set_text(""))
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    GLib.timeout_add(50, take_focus)
    Gtk.main()


if __name__ == "__main__":
    {"qt": run_qt, "gtk": run_gtk}[sys.argv[1]]()
