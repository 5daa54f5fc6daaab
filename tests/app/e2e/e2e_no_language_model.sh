#!/usr/bin/env bash
# Refinement on but no language model on the machine (and none reachable): the raw transcript is
# still delivered and stored, for push-to-talk and the toggle shortcut alike, and the result card
# says why there is no refinement.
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
# The result card says why there is no refinement: no connection was ever made (nothing
# "dropped"), and where the control that tries again is.
# (A machine short of disk space never tries the download; it says so instead.)
if world_log_has "LLM disabled — insufficient resources"; then
    world_note "no language model: too little disk space here to try the download"
else
    world_wait_ui 20 "there's no network connection. Click Retry download in Settings → AI Refinement" \
        || { world_ui_dump; world_fail "the result card does not say why refinement is missing"; }
    world_ui_has "the network connection dropped" && { world_ui_dump; world_fail "a connection that never was is said to have dropped"; }
    world_note "no language model: the reason named truthfully"
fi
world_stop_app TERM
world_pass
