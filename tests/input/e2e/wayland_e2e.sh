#!/usr/bin/env bash
# On a headless sway (a wlroots compositor, no screen, no input devices): a native Wayland text
# field gets the injected text through the data-control clipboard and the virtual keyboard, as
# the application composes its text injector; a terminal (app id "Konsole") gets Ctrl+Shift+V; and
# `quorvel --toggle` from the command line starts the application, which starts a take, and a
# second `quorvel --toggle` stops it; --start/--stop make a hold-to-talk take; another client's
# clipboard is read through data-control; `quorvel --stop` with none running starts nothing, and an
# unknown argument exits 2.
# Exits 77 (skipped) only when sway or PulseAudio cannot start.
#   wayland_e2e.sh <wayland_inject> <e2e_textfield> <quorvel>
set -uo pipefail

inject="$1"
field="$2"
quorvel="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-wayland-e2e.XXXXXX")"
chmod 755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    if [ -n "${E2E_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $(basename "$log")"; tail -25 "$log"; }; done
    exit 1
}
skip() { echo "SKIP: $*"; exit 77; }
wait_for() {
    local limit=$(( $1 * 20 )); shift
    for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.05; done
    return 1
}
field_is() { [ "$(cat "$work/$1.txt" 2>/dev/null)" = "$2" ]; }

command -v sway >/dev/null || skip "sway is not installed"
command -v pulseaudio >/dev/null || skip "pulseaudio is not installed"

# The compositor refuses to run as root, so under root it runs as nobody in a folder of its own;
# the clients (root) reach its sockets by their full paths.
sway_run="$work/sway-run"
mkdir -p "$sway_run" && chmod 700 "$sway_run"
cat >"$work/sway.conf" <<'CONF'
output HEADLESS-1 resolution 1280x800
default_border none
focus_on_window_activation focus
CONF
chmod 644 "$work/sway.conf"
as_sway=()
if [ "$(id -u)" -eq 0 ]; then
    chown 65534:65534 "$sway_run"
    as_sway=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
"${as_sway[@]}" env -i PATH="$PATH" HOME="$work" XDG_RUNTIME_DIR="$sway_run" WLR_BACKENDS=headless \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
pids+=($!)
wait_for 10 sh -c "ls '$sway_run'/wayland-* 2>/dev/null | grep -qv lock" || skip "sway could not start"
wait_for 10 sh -c "ls '$sway_run'/sway-ipc.*.sock >/dev/null 2>&1" || skip "sway opened no IPC socket"
export WAYLAND_DISPLAY="$(ls "$sway_run"/wayland-* | grep -v lock | head -1)"
export SWAYSOCK="$(ls "$sway_run"/sway-ipc.*.sock | head -1)"
echo "compositor: sway at $WAYLAND_DISPLAY"

# A private session for the clients: home, runtime folder, session bus (no portals on it).
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share"
unset DISPLAY DBUS_SESSION_BUS_ADDRESS PULSE_SERVER PULSE_COOKIE XDG_CURRENT_DESKTOP
export XDG_SESSION_TYPE=wayland QT_LOGGING_RULES="${E2E_LOG_RULES:-*.debug=false}"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR/pulse" && chmod 700 "$XDG_RUNTIME_DIR"
if command -v dbus-daemon >/dev/null; then
    dbus-daemon --session --nofork --print-address=5 --address="unix:path=$XDG_RUNTIME_DIR/bus" 5>"$work/bus" \
        >"$work/dbus.log" 2>&1 &
    pids+=($!)
    wait_for 10 test -s "$work/bus" && export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$work/bus")"
fi

# 1. A native Wayland editor: Ctrl+V through the virtual keyboard pastes the data-control clipboard.
# open_field <name> <app id> [--terminal]
open_field() {
    local name="$1" id="$2"; shift 2
    QT_QPA_PLATFORM=wayland "$field" "$work/$name.txt" --title "$name" "$@" >"$work/field-$name.log" 2>&1 &
    field_pid=$!
    pids+=($field_pid)
    wait_for 10 sh -c "QT_QPA_PLATFORM=offscreen '$inject' --front 2>/dev/null | grep -q '^front: $id\$'" \
        || fail "the text field $name did not come to the front"
}
open_field editor Gedit
# Another client's clipboard is read through data-control (the text from before the dictation).
if command -v wl-copy >/dev/null; then
    wl-copy --foreground "earlier clipboard" >"$work/wl-copy.log" 2>&1 &
    pids+=($!)
    sleep 0.5
fi
QT_QPA_PLATFORM=offscreen "$inject" "words from the wayland side" >"$work/inject-editor.log" 2>&1 \
    || fail "the injector failed"
grep -q '^keys: ok$' "$work/inject-editor.log" || fail "no paste keys on sway"
wait_for 5 field_is editor "words from the wayland side" || fail "the text did not arrive (field: '$(cat "$work/editor.txt" 2>/dev/null)')"
grep -q 'Clipboard through the data-control protocol' "$work/inject-editor.log" || fail "data-control was not used"
if command -v wl-copy >/dev/null; then
    grep -q '^before: earlier clipboard$' "$work/inject-editor.log" || fail "another client's clipboard was not read"
fi
echo "editor: ok"
kill "$field_pid" 2>/dev/null; wait "$field_pid" 2>/dev/null

# 2. A terminal by its app id: Ctrl+Shift+V.
open_field terminal Konsole --terminal
QT_QPA_PLATFORM=offscreen "$inject" "ls -la" >"$work/inject-terminal.log" 2>&1 || fail "the injector failed"
wait_for 5 field_is terminal "ls -la" || fail "the terminal got '$(cat "$work/terminal.txt" 2>/dev/null)'"
echo "terminal: ok"
kill "$field_pid" 2>/dev/null; wait "$field_pid" 2>/dev/null

# 3. Command-line actions, with a virtual microphone so that a take can start.
socket="$XDG_RUNTIME_DIR/pulse/native"
pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disallow-exit \
    --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
    --load="module-null-sink sink_name=vmic_out rate=16000 channels=1" \
    --load="module-remap-source source_name=vmic master=vmic_out.monitor" \
    >"$work/pulseaudio.log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$socket"
wait_for 10 pactl info >/dev/null 2>&1 || skip "pulseaudio could not start"
pactl set-default-source vmic >/dev/null 2>&1

"$quorvel" --frobnicate >"$work/usage.log" 2>&1
[ $? -eq 2 ] || fail "an unknown argument did not exit 2"
grep -q '^Usage: quorvel' "$work/usage.log" || fail "no usage line for an unknown argument"
"$quorvel" --stop >"$work/stop-none.log" 2>&1 || fail "--stop with none running failed"
grep -q 'not running' "$work/stop-none.log" || fail "--stop with none running did not say so"
echo "arguments: ok"

export QT_QPA_PLATFORM=wayland
"$quorvel" --toggle >"$work/quorvel.log" 2>&1 &
quorvel_pid=$!
pids+=($quorvel_pid)
wait_for 30 grep -q 'Starting capture' "$work/quorvel.log" || fail "quorvel --toggle started no take"
kill -0 "$quorvel_pid" 2>/dev/null || fail "the first quorvel --toggle did not stay as the application"
# Lines of the application's log after line <mark>: since <mark> <pattern>.
lines() { wc -l <"$work/quorvel.log"; }
since() { tail -n +"$(( $1 + 1 ))" "$work/quorvel.log" | grep -qE "$2"; }
# The capture ends with its frame count, or says that none had arrived yet.
ended='Captured .* frames|no frames were captured'

# A toggle that lands while the take is still starting (or within the toggle debounce) is
# ignored by the coordinator, as a key press would be; the user presses again.
stopped=""
for attempt in 1 2 3 4 5; do
    sleep 0.5
    mark=$(lines)
    "$quorvel" --toggle >"$work/toggle-2.log" 2>&1 || fail "the second quorvel --toggle failed"
    grep -q 'Handed "toggle"' "$work/toggle-2.log" || fail "the second quorvel --toggle was not handed over"
    if wait_for 5 since "$mark" "$ended"; then stopped=1; break; fi
done
[ -n "$stopped" ] || fail "quorvel --toggle did not stop the take"
since "$mark" 'Command-line action "toggle" recording true' || fail "the stop did not find the take running"
echo "quorvel --toggle: ok"

# Hold-to-talk as a desktop binds it: --start on the key press, --stop on its release. A start
# while the last take is still processing is refused, so the press is repeated until it takes.
started=""
for attempt in 1 2 3 4 5 6; do
    mark=$(lines)
    "$quorvel" --start >/dev/null 2>&1 || fail "quorvel --start failed"
    if wait_for 5 since "$mark" 'Starting capture'; then started=1; break; fi
done
[ -n "$started" ] || fail "quorvel --start started no take"
stopped=""
for attempt in 1 2 3 4 5; do
    sleep 0.5
    mark=$(lines)
    "$quorvel" --stop >/dev/null 2>&1 || fail "quorvel --stop failed"
    if wait_for 5 since "$mark" "$ended"; then stopped=1; break; fi
done
[ -n "$stopped" ] || fail "quorvel --stop did not stop the take"
since "$mark" 'Command-line action "stop" recording true' || fail "--stop did not find the take running"
echo "quorvel --start/--stop: ok"
echo "PASS"
