#!/usr/bin/env python3
"""The application's on-screen controls through the accessibility bus (AT-SPI), as a screen reader
sees them.

  e2e_ui.py press NAME [APP]   presses the first control on screen with an action whose accessible
                               name is NAME; exit 1 when there is none
  e2e_ui.py toggle NAME [APP]  the same with the control's toggle action (a switch, a check box)
  e2e_ui.py focus NAME [APP]   the same with its set-focus action (then keys go to it)
  e2e_ui.py checked NAME [APP] exit 0 when that control is on screen and checked
  e2e_ui.py enabled NAME [APP] exit 0 when that control is on screen and reads as enabled, 1 when it
                               reads as disabled
  e2e_ui.py has TEXT [APP]     exit 0 when some control on screen has TEXT in its name or text
  e2e_ui.py holds TEXT [APP]   the same for any control of an open window, scrolled out of view or not
  e2e_ui.py describe NAME [APP] prints the accessible description of the first control on screen
                               named NAME; exit 1 when there is none
  e2e_ui.py names ROLE [APP]   prints the accessible name of every control on screen with this role
                               (e.g. "list item"), one a line ("" for a control without one)
  e2e_ui.py dump [APP]         prints the tree of names and roles (* marks what is on screen)
APP is the application's accessible name (default "quorvel", compared without regard to case).
"""
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.filterwarnings("ignore", category=DeprecationWarning)


def application(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and (app.get_name() or "").lower() == name.lower():
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node, depth
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def text_of(node):
    parts = [node.get_name() or ""]
    try:
        text = node.get_text_iface()
        if text is not None:
            parts.append(text.get_text(0, text.get_character_count()))
    except Exception:
        pass
    return " ".join(p for p in parts if p)


# The verbs that run an action, and the names that action has on the bus (compared in lower case).
ACTIONS = {"press": ("press", "click"), "toggle": ("toggle",), "focus": ("setfocus",)}


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    verb = sys.argv[1]
    target = sys.argv[2] if verb != "dump" and len(sys.argv) > 2 else None
    app_name = sys.argv[3] if verb != "dump" and len(sys.argv) > 3 else (sys.argv[2] if verb == "dump" and len(sys.argv) > 2 else "quorvel")
    app = application(app_name)
    if app is None:
        print("no application named %s on the accessibility bus" % app_name, file=sys.stderr)
        return 2
    if verb == "dump":
        for node, depth in walk(app):
            print("  " * depth + "%s%s: %s" % ("*" if showing(node) else "", node.get_role_name(), text_of(node)))
        return 0
    if verb == "has":
        return 0 if any(showing(node) and target in text_of(node) for node, _ in walk(app)) else 1
    if verb == "names":
        found = [node for node, _ in walk(app) if showing(node) and node.get_role_name() == target]
        for node in found:
            print(node.get_name() or '""')
        return 0 if found else 1
    if verb == "holds":
        return 0 if any(target in text_of(node) for node, _ in walk(app)) else 1
    if verb == "describe":
        for node, _ in walk(app):
            if (node.get_name() or "") == target and showing(node):
                print(node.get_description() or "")
                return 0
        print("no control named %s" % target, file=sys.stderr)
        return 1
    if verb == "checked":
        for node, _ in walk(app):
            if (node.get_name() or "") == target and showing(node) and node.get_action_iface() is not None:
                return 0 if node.get_state_set().contains(Atspi.StateType.CHECKED) else 1
        print("no control named %s" % target, file=sys.stderr)
        return 1
    if verb == "enabled":
        for node, _ in walk(app):
            if (node.get_name() or "") == target and showing(node):
                states = node.get_state_set()
                return 0 if states.contains(Atspi.StateType.ENABLED) and states.contains(Atspi.StateType.SENSITIVE) else 1
        print("no control named %s" % target, file=sys.stderr)
        return 2
    if verb in ACTIONS:
        wanted = ACTIONS[verb]
        for node, _ in walk(app):
            if (node.get_name() or "") != target or not showing(node):
                continue
            action = node.get_action_iface()
            if action is None or action.get_n_actions() == 0:
                continue
            names = [(action.get_action_name(i) or "").lower() for i in range(action.get_n_actions())]
            for i, name in enumerate(names):
                if name in wanted:
                    return 0 if action.do_action(i) else 1
        print("no control named %s with the action %s" % (target, verb), file=sys.stderr)
        return 1
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
