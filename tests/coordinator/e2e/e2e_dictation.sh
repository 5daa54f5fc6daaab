#!/usr/bin/env bash
# Dictation end to end on a private X server (Xvfb, with openbox as the EWMH window manager when
# it is installed; E2E_NO_WM=1 runs without one) and a private PulseAudio whose default source
# plays espeak-ng speech. The real coordinator, hotkeys and text injector run in e2e_dictation
# (recognising with PocketSphinx and a grammar of the three sentences when it was built with it);
# XTest plays the user's keys; the words spoken must arrive in a separate X client's text field
# through the clipboard and a synthetic paste.
# Cases: push-to-talk (Ctrl+Super), the toggle shortcut (Super+Shift+D), a terminal-class window
# (Ctrl+Shift+V), a window closed while its text is processed, and no microphone.
# Exits 77 (skipped) only when Xvfb or PulseAudio cannot start.
set -uo pipefail

driver="$1"
field="$2"
keys="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-dictation-e2e.XXXXXX")"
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
# wait_for <seconds> <command…>: polls the command every 50 ms.
wait_for() {
    local limit=$(( $1 * 20 )); shift
    for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.05; done
    return 1
}
count() { grep -c -- "$2" "$1" 2>/dev/null || true; }
# Checks evaluated afresh at every poll.
more_recordings() { [ "$(count "$1" '^recording$')" -gt "$2" ]; }
field_is() { [ "$(cat "$work/$1.txt" 2>/dev/null)" = "$2" ]; }

# A private session: no session bus, no user's servers, works as root and in parallel.
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share"
unset DBUS_SESSION_BUS_ADDRESS PULSE_SERVER PULSE_COOKIE WAYLAND_DISPLAY XDG_SESSION_TYPE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR/pulse" && chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="${E2E_LOG_RULES:-*.debug=false}"

command -v Xvfb >/dev/null || skip "Xvfb is not installed"
command -v pulseaudio >/dev/null || skip "pulseaudio is not installed"
for tool in pactl paplay espeak-ng sox; do command -v "$tool" >/dev/null || fail "$tool is missing"; done

# X server on a free display number of its own choosing.
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 5>&-
wait_for 10 test -s "$work/display" || skip "Xvfb could not start"
export DISPLAY=":$(head -1 "$work/display")"
echo "display $DISPLAY"

# A window manager that answers _NET_ACTIVE_WINDOW, without key bindings of its own.
if [ -z "${E2E_NO_WM:-}" ] && command -v openbox >/dev/null; then
    cat >"$work/openbox.xml" <<'XML'
<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <keyboard></keyboard><mouse></mouse>
</openbox_config>
XML
    openbox --config-file "$work/openbox.xml" >"$work/openbox.log" 2>&1 &
    pids+=($!)
    if command -v xprop >/dev/null; then
        wait_for 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window' \
            || fail "openbox did not start"
    else
        sleep 1 # without xprop, give it a moment to take over the screen
    fi
    echo "window manager: openbox"
else
    echo "window manager: none (focus fallback)"
fi

# Sound server with a virtual microphone fed by a null sink.
socket="$XDG_RUNTIME_DIR/pulse/native"
pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disallow-exit \
    --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
    --load="module-null-sink sink_name=vmic_out format=float32le rate=44100 channels=2 norewinds=1" \
    --load="module-remap-source source_name=vmic master=vmic_out.monitor" \
    >"$work/pulseaudio.log" 2>&1 &
pa_pid=$!
pids+=($pa_pid)
export PULSE_SERVER="unix:$socket"
wait_for 10 pactl info >/dev/null 2>&1 || { kill -0 "$pa_pid" 2>/dev/null || skip "pulseaudio could not start"; skip "pulseaudio did not answer"; }
pactl set-default-source vmic || fail "could not select the virtual microphone"
pactl set-default-sink vmic_out || fail "could not select the virtual sink"

# Three sentences; with PocketSphinx built in, the driver's recogniser knows exactly these, so the
# text that arrives shows which one was heard.
sentences=("put the words where you type" "open the window and close the door" "send the message to my team")
export E2E_GRAMMAR="$(IFS='|'; echo "${sentences[*]}")"
for i in 0 1 2; do
    espeak-ng -s 140 -w "$work/speech$i.wav" "${sentences[$i]}" || fail "espeak-ng failed"
    sox "$work/speech$i.wav" -r 44100 -c 2 "$work/mic$i.wav" pad 0.2 0.3 || fail "sox failed"
done

# The dictation path, composed as in the application.
"$driver" >"$work/driver.log" 2>&1 &
driver_pid=$!
pids+=($driver_pid)
wait_for 20 grep -q '^ready$' "$work/driver.log" || fail "the dictation driver did not start"
grep -q '^trusted: yes$' "$work/driver.log" || fail "XTest is not usable on the test display"
grep '^status:' "$work/driver.log" && fail "global keys reported unavailable"
grep '^recogniser:' "$work/driver.log"
scripted="Quorvel puts the words where you type."
# expect <n>: the text the driver delivers for sentence n.
expect() { if grep -q '^recogniser: pocketsphinx$' "$work/driver.log"; then echo "${sentences[$1]}"; else echo "$scripted"; fi; }
field_pid=""
# open_field <name> [--terminal]: starts a text field window and waits until it is in front.
open_field() {
    local name="$1"; shift
    "$field" "$work/$name.txt" "$@" --title "$name" >"$work/field-$name.log" 2>&1 &
    field_pid=$!
    pids+=($field_pid)
    sleep 1.2 # mapped, activated by the window manager, focus settled
    kill -0 "$field_pid" 2>/dev/null || fail "the text field $name did not start"
}
speak() { paplay --latency-msec=60 --device=vmic_out "$work/mic$1.wav" || fail "paplay failed"; }
field_text() { cat "$work/$1.txt" 2>/dev/null; }

# 0. A second instance cannot take the toggle shortcut from the first, and says so.
"$driver" >"$work/driver-second.log" 2>&1 &
second_pid=$!
pids+=($second_pid)
wait_for 20 grep -q '^ready$' "$work/driver-second.log" || fail "the second instance did not start"
grep -q '^status: Another program already uses Super+Shift+D' "$work/driver-second.log" \
    || fail "a shortcut held by another program was not reported"
kill "$second_pid" 2>/dev/null; wait "$second_pid" 2>/dev/null
echo "shortcut taken by another program: ok"

# 1. Push-to-talk: hold Ctrl+Super, speak, release.
open_field editor
first="$(expect 0)"
recordings=$(count "$work/driver.log" '^recording$')
"$keys" press Control_L Super_L || fail "XTest key press failed"
wait_for 5 more_recordings "$work/driver.log" "$recordings" || fail "holding Ctrl+Super did not start a recording"
speak 0
# Ctrl let go first and Super still held while the text is pasted: the paste must stay Ctrl+V.
released=$(date +%s%N)
"$keys" release Control_L
wait_for 10 field_is editor "$first" || fail "push-to-talk text did not arrive (field: '$(field_text editor)')"
arrived=$(date +%s%N)
"$keys" release Super_L
grep -q "^inject: $first -> Gedit$" "$work/driver.log" || fail "the paste target was not the front window"
echo "push-to-talk: ok ($first; key release to text in the field $(( (arrived - released) / 1000000 )) ms)"

# 2. The toggle shortcut: Super+Shift+D starts, speech, Super+Shift+D stops.
second="$(expect 1)"
recordings=$(count "$work/driver.log" '^recording$')
"$keys" tap Super_L+Shift_L+d
wait_for 5 more_recordings "$work/driver.log" "$recordings" || fail "Super+Shift+D did not start a recording"
speak 1
sleep 0.5 # past the toggle debounce
"$keys" tap Super_L+Shift_L+d
wait_for 10 field_is editor "$first$second" || fail "toggle text did not arrive (field: '$(field_text editor)')"
echo "toggle shortcut: ok ($second)"
kill "$field_pid" 2>/dev/null

# 3. A terminal-class window pastes with Ctrl+Shift+V.
open_field terminal --terminal
third="$(expect 2)"
recordings=$(count "$work/driver.log" '^recording$')
"$keys" press Control_L Super_L
wait_for 5 more_recordings "$work/driver.log" "$recordings" || fail "holding Ctrl+Super did not start a recording"
speak 2
"$keys" release Super_L Control_L
wait_for 10 field_is terminal "$third" || fail "terminal text did not arrive (field: '$(field_text terminal)')"
grep -q "^inject: $third -> Konsole$" "$work/driver.log" || fail "the terminal was not recognised by its class"
echo "terminal: ok ($third)"
kill "$field_pid" 2>/dev/null

# 4. The window closes while its take is processed: the text stays on the clipboard.
kill "$driver_pid" 2>/dev/null; wait "$driver_pid" 2>/dev/null
E2E_PROCESS_DELAY_MS=1500 "$driver" >"$work/driver-closing.log" 2>&1 &
driver_pid=$!
pids+=($driver_pid)
wait_for 20 grep -q '^ready$' "$work/driver-closing.log" || fail "the second driver did not start"
open_field closing
"$keys" press Control_L Super_L
wait_for 5 grep -q '^recording$' "$work/driver-closing.log" || fail "no recording for the closing window"
speak 0
"$keys" release Super_L Control_L
wait_for 5 grep -q '^take:' "$work/driver-closing.log" || fail "the take was not processed"
kill "$field_pid" 2>/dev/null; wait "$field_pid" 2>/dev/null
wait_for 10 grep -q "^info: Copied to clipboard" "$work/driver-closing.log" \
    || fail "no clipboard-only notice after the window closed"
grep -q "^clipboard: $first$" "$work/driver-closing.log" || fail "the text is not on the clipboard"
[ -z "$(field_text closing)" ] || fail "text reached a closed window"
echo "window closed mid-delivery: ok"
kill "$driver_pid" 2>/dev/null; wait "$driver_pid" 2>/dev/null

# 5. No microphone: the sound server has no source at all.
pactl unload-module module-remap-source >/dev/null 2>&1
pactl unload-module module-null-sink >/dev/null 2>&1
"$driver" >"$work/driver-nomic.log" 2>&1 &
driver_pid=$!
pids+=($driver_pid)
wait_for 20 grep -q '^ready$' "$work/driver-nomic.log" || fail "the no-microphone driver did not start"
"$keys" tap Super_L+Shift_L+d
wait_for 10 grep -q '^error: ' "$work/driver-nomic.log" || fail "no error line without a microphone"
grep -q '^recording$' "$work/driver-nomic.log" && fail "recorded without a microphone"
kill -0 "$driver_pid" 2>/dev/null || fail "the driver died without a microphone"
echo "no microphone: ok ($(grep -m1 '^error: ' "$work/driver-nomic.log"))"
echo "PASS"
