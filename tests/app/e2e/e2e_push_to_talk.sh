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
world_stop_app TERM
world_pass
