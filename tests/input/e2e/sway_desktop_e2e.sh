#!/usr/bin/env bash
# Quorvel on a headless sway with XWayland, as a sway user runs it:
# - the pill ("Quorvel HUD") floats on every workspace near the top of the screen, out of the
#   tiling, and never takes the focus, however the dictation changes it;
# - the bindsym lines the application gives, bound as given, run their command once
#   however long the key is held (sway repeats a binding without --no-repeat);
# - a take started with `quorvel --toggle` while a terminal known by its Wayland app id
#   (org.kde.konsole, which pastes with Ctrl+Shift+V only) is in front arrives there, with no
#   stray key;
# - and likewise into xterm (an XWayland window, which pastes with Shift+Insert from the primary
#   selection).
# Exits 77 (skipped) only when sway, XWayland or PulseAudio cannot start.
# Environment (CTest sets it): QUORVEL_APP, E2E_FIELD (text field client), E2E_PYTHON.
. "$(dirname "${BASH_SOURCE[0]}")/../../app/e2e/world.sh"

world_begin sway
command -v Xwayland >/dev/null || world_skip "XWayland is not installed"
world_need wtype swaymsg xterm
[ -x "${QUORVEL_APP:-}" ] || world_fail "QUORVEL_APP does not name the application binary"
E2E_PYTHON="${E2E_PYTHON:-/usr/bin/python3}"

# What sway's bindings run writes into $sway_run too.
world_start_sway
# The X display sway gives its clients (XWayland starts on the first connection).
swaymsg "exec echo \$DISPLAY > $sway_run/display" >/dev/null || world_fail "swaymsg exec failed"
world_wait_for 5 test -s "$sway_run/display" || world_skip "sway has no XWayland display"
export DISPLAY="$(cat "$sway_run/display")"
echo "compositor: sway at $WAYLAND_DISPLAY, XWayland $DISPLAY"

export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
world_start_bus
world_start_sound
world_make_parakeet "put the words where you type"
world_onboarded_parakeet

# sway_tree: one line per window: <title>|<app id or class>|<tiled|floating>|<focused>|<sticky>|<x>,<y>
sway_tree() {
    swaymsg -r -t get_tree | "$E2E_PYTHON" -c '
import json, sys
def walk(node, floating):
    if node.get("type") in ("con", "floating_con") and node.get("name") is not None and not node.get("nodes"):
        ident = node.get("app_id") or (node.get("window_properties") or {}).get("class", "")
        r = node["rect"]
        print("%s|%s|%s|%s|%s|%d,%d" % (node["name"], ident, "floating" if floating else "tiled",
              node["focused"], node.get("sticky"), r["x"], r["y"]))
    for child in node.get("nodes", []):
        walk(child, False)
    for child in node.get("floating_nodes", []):
        walk(child, True)
walk(json.load(sys.stdin), False)'
}
hud_line() { sway_tree | grep '^Quorvel HUD|'; }
focused_title() { sway_tree | awk -F'|' '$4 == "True" { print $1 }'; }
is_focused() { [ "$(focused_title)" = "$1" ]; }
# hud_is_kept: the pill floats, sticky, near the top, and has no focus.
hud_is_kept() {
    local line
    line="$(hud_line)" || return 1
    IFS='|' read -r _ id layout focused sticky at <<<"$line"
    [ "$id" = com.quorvel.Quorvel ] && [ "$layout" = floating ] && [ "$focused" = False ] && [ "$sticky" = True ] \
        && [ "${at#*,}" -lt 120 ]
}
check_hud() {
    hud_is_kept || world_fail "$1: the pill is not floating at the top without the focus: '$(hud_line)' (front: $(focused_title))"
}

# 1. The user's editor is open; Quorvel starts beside it.
QT_QPA_PLATFORM=wayland world_start_field editor
world_wait_for 10 is_focused editor || world_fail "the editor did not come to the front"
QT_QPA_PLATFORM=wayland "$QUORVEL_APP" >"$WORLD_DIR/app.log" 2>&1 &
app_pid=$!
WORLD_PIDS+=($app_pid)
world_wait_for 30 hud_line >/dev/null || world_fail "the pill did not appear"
world_wait_for 5 hud_is_kept || check_hud "at launch"
# The main window opens beside it (no tray here) and takes the front, as it should.
sleep 2
check_hud "with the main window open"
echo "pill at launch: $(hud_line)"

# 2. The binding lines the application gives (the Triggers pane shows the same text), bound as
#    given, with the command they run counted.
world_wait_for 10 grep -q 'bindsym' "$WORLD_DIR/app.log" || world_fail "the application gives no sway binding"
given="$(grep -m1 'bindsym' "$WORLD_DIR/app.log")"
runs="$sway_run/runs"
cat >"$sway_run/quorvel-count" <<SH
#!/bin/sh
echo "\$*" >>"$runs"
SH
chmod 755 "$sway_run/quorvel-count"
: >"$runs"
[ "$(id -u)" -eq 0 ] && chown 65534:65534 "$sway_run/quorvel-count" "$runs"
lines=0
while IFS= read -r line; do
    swaymsg "${line/exec quorvel /exec $sway_run/quorvel-count }" >/dev/null || world_fail "sway refused '$line'"
    lines=$((lines + 1))
done < <(grep -oE 'bindsym( --[a-z-]+)* [^ ]+ exec quorvel --[a-z]+' <<<"$given")
[ "$lines" -eq 3 ] || world_fail "the application gives $lines bindsym lines, not 3: $given"
# count <word>: how often the bound command ran with --<word>.
count() { grep -cx -- "--$1" "$runs" || true; }
wtype -M logo -M shift -P d -s 1500 -p d -m shift -m logo || world_fail "wtype failed"
sleep 0.5
[ "$(count toggle)" -eq 1 ] || world_fail "holding Mod4+Shift+D for 1.5 s ran --toggle $(count toggle) times"
wtype -M logo -P Control_L -s 1500 -p Control_L -m logo || world_fail "wtype failed"
sleep 0.5
[ "$(count start)" -eq 1 ] && [ "$(count stop)" -eq 1 ] \
    || world_fail "holding Mod4+Ctrl for 1.5 s ran --start $(count start) and --stop $(count stop) times"
echo "bindings: ok (one run per hold)"
check_hud "after the bindings"

lines_now() { wc -l <"$WORLD_DIR/app.log"; }
since() { tail -n +"$(( $1 + 1 ))" "$WORLD_DIR/app.log" | grep -qE "$2"; }
# take_by_toggle <front window's title>: `quorvel --toggle`, the words said, `quorvel --toggle`;
# the front window keeps the focus throughout.
take_by_toggle() {
    local started="" stopped="" attempt mark
    for attempt in 1 2 3 4 5; do
        mark=$(lines_now)
        "$QUORVEL_APP" --toggle >/dev/null 2>&1 || world_fail "quorvel --toggle failed"
        if world_wait_for 5 since "$mark" 'Starting capture'; then started=1; break; fi
    done
    [ -n "$started" ] || world_fail "quorvel --toggle started no take"
    check_hud "while recording"
    is_focused "$1" || world_fail "the take took the focus from $1 to '$(focused_title)'"
    world_speak "put the words where you type"
    for attempt in 1 2 3 4 5; do
        sleep 0.5
        mark=$(lines_now)
        "$QUORVEL_APP" --toggle >/dev/null 2>&1 || world_fail "the second quorvel --toggle failed"
        if world_wait_for 5 since "$mark" 'Captured .* frames|no frames were captured'; then stopped=1; break; fi
    done
    [ -n "$stopped" ] || world_fail "quorvel --toggle did not stop the take"
}

# 3. A take into a terminal known by its Wayland app id.
QT_QPA_PLATFORM=wayland world_start_field konsole --terminal --app-id org.kde.konsole
world_wait_for 10 is_focused konsole || world_fail "the terminal did not come to the front ($(focused_title))"
take_by_toggle konsole
world_wait_for 60 sh -c '[ -s "$1" ]' _ "$WORLD_DIR/konsole.txt" || world_fail "the terminal got nothing"
text="$(world_field_text konsole)"
case "$text" in
*"^V"*) world_fail "the terminal got a stray paste key: '$text'" ;;
*"put the words where you type"*) ;;
*) world_fail "the terminal got '$text'" ;;
esac
echo "terminal by app id: ok"
world_close_field

# 4. A take into xterm under XWayland: Shift+Insert pastes the primary selection there.
# XWayland lets only sway's own user in: under root xterm runs as that user, and writes what it
# receives into sway's folder.
typed="$sway_run/xterm.txt"
: >"$typed"
[ "$(id -u)" -eq 0 ] && chown 65534:65534 "$typed"
"${as_sway[@]}" env HOME="$sway_run" xterm -title xterm-field -e /bin/sh -c "stty raw -echo; exec cat >>'$typed'" \
    >"$WORLD_DIR/xterm.log" 2>&1 &
WORLD_PIDS+=($!)
world_wait_for 10 is_focused xterm-field || world_fail "xterm did not come to the front ($(focused_title))"
sleep 0.5
check_hud "with xterm in front"
take_by_toggle xterm-field
world_wait_for 60 grep -q "put the words where you type" "$typed" || world_fail "xterm got '$(cat "$typed")'"
grep -q 'No PRIMARY selection' "$WORLD_DIR/app.log" && world_fail "the take went to the clipboard only"
echo "xterm: ok ('$(cat "$typed")')"
check_hud "after the take"
world_pass
