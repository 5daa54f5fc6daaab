#!/usr/bin/env bash
# Refinement on but no language model on the machine (and none reachable): the raw transcript is
# still delivered and stored, for push-to-talk and the toggle shortcut alike.
. "$(dirname "$0")/world.sh"

world_start
words="put the words where you type"
world_make_parakeet "$words"
world_onboarded_parakeet true
world_start_app

world_open_field editor
world_push_to_talk "$words"
world_wait_field 60 editor "$words" || world_fail "push-to-talk: the raw transcript did not arrive (field: '$(world_field_text editor)')"
world_wait_history 10 "$words" || world_fail "push-to-talk: the history holds '$(world_history | head -1)'"
[ "$(world_history rawTranscript | head -1)" = "$words" ] || world_fail "the raw transcript was not stored"
world_note "push-to-talk without a language model: ok"

world_toggle_take "$words"
world_wait_field 60 editor "$words$words" || world_fail "toggle: the raw transcript did not arrive (field: '$(world_field_text editor)')"
world_wait_history 10 "$words" || world_fail "toggle: the history holds '$(world_history | head -1)'"
world_note "toggle without a language model: ok"
world_stop_app TERM
world_pass
