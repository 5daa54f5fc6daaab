#!/usr/bin/env bash
# A push-to-talk take in the application: with a Parakeet folder and refinement off, holding
# Ctrl+Super while speaking puts the words into the X text field in front, and the history keeps
# the same text.
. "$(dirname "$0")/world.sh"

world_start
world_make_parakeet "put the words where you type"
world_onboarded_parakeet
world_start_app

world_open_field editor
world_push_to_talk "put the words where you type"
world_wait_for 60 sh -c '[ -s "$1" ]' _ "$WORLD_DIR/editor.txt" || world_fail "no text arrived in the field"
arrived=$(date +%s%N)
text="$(world_field_text editor)"
world_wait_history 10 "$text" || world_fail "the history holds '$(world_history)', the field '$text'"
case "$text" in
*"put the words where you type"*) ;;
*) world_fail "the field holds '$text'" ;;
esac
world_note "push-to-talk: ok ('$text'; key release to text $(( (arrived - WORLD_RELEASED_NS) / 1000000 )) ms)"
world_close_field

# Ctrl still held when the text is pasted (let go of a moment after Super): the paste lets go of it
# for its own chord and does not press it again, so no key stays down after the user let go.
world_open_field late-ctrl
before="$(world_log_count "$WORLD_RECORDING_LINE")"
world_keys press Control_L Super_L
world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "holding Ctrl+Super did not start a recording"
world_speak "put the words where you type"
injected="$(world_log_count "Injected [0-9]+ characters")"
world_keys release Super_L
world_wait_log_more 60 "Injected [0-9]+ characters" "$injected" || world_fail "the take with Ctrl held was not pasted"
world_wait_for 10 sh -c '[ -s "$1" ]' _ "$WORLD_DIR/late-ctrl.txt" || world_fail "no text arrived with Ctrl held"
held="$("$E2E_KEYS" held Control_L Super_L)" && [ -z "$held" ] \
    || world_fail "after the paste the server still has down: $held"
world_keys release Control_L
held="$("$E2E_KEYS" held Control_L Super_L Shift_L)" || world_fail "after letting go, still down: $held"
world_note "paste with Ctrl still held: no key left down"
world_stop_app TERM
world_pass
