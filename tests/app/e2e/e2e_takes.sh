#!/usr/bin/env bash
# Takes of every kind reach the window in front, and the history keeps what was delivered: push-to-
# talk and the toggle shortcut into an X text field and into a stock xterm, then toggle, push-to-
# talk and toggle again in a row (the chord must stay alive after a toggle take), and a toggle take
# whose stop key is still held when the text arrives.
. "$(dirname "$0")/world.sh"

world_start
words="put the words where you type"
world_make_parakeet "$words"
world_onboarded_parakeet
world_start_app

# take <push|toggle> <window>: one take; what the window receives is the newest history entry's
# text (the same words again within a minute update that entry rather than add one).
take() {
    local kind="$1" window="$2" before after
    before="$(world_field_text "$window")"
    if [ "$kind" = push ]; then world_push_to_talk "$words"; else world_toggle_take "$words"; fi
    world_wait_for 60 sh -c '[ "$(cat "$1" 2>/dev/null)" != "$2" ]' _ "$WORLD_DIR/$window.txt" "$before" \
        || world_fail "$kind take: nothing arrived in $window"
    local ms=$(( ($(date +%s%N) - WORLD_RELEASED_NS) / 1000000 ))
    sleep 0.3 # the rest of a paste
    after="$(world_field_text "$window")"
    after="${after#"$before"}"
    world_wait_history 10 "$after" || world_fail "$kind take into $window: '$after' arrived, the history holds '$(world_history | head -1)'"
    [ "$after" = "$words" ] || world_fail "$kind take into $window: '$after' arrived"
    world_note "$kind take into $window: ok ($ms ms)"
}

world_open_field editor
take push editor
take toggle editor
take toggle editor
take push editor
take toggle editor
# The take is pasted while the stop chord's D is still held: the keyboard is the field's again.
WORLD_STOP_HOLD=0.5 take toggle editor
world_close_field

world_open_xterm terminal
take push terminal
take toggle terminal
world_close_field

world_stop_app TERM
world_pass
