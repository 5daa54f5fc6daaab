#!/usr/bin/env bash
# No input device at all: push-to-talk and the toggle shortcut record nothing, the application
# keeps running, and nothing takes the focus from the window the user was typing in.
. "$(dirname "$0")/world.sh"

world_start
world_make_parakeet
world_onboarded_parakeet
world_remove_microphone
world_start_app
world_open_field editor

world_keys press Control_L Super_L
world_wait_log 10 "Ctrl\+Super pressed" || world_fail "the chord was not seen"
sleep 1
world_keys release Super_L Control_L
world_front_is editor || world_fail "push-to-talk without a microphone took the focus ('$(world_front_title)' is in front)"
world_note "push-to-talk without a microphone: ok"

world_keys tap Super_L+Shift_L+d
sleep 2
world_front_is editor || world_fail "the toggle shortcut without a microphone took the focus ('$(world_front_title)' is in front)"
world_log_has "$WORLD_RECORDING_LINE" && world_fail "recorded without a microphone"
world_app_running || world_fail "the application ended without a microphone"
world_note "toggle without a microphone: ok"
world_stop_app TERM
world_pass
