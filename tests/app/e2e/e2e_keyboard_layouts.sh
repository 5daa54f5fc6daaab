#!/usr/bin/env bash
# Dictation under other keyboard layouts: for us, dvorak, de, fr, "ru,us" (a first layout with
# no Latin letters) and plain "ru" (no Latin layout at all: D is the key engraved with it), the toggle shortcut Super+Shift+D and Ctrl+Super push-to-talk each start a
# take whose text is pasted into the field in front.
#   e2e_keyboard_layouts.sh before-start   the layout is set before the application starts
#   e2e_keyboard_layouts.sh while-running  the layout changes while the application runs
#   e2e_keyboard_layouts.sh recorder       under "ru,us", Super+Shift+K recorded in Settings →
#                                          Triggers & Output is stored as such and starts a take
# The key tool presses the keys that type D, Ctrl and Super in the layout in force, as a user
# reading the key caps would.
. "$(dirname "$0")/world.sh"

mode="${1:-before-start}"
layouts=(us dvorak de fr ru,us ru)

world_start
world_need setxkbmap
world_make_parakeet "put the words where you type"
world_onboarded_parakeet

# set_layout <"us" | "us dvorak" | "ru,us">: the layout of the X server's keyboard.
set_layout() {
    case "$1" in
    dvorak) setxkbmap -layout us -variant dvorak ;;
    *) setxkbmap -layout "$1" -variant "" ;;
    esac || world_fail "setxkbmap $1 failed"
}

# takes <layout> <number>: a toggle take and a push-to-talk take, each pasted into a fresh field.
takes() {
    local layout="$1" n="$2" text
    world_open_field "toggle-$n"
    world_toggle_take "put the words where you type"
    world_wait_for 60 sh -c '[ -s "$1" ]' _ "$WORLD_DIR/toggle-$n.txt" \
        || world_fail "$layout ($mode): the toggle take pasted nothing"
    text="$(world_field_text "toggle-$n")"
    case "$text" in *"put the words where you type"*) ;; *) world_fail "$layout ($mode): the field holds '$text'" ;; esac
    world_close_field

    world_open_field "push-$n"
    world_push_to_talk "put the words where you type"
    world_wait_for 60 sh -c '[ -s "$1" ]' _ "$WORLD_DIR/push-$n.txt" \
        || world_fail "$layout ($mode): the push-to-talk take pasted nothing"
    text="$(world_field_text "push-$n")"
    case "$text" in *"put the words where you type"*) ;; *) world_fail "$layout ($mode): the field holds '$text'" ;; esac
    world_close_field
    world_note "$layout ($mode): toggle and push-to-talk pasted"
}

n=0
case "$mode" in
before-start)
    for layout in "${layouts[@]}"; do
        n=$((n + 1))
        set_layout "$layout"
        world_start_app
        takes "$layout" "$n"
        world_stop_app TERM
    done
    ;;
while-running)
    set_layout us
    world_start_app
    # From us to each layout in turn, and back to us from the last: the shortcut's key moves.
    for layout in dvorak de fr ru,us ru us; do
        n=$((n + 1))
        moved="$(world_log_count 'Keyboard layout changed; shortcut grabs moved')"
        seen="$(world_log_count 'Keyboard layout changed')"
        set_layout "$layout"
        # The application says when it has read each new layout, moved or not.
        world_wait_log_more 10 'Keyboard layout changed' "$seen" \
            || world_fail "$layout ($mode): the application did not notice the new layout"
        # dvorak moves D, and so does the next one back; the others leave it where it was.
        if [ "$layout" = dvorak ] || [ "$n" -eq 2 ]; then
            world_wait_log_more 5 'Keyboard layout changed; shortcut grabs moved' "$moved" \
                || world_fail "$layout ($mode): the grab did not follow the new layout"
        fi
        takes "$layout" "$n"
    done
    world_stop_app TERM
    ;;
recorder)
    set_layout ru,us
    world_start_app
    # The window's controls reach the accessibility bus a moment after start (later in a slow build).
    world_wait_for 30 world_ui_press "Settings" || { world_ui_dump; world_fail "could not open the Settings"; }
    world_wait_for 10 world_ui_press "Triggers & Output" || { world_ui_dump; world_fail "could not open Triggers & Output"; }
    # The recorder as a keyboard user starts it: focused, then Space.
    world_wait_for 10 world_ui_focus "Custom shortcut (press to toggle recording)" \
        || { world_ui_dump; world_fail "could not focus the shortcut recorder"; }
    world_keys tap space
    sleep 0.5
    # The key of K, which types the Cyrillic El in the first layout.
    world_keys tap Super_L+Shift_L+k
    sleep 1
    world_stop_app TERM
    [ "$(world_pref Vostrimane.toggleDictation)" = '"super+shift+k"' ] \
        || world_fail "the stored shortcut is $(world_pref Vostrimane.toggleDictation)"
    world_start_app
    world_open_field recorded
    before="$(world_log_count "$WORLD_RECORDING_LINE")"
    world_keys tap Super_L+Shift_L+k
    world_wait_log_more 10 "$WORLD_RECORDING_LINE" "$before" || world_fail "the recorded Super+Shift+K started no take"
    world_speak "put the words where you type"
    sleep 0.5
    world_keys tap Super_L+Shift_L+k
    world_wait_for 60 sh -c '[ -s "$1" ]' _ "$WORLD_DIR/recorded.txt" || world_fail "the take with the recorded shortcut pasted nothing"
    world_note "ru,us (recorder): Super+Shift+K recorded, stored and dictating"
    world_stop_app TERM
    ;;
*) world_fail "unknown mode $mode" ;;
esac
world_pass
