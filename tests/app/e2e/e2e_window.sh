#!/usr/bin/env bash
# The main window and the single instance as the desktop meets them: a runtime folder that others
# may enter is not used for the single-instance socket (Quorvel's own private folder is), and a
# second start still finds the first; that second start leaves Settings on screen; the window
# carries the launcher entry's class and an icon; and it reopens where and as large as it was left,
# its title bar on the screen.
. "$(dirname "$0")/world.sh"

command -v xdotool >/dev/null || world_fail "xdotool is missing (scripts/setup installs it)"
# wait_ui <seconds> <text>: world_wait_ui by the clock (one look at the tree takes about a second).
wait_ui() {
    local end=$((SECONDS + $1))
    while [ "$SECONDS" -le "$end" ]; do
        world_ui_has "$2" && return 0
        sleep 0.2
    done
    return 1
}
main_window() { xdotool search --all --pid "$WORLD_APP_PID" --name '^Quorvel$' 2>/dev/null | head -1; }

world_start
world_make_parakeet "the window stays"
world_onboarded_parakeet false

# 1. A runtime folder open to others: refused for the socket; the application runs all the same.
open_run="$WORLD_DIR/open-run"
mkdir -p "$open_run" && chmod 755 "$open_run"
XDG_RUNTIME_DIR="$open_run" world_start_app
world_log_has "Not placing the single-instance socket in $open_run because others may enter it" \
    || world_fail "the open runtime folder was not refused"
[ -e "$open_run/quorvel.socket" ] && world_fail "the socket was placed in a folder others may enter"
own="$XDG_CACHE_HOME/Quorvel/instance"
[ -S "$own/quorvel.socket" ] || world_fail "no socket in Quorvel's own folder $own"
[ "$(stat -c %a "$own")" = 700 ] || world_fail "Quorvel's own folder has mode $(stat -c %a "$own")"
world_note "socket folder: ok (open runtime folder refused, $own used)"

# 2. The window names the launcher entry's class and carries an icon.
window="$(main_window)"
[ -n "$window" ] || world_fail "the main window is not there"
class="$(xprop -id "$window" WM_CLASS)"
entry_class="$(sed -n 's/^StartupWMClass=//p' "$WORLD_HERE/../../../resources/desktop/com.quorvel.Quorvel.desktop")"
case "$class" in
*"\"$entry_class\""*) ;;
*) world_fail "WM_CLASS is $class, the launcher entry names $entry_class" ;;
esac
# The icon may be set a moment after the window is mapped (a slow, sanitised build).
window_has_icon() { xprop -id "$window" _NET_WM_ICON | grep -q "Icon (64 x 64)\|= [0-9]"; }
world_wait_for 10 window_has_icon || world_fail "the window has no icon"
world_note "window class and icon: ok ($class)"

# 3. Settings on screen; another start brings the window forward and leaves Settings there.
world_ui_press "Settings" || world_fail "could not press Settings"
wait_ui 10 "Back to Dictation" || world_fail "Settings did not open"
XDG_RUNTIME_DIR="$open_run" "$QUORVEL_APP" >"$WORLD_DIR/second.log" 2>&1 || world_fail "the second start failed"
grep -q "Quorvel is already running" "$WORLD_DIR/second.log" || world_fail "the second start did not find the first"
world_wait_log 5 'Another start asked for "activate"' || world_fail "the first did not hear the second start"
sleep 1
world_ui_has "Back to Dictation" || world_fail "the second start switched Settings away"
world_note "second start: ok (Settings kept)"

# 4. Moved and resized, the window reopens as it was left.
xdotool windowsize --sync "$window" 1000 600 && xdotool windowmove --sync "$window" 140 90 \
    || world_fail "could not move the window"
sleep 1
before="$(xdotool getwindowgeometry "$window" | sed -n 's/^ *\(Position\|Geometry\): *\([0-9x,]*\).*/\2/p' | tr '\n' ' ')"
world_stop_app TERM
world_note "stored frame: $(world_pref VostrimaneMainWindow)"
XDG_RUNTIME_DIR="$open_run" world_start_app
window="$(main_window)"
after="$(xdotool getwindowgeometry "$window" | sed -n 's/^ *\(Position\|Geometry\): *\([0-9x,]*\).*/\2/p' | tr '\n' ' ')"
[ "$before" = "$after" ] || world_fail "the window was left at $before and reopened at $after"
world_note "frame: ok ($after)"
world_stop_app TERM

# 5. A frame saved as large as the screen comes back with its title bar and borders on the screen
#    too (the window manager's frame goes above and around the window's own area), placed with
#    the decorations the last run saw.
[ "$(world_pref VostrimaneMainWindowDecorations)" != null ] || world_fail "the window's decorations were not kept"
world_set_pref VostrimaneMainWindow '"0 0 1100 800"'
XDG_RUNTIME_DIR="$open_run" world_start_app
window="$(main_window)"
frame_fits() {
    local extents
    extents="$(xprop -id "$window" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ' ')"
    [ -n "$extents" ] || return 1
    # (xwininfo's corner: xdotool counts a reparented window's offset twice.)
    local info
    info="$(xwininfo -id "$window")"
    X="$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")"
    Y="$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")"
    WIDTH="$(sed -n 's/^ *Width: *//p' <<<"$info")"
    HEIGHT="$(sed -n 's/^ *Height: *//p' <<<"$info")"
    IFS=, read -r left right top bottom <<<"$extents"
    FRAME="$((X - left)) $((Y - top)) $((WIDTH + left + right))x$((HEIGHT + top + bottom))"
    [ $((X - left)) -ge 0 ] && [ $((Y - top)) -ge 0 ] && [ $((X + WIDTH + right)) -le 1280 ] && [ $((Y + HEIGHT + bottom)) -le 800 ]
}
world_wait_for 5 frame_fits || world_fail "the frame, decorations included, is off the screen: $FRAME"
world_note "frame kept on the screen: ok ($FRAME, decorations $(world_pref VostrimaneMainWindowDecorations))"
world_stop_app TERM
world_pass
