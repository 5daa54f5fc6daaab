#!/usr/bin/env bash
# Dictation end to end in the private world of tests/shared/world_base.sh: an X server (Xvfb, with
# openbox as the EWMH window manager; E2E_NO_WM=1 runs without one) and a PulseAudio whose default
# source plays espeak-ng speech, no session bus. The real coordinator, hotkeys and text injector
# run in e2e_dictation (recognising with PocketSphinx and a grammar of the three sentences when it
# was built with it); XTest plays the user's keys; the words spoken must arrive in a separate X
# client's text field through the clipboard and a synthetic paste.
# Cases: push-to-talk (Ctrl+Super), the toggle shortcut (Super+Shift+D), a terminal-class window
# (Ctrl+Shift+V), a window closed while its text is processed, and no microphone.
# Exits 77 (skipped) only when Xvfb or PulseAudio cannot start.
#   e2e_dictation.sh <e2e_dictation> <e2e_textfield> <e2e_keys>
. "$(dirname "${BASH_SOURCE[0]}")/../../shared/world_base.sh"

driver="$1"
export E2E_FIELD="$2" E2E_KEYS="$3"
world_begin dictation
world_need paplay espeak-ng sox
world_start_x ${E2E_NO_WM:+--no-wm}
echo "display $DISPLAY"
echo "window manager: ${WORLD_WM:-none (focus fallback)}"
world_start_sound
log="$WORLD_DIR/driver.log"

# Three sentences; with PocketSphinx built in, the driver's recogniser knows exactly these, so the
# text that arrives shows which one was heard.
sentences=("put the words where you type" "open the window and close the door" "send the message to my team")
export E2E_GRAMMAR="$(IFS='|'; echo "${sentences[*]}")"
for sentence in "${sentences[@]}"; do world_render_speech "$sentence"; done

# start_driver <log name>: the dictation path, composed as in the application, until it is ready.
driver_pid=""
start_driver() {
    "$driver" >"$WORLD_DIR/$1.log" 2>&1 &
    driver_pid=$!
    WORLD_PIDS+=($driver_pid)
    world_wait_for 20 grep -q '^ready$' "$WORLD_DIR/$1.log"
}
stop_driver() { kill "$driver_pid" 2>/dev/null; wait "$driver_pid" 2>/dev/null; }

start_driver driver || world_fail "the dictation driver did not start"
grep -q '^trusted: yes$' "$log" || world_fail "XTest is not usable on the test display"
grep '^status:' "$log" && world_fail "global keys reported unavailable"
grep '^recogniser:' "$log"
scripted="Quorvel puts the words where you type."
# expect <n>: the text the driver delivers for sentence n.
expect() { if grep -q '^recogniser: pocketsphinx$' "$log"; then echo "${sentences[$1]}"; else echo "$scripted"; fi; }
# start_take <keys…>: presses the keys (world_keys) and waits until the driver records.
start_take() {
    local recordings
    recordings=$(world_count "$log" '^recording$')
    world_keys "$@"
    world_wait_for 5 world_count_more "$log" '^recording$' "$recordings"
}

# 0. A second instance cannot take the toggle shortcut from the first, and says so.
"$driver" >"$WORLD_DIR/driver-second.log" 2>&1 &
second_pid=$!
WORLD_PIDS+=($second_pid)
world_wait_for 20 grep -q '^ready$' "$WORLD_DIR/driver-second.log" || world_fail "the second instance did not start"
grep -q '^status: Another program already uses Super+Shift+D' "$WORLD_DIR/driver-second.log" \
    || world_fail "a shortcut held by another program was not reported"
kill "$second_pid" 2>/dev/null; wait "$second_pid" 2>/dev/null
echo "shortcut taken by another program: ok"

# 1. Push-to-talk: hold Ctrl+Super, speak, release.
world_open_field editor
first="$(expect 0)"
start_take press Control_L Super_L || world_fail "holding Ctrl+Super did not start a recording"
world_speak "${sentences[0]}"
# Ctrl let go first and Super still held while the text is pasted: the paste must stay Ctrl+V.
released=$(date +%s%N)
world_keys release Control_L
world_wait_field 10 editor "$first" || world_fail "push-to-talk text did not arrive (field: '$(world_field_text editor)')"
arrived=$(date +%s%N)
world_keys release Super_L
grep -q "^inject: $first -> Gedit$" "$log" || world_fail "the paste target was not the front window"
echo "push-to-talk: ok ($first; key release to text in the field $(( (arrived - released) / 1000000 )) ms)"

# 2. The toggle shortcut: Super+Shift+D starts, speech, Super+Shift+D stops.
second="$(expect 1)"
start_take tap Super_L+Shift_L+d || world_fail "Super+Shift+D did not start a recording"
world_speak "${sentences[1]}"
sleep 0.5 # past the toggle debounce
world_keys tap Super_L+Shift_L+d
world_wait_field 10 editor "$first$second" || world_fail "toggle text did not arrive (field: '$(world_field_text editor)')"
echo "toggle shortcut: ok ($second)"
world_close_field

# 3. A terminal-class window pastes with Ctrl+Shift+V.
world_open_field terminal --terminal
third="$(expect 2)"
start_take press Control_L Super_L || world_fail "holding Ctrl+Super did not start a recording"
world_speak "${sentences[2]}"
world_keys release Super_L Control_L
world_wait_field 10 terminal "$third" || world_fail "terminal text did not arrive (field: '$(world_field_text terminal)')"
grep -q "^inject: $third -> Konsole$" "$log" || world_fail "the terminal was not recognised by its class"
echo "terminal: ok ($third)"
world_close_field

# 4. The window closes while its take is processed: the text stays on the clipboard.
stop_driver
log="$WORLD_DIR/driver-closing.log"
E2E_PROCESS_DELAY_MS=1500 start_driver driver-closing || world_fail "the second driver did not start"
world_open_field closing
start_take press Control_L Super_L || world_fail "no recording for the closing window"
world_speak "${sentences[0]}"
world_keys release Super_L Control_L
world_wait_for 5 grep -q '^take:' "$log" || world_fail "the take was not processed"
world_close_field
world_wait_for 10 grep -q "^info: Copied to clipboard" "$log" || world_fail "no clipboard-only notice after the window closed"
grep -q "^clipboard: $first$" "$log" || world_fail "the text is not on the clipboard"
[ -z "$(world_field_text closing)" ] || world_fail "text reached a closed window"
echo "window closed mid-delivery: ok"
stop_driver

# 5. No microphone: the sound server has no source at all.
world_remove_microphone
log="$WORLD_DIR/driver-nomic.log"
start_driver driver-nomic || world_fail "the no-microphone driver did not start"
world_keys tap Super_L+Shift_L+d
world_wait_for 10 grep -q '^error: ' "$log" || world_fail "no error line without a microphone"
grep -q '^recording$' "$log" && world_fail "recorded without a microphone"
kill -0 "$driver_pid" 2>/dev/null || world_fail "the driver died without a microphone"
echo "no microphone: ok ($(grep -m1 '^error: ' "$log"))"
world_pass
