#!/usr/bin/env python3
# Reads and presses what a desktop shows, the way assistive technology (a screen reader, a switch
# device) does: over the accessibility bus (AT-SPI), by accessible names and actions. Waits at most
# the given seconds, looking again every 0.1 s.
#
#   atspi.py press <application> <window title> <button> <seconds>
#       presses the button (its "Press" action) once the window shows it; 1 if it never does
#   atspi.py window <application> <window title> <seconds>
#       0 once the application shows a window of that title; 1 if it does not within the time
#   atspi.py text <application> <text> <seconds>
#       0 once a text of one of the application's shown windows contains <text>; 1 otherwise
#
# Needs python3-pyatspi and the accessibility bus (at-spi2-core) on the session bus; Qt programs
# expose themselves on it with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
import sys
import time

import pyatspi

MAX_DEPTH = 24
MAX_CHILDREN = 200


def applications(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(min(desktop.childCount, MAX_CHILDREN)):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == name:
            yield app


def windows(name, title=None):
    for app in applications(name):
        for index in range(min(app.childCount, MAX_CHILDREN)):
            window = app.getChildAtIndex(index)
            if window is None or (title is not None and window.name != title):
                continue
            if window.getState().contains(pyatspi.STATE_SHOWING):
                yield window


def descendants(node, depth=0):
    yield node
    if depth >= MAX_DEPTH:
        return
    for index in range(min(node.childCount, MAX_CHILDREN)):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield from descendants(child, depth + 1)


def press(app, title, button):
    for window in windows(app, title):
        for node in descendants(window):
            if node.getRoleName() != "push button" and node.getRole() != pyatspi.ROLE_PUSH_BUTTON:
                continue
            if node.name.strip() != button:
                continue
            action = node.queryAction()
            for index in range(action.nActions):
                if action.getName(index).lower() in ("press", "click"):
                    return action.doAction(index)
    return False


def has_window(app, title):
    return any(True for _ in windows(app, title))


def has_text(app, text):
    for window in windows(app):
        for node in descendants(window):
            if text in (node.name or ""):
                return True
            try:
                content = node.queryText()
                if text in content.getText(0, min(content.characterCount, 4096)):
                    return True
            except NotImplementedError:
                pass
    return False


def main(argv):
    if len(argv) < 2:
        print(__doc__ if __doc__ else "usage: atspi.py press|window|text ...", file=sys.stderr)
        return 2
    command, args = argv[1], argv[2:]
    checks = {
        "press": (4, lambda: press(args[0], args[1], args[2])),
        "window": (3, lambda: has_window(args[0], args[1])),
        "text": (3, lambda: has_text(args[0], args[1])),
    }
    if command not in checks or len(args) != checks[command][0]:
        print("usage: atspi.py press <app> <title> <button> <s> | window <app> <title> <s> | text <app> <text> <s>",
              file=sys.stderr)
        return 2
    check = checks[command][1]
    end = time.monotonic() + float(args[-1])
    while True:
        try:
            if check():
                return 0
        except Exception:  # a window that went away while it was read: look again
            pass
        if time.monotonic() >= end:
            return 1
        time.sleep(0.1)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
