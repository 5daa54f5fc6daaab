#!/usr/bin/env python3
"""Walks the application with the keyboard alone, as a keyboard user would, and follows the focus
as a screen reader does (AT-SPI focus events). Keys go through the XTest key tool ($E2E_KEYS).

  e2e_keywalk.py modal TITLE PRESSES  presses Tab PRESSES times; every focus must land inside the
                                      dialog named TITLE and on screen
  e2e_keywalk.py settings [DISABLED…] with Settings open: every sidebar entry is reached with the
                                      arrow keys, and Tab reaches every control of its pane, each
                                      inside the window when focused; DISABLED names the controls
                                      that are disabled in this state (Qt 6.4 reports them enabled)
  e2e_keywalk.py tab-to NAME [MAX]    presses Tab until the control named NAME has the focus
  e2e_keywalk.py in-view NAME         exit 0 when a control named NAME lies inside the main window
                                      (scrolled into view), 1 when it is there but out of view
  e2e_keywalk.py focus-in ROLE NAME   exit 0 when the focused control lies inside an ancestor of
                                      this role and name (e.g. "frame" "Quorvel")
Exit status 0 when all holds; the reasons otherwise on stderr.
"""
import os
import subprocess
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

warnings.filterwarnings("ignore", category=DeprecationWarning)

FOCUSED = []


def on_focus(event):
    if event.detail1 == 1:
        FOCUSED.append(event.source)


LISTENER = Atspi.EventListener.new(on_focus)
LISTENER.register("object:state-changed:focused")


def pump(seconds):
    end = time.time() + seconds
    context = GLib.MainContext.default()
    while time.time() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.01)


def key(chord, settle=0.25):
    """Taps the chord and returns the control that took the focus (None when the focus stayed)."""
    FOCUSED.clear()
    subprocess.run([os.environ["E2E_KEYS"], "tap", chord], check=True)
    pump(settle)
    if not FOCUSED:
        pump(0.5)
    return FOCUSED[-1] if FOCUSED else None


def application(name="quorvel"):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and (app.get_name() or "").lower() == name:
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            yield from walk(node.get_child_at_index(i), depth + 1)
        except Exception:
            continue


def states(node):
    try:
        # Read afresh: a control's enabled state can change without an event to the cache.
        node.clear_cache()
        return node.get_state_set()
    except Exception:
        return None


def has_state(node, state):
    s = states(node)
    return s is not None and s.contains(state)


def extents(node):
    e = node.get_extents(Atspi.CoordType.SCREEN)
    return (e.x, e.y, e.width, e.height)


def describe(node):
    if node is None:
        return "nothing"
    try:
        return "%s '%s' at %s" % (node.get_role_name(), node.get_name() or "", extents(node))
    except Exception:
        return "a control that went away"


def ancestors(node):
    out = []
    p = node.get_parent() if node is not None else None
    while p is not None and len(out) < 80:
        out.append(p)
        p = p.get_parent()
    return out


def main_frame(app):
    for i in range(app.get_child_count()):
        child = app.get_child_at_index(i)
        if child is not None and child.get_role_name() == "frame" and (child.get_name() or "") == "Quorvel":
            return child
    return None


def inside(rect, outer):
    x, y, w, h = rect
    ox, oy, ow, oh = outer
    return w > 0 and h > 0 and x >= ox and y >= oy and x + w <= ox + ow and y + h <= oy + oh


def same(a, b):
    return a is not None and b is not None and a.path == b.path


def modal(title, presses):
    app = application()
    if app is None:
        print("the application is not on the accessibility bus", file=sys.stderr)
        return 2
    faults, reached = [], set()
    for _ in range(presses):
        node = key("Tab")
        if node is None:
            continue
        dialog = next((a for a in ancestors(node) if a.get_role_name() == "dialog"), None)
        if dialog is None or (dialog.get_name() or "") != title:
            faults.append("Tab left the dialog: " + describe(node))
        elif not inside(extents(node), extents(dialog)):
            faults.append("focus outside the dialog's visible area: " + describe(node))
        reached.add(node.get_name() or node.get_role_name())
    if not reached:
        faults.append("Tab focused nothing")
    print("reached in '%s': %s" % (title, ", ".join(sorted(reached))))
    for f in faults:
        print(f, file=sys.stderr)
    return 1 if faults else 0


CONTROLS = {"push button", "toggle button", "check box", "radio button", "combo box", "text", "entry",
            "link", "slider", "spin button", "list item", "menu item", "page tab", "password text"}


def shown(node):
    return all(has_state(a, Atspi.StateType.SHOWING) for a in [node] + ancestors(node)[:-1])


def tab_stops(frame, skip):
    """The enabled controls on screen in the frame, by accessible path, leaving out `skip`."""
    stops = {}
    for node in walk(frame):
        if node.path in skip or node.get_role_name() not in CONTROLS:
            continue
        if has_state(node, Atspi.StateType.ENABLED) and has_state(node, Atspi.StateType.SENSITIVE) and shown(node):
            stops[node.path] = node
    return stops


def settings(disabled=()):
    app = application()
    frame = main_frame(app) if app else None
    if frame is None:
        print("no main window on the accessibility bus", file=sys.stderr)
        return 2
    window = extents(frame)
    faults = []
    # The sidebar's entries, in their order on screen.
    entries = [n for n in walk(frame) if n.get_role_name() == "list item" and has_state(n, Atspi.StateType.SHOWING)]
    back = next((n for n in entries if n.get_name() == "Back to Dictation"), None)
    entries = [n for n in entries if not same(n, back)]
    entries.sort(key=lambda n: extents(n)[1])
    names = [n.get_name() for n in entries]
    if back is None:
        faults.append("no 'Back to Dictation' entry")
    if len(entries) < 5:
        faults.append("the sidebar shows %d entries: %s" % (len(entries), names))
    # The keyboard starts in the sidebar on the open category; Up to the first entry.
    node = None
    for _ in range(len(entries)):
        focused = key("Up")
        node = focused or node
        if node is not None and same(node, entries[0]):
            break
    if node is None or not same(node, entries[0]):
        faults.append("the arrow keys did not reach '%s' (focus on %s)" % (names[0], describe(node)))
        for f in faults:
            print(f, file=sys.stderr)
        return 1
    sidebar_paths = {n.path for n in entries} | ({back.path} if back else set())
    for index, entry in enumerate(entries):
        if index > 0:
            node = key("Down", settle=0.6)
            if not same(node, entry):
                faults.append("Down did not move to '%s' (focus on %s)" % (names[index], describe(node)))
                continue
        pump(0.4)
        expected = tab_stops(frame, sidebar_paths)
        reached, order = {}, []
        for _ in range(80):
            node = key("Tab", settle=0.15)
            if node is None:
                faults.append("%s: Tab moved the focus nowhere after %s" % (names[index], order[-1:] or "the sidebar"))
                break
            if same(node, entry):
                break
            if node.path in reached:
                faults.append("%s: Tab cycled without coming back to the sidebar" % names[index])
                break
            reached[node.path] = node
            order.append(node.get_name() or node.get_role_name())
            if not inside(extents(node), window):
                faults.append("%s: focused outside the window: %s (window %s)" % (names[index], describe(node), window))
        missing = [describe(n) for p, n in expected.items() if p not in reached and n.get_name() not in disabled]
        if missing:
            faults.append("%s: Tab never reached %s" % (names[index], "; ".join(missing)))
        if back is not None and back.path not in reached:
            faults.append("%s: Tab never reached 'Back to Dictation'" % names[index])
        print("%s: %s" % (names[index], " → ".join(order)))
    for f in faults:
        print(f, file=sys.stderr)
    return 1 if faults else 0


def tab_to(name, limit):
    for _ in range(limit):
        node = key("Tab", settle=0.15)
        if node is not None and (node.get_name() or "") == name:
            return 0
    print("Tab did not reach '%s'" % name, file=sys.stderr)
    return 1


def in_view(name):
    app = application()
    frame = main_frame(app) if app else None
    if frame is None:
        print("no main window on the accessibility bus", file=sys.stderr)
        return 2
    window = extents(frame)
    nodes = [n for n in walk(frame) if (n.get_name() or "") == name]
    if not nodes:
        print("no control named '%s'" % name, file=sys.stderr)
        return 2
    if any(inside(extents(n), window) for n in nodes):
        return 0
    print("'%s' is out of view: %s (window %s)" % (name, describe(nodes[0]), window), file=sys.stderr)
    return 1


def focus_in(role, name):
    # Focus scopes around the control report the focus too: the deepest one is the control.
    focused = [n for n in walk(application()) if has_state(n, Atspi.StateType.FOCUSED)]
    if not focused:
        print("nothing has the focus", file=sys.stderr)
        return 1
    node = focused[-1]
    if any(a.get_role_name() == role and (a.get_name() or "") == name for a in [node] + ancestors(node)):
        return 0
    print("the focus is on %s" % describe(node), file=sys.stderr)
    return 1


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    verb = sys.argv[1]
    if verb == "modal" and len(sys.argv) == 4:
        return modal(sys.argv[2], int(sys.argv[3]))
    if verb == "settings":
        return settings(set(sys.argv[2:]))
    if verb == "tab-to" and len(sys.argv) >= 3:
        return tab_to(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 40)
    if verb == "in-view" and len(sys.argv) == 3:
        return in_view(sys.argv[2])
    if verb == "focus-in" and len(sys.argv) == 4:
        return focus_in(sys.argv[2], sys.argv[3])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
