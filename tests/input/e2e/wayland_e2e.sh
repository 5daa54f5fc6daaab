#!/usr/bin/env bash
# On a headless sway (a wlroots compositor, no screen, no input devices), in the private world of
# tests/shared/world_base.sh with its session bus and PulseAudio: a native Wayland text
# field gets the injected text through the data-control clipboard and the virtual keyboard, as
# the application composes its text injector; a terminal (app id "Konsole") gets Ctrl+Shift+V; and
# `quorvel --toggle` from the command line starts the application, which starts a take, and a
# second `quorvel --toggle` stops it; --start/--stop make a hold-to-talk take; another client's
# clipboard is read through data-control; `quorvel --stop` with none running starts nothing, and an
# unknown argument exits 2.
# Exits 77 (skipped) only when sway or PulseAudio cannot start.
#   wayland_e2e.sh <wayland_inject> <e2e_textfield> <quorvel>
. "$(dirname "${BASH_SOURCE[0]}")/../../shared/world_base.sh"

inject="$1"
export E2E_FIELD="$2"
quorvel="$3"
world_begin wayland

world_start_sway
echo "compositor: sway at $WAYLAND_DISPLAY"

# The clients' session: Wayland only, a session bus of its own (no portals on it).
unset DISPLAY
export XDG_SESSION_TYPE=wayland
world_start_bus

# 1. A native Wayland editor: Ctrl+V through the virtual keyboard pastes the data-control clipboard.
# open_field <name> <app id> [--terminal]: a text field window, in front with this app id.
open_field() {
    local name="$1" id="$2"; shift 2
    QT_QPA_PLATFORM=wayland world_start_field "$name" "$@"
    world_wait_for 10 sh -c "QT_QPA_PLATFORM=offscreen '$inject' --front 2>/dev/null | grep -q '^front: $id\$'" \
        || world_fail "the text field $name did not come to the front"
}
open_field editor Gedit
# Another client's clipboard is read through data-control (the text from before the dictation).
if command -v wl-copy >/dev/null; then
    wl-copy --foreground "earlier clipboard" >"$WORLD_DIR/wl-copy.log" 2>&1 &
    WORLD_PIDS+=($!)
    sleep 0.5
fi
QT_QPA_PLATFORM=offscreen "$inject" "words from the wayland side" >"$WORLD_DIR/inject-editor.log" 2>&1 \
    || world_fail "the injector failed"
grep -q '^keys: ok$' "$WORLD_DIR/inject-editor.log" || world_fail "no paste keys on sway"
world_wait_field 5 editor "words from the wayland side" || world_fail "the text did not arrive (field: '$(world_field_text editor)')"
grep -q 'Clipboard through the data-control protocol' "$WORLD_DIR/inject-editor.log" || world_fail "data-control was not used"
if command -v wl-copy >/dev/null; then
    grep -q '^before: earlier clipboard$' "$WORLD_DIR/inject-editor.log" || world_fail "another client's clipboard was not read"
fi
echo "editor: ok"
world_close_field

# 2. A terminal by its app id: Ctrl+Shift+V.
open_field terminal Konsole --terminal
QT_QPA_PLATFORM=offscreen "$inject" "ls -la" >"$WORLD_DIR/inject-terminal.log" 2>&1 || world_fail "the injector failed"
world_wait_field 5 terminal "ls -la" || world_fail "the terminal got '$(world_field_text terminal)'"
echo "terminal: ok"
world_close_field

# 3. Command-line actions, with a virtual microphone so that a take can start.
world_start_sound

"$quorvel" --frobnicate >"$WORLD_DIR/usage.log" 2>&1
[ $? -eq 2 ] || world_fail "an unknown argument did not exit 2"
grep -q '^Usage: quorvel' "$WORLD_DIR/usage.log" || world_fail "no usage line for an unknown argument"
"$quorvel" --stop >"$WORLD_DIR/stop-none.log" 2>&1 || world_fail "--stop with none running failed"
grep -q 'not running' "$WORLD_DIR/stop-none.log" || world_fail "--stop with none running did not say so"
echo "arguments: ok"

export QT_QPA_PLATFORM=wayland
"$quorvel" --toggle >"$WORLD_DIR/quorvel.log" 2>&1 &
quorvel_pid=$!
WORLD_PIDS+=($quorvel_pid)
world_wait_for 30 grep -q 'Starting capture' "$WORLD_DIR/quorvel.log" || world_fail "quorvel --toggle started no take"
kill -0 "$quorvel_pid" 2>/dev/null || world_fail "the first quorvel --toggle did not stay as the application"
# Lines of the application's log after line <mark>: since <mark> <pattern>.
lines() { wc -l <"$WORLD_DIR/quorvel.log"; }
since() { tail -n +"$(( $1 + 1 ))" "$WORLD_DIR/quorvel.log" | grep -qE "$2"; }
# The capture ends with its frame count, or says that none had arrived yet.
ended='Captured .* frames|no frames were captured'

# A toggle that lands while the take is still starting (or within the toggle debounce) is
# ignored by the coordinator, as a key press would be; the user presses again.
stopped=""
for attempt in 1 2 3 4 5; do
    sleep 0.5
    mark=$(lines)
    "$quorvel" --toggle >"$WORLD_DIR/toggle-2.log" 2>&1 || world_fail "the second quorvel --toggle failed"
    grep -q 'Handed "toggle"' "$WORLD_DIR/toggle-2.log" || world_fail "the second quorvel --toggle was not handed over"
    if world_wait_for 5 since "$mark" "$ended"; then stopped=1; break; fi
done
[ -n "$stopped" ] || world_fail "quorvel --toggle did not stop the take"
since "$mark" 'Command-line action "toggle" recording true' || world_fail "the stop did not find the take running"
echo "quorvel --toggle: ok"

# Hold-to-talk as a desktop binds it: --start on the key press, --stop on its release. A start
# while the last take is still processing is refused, so the press is repeated until it takes.
started=""
for attempt in 1 2 3 4 5 6; do
    mark=$(lines)
    "$quorvel" --start >/dev/null 2>&1 || world_fail "quorvel --start failed"
    if world_wait_for 5 since "$mark" 'Starting capture'; then started=1; break; fi
done
[ -n "$started" ] || world_fail "quorvel --start started no take"
stopped=""
for attempt in 1 2 3 4 5; do
    sleep 0.5
    mark=$(lines)
    "$quorvel" --stop >/dev/null 2>&1 || world_fail "quorvel --stop failed"
    if world_wait_for 5 since "$mark" "$ended"; then stopped=1; break; fi
done
[ -n "$stopped" ] || world_fail "quorvel --stop did not stop the take"
since "$mark" 'Command-line action "stop" recording true' || world_fail "--stop did not find the take running"
echo "quorvel --start/--stop: ok"
world_pass
