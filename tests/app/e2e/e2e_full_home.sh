#!/usr/bin/env bash
# A home folder that fills up in the middle of a take: the take stops itself and delivers what it
# had, and the main window says both that the disk cut the take short and that the history could
# not be saved. Quitting while the disk is still full keeps the unsaved entry off that disk; the
# next launch, with space again, stores it.
. "$(dirname "$0")/world.sh"

world_start
words="keep this entry when the home folder is full"
# The whole home on a small file system of its own, to be filled up mid-take.
world_mount_small "$HOME" 160m
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME"
world_make_parakeet "$words"
world_onboarded_parakeet
[ "$(df --output=avail -m "$HOME" | tail -1)" -gt 80 ] || world_fail "the models leave too little room to start a take"
world_start_app

fill_home() {
    dd if=/dev/zero of="$HOME/filler" bs=1M >/dev/null 2>&1
    dd if=/dev/zero of="$HOME/filler-tail" bs=4096 >/dev/null 2>&1
    [ "$(df --output=avail "$HOME" | tail -1)" -eq 0 ] || world_fail "the home folder is not full"
}

world_open_field editor
world_toggle_start
world_speak "$words"
fill_home
world_wait_log 20 "Audio failed to persist to disk" || world_fail "the full disk did not stop the take"
world_wait_field 60 editor "$words" || world_fail "the take did not arrive (field: '$(world_field_text editor)')"
world_wait_log 10 "Transcript history save failed" || world_fail "the failed history write was not reported"
[ "$(world_history_count)" = 0 ] || world_fail "the full disk took the entry"
world_close_field
world_raise_main
world_wait_ui 10 "the recording stopped early" || { world_ui_dump; world_fail "no notice says the disk cut the take short"; }
world_wait_ui 10 "We couldn't save the latest history change." \
    || { world_ui_dump; world_fail "no notice says the history was not saved"; }
world_note "full home: text delivered, both notices on screen"

# Quit while still full: the entry waits off that disk.
world_stop_app TERM
[ "$WORLD_APP_STATUS" = 0 ] || world_fail "the application ended with status $WORLD_APP_STATUS"
world_log_has "kept its 1 entries in $XDG_RUNTIME_DIR/Quorvel/unsaved-history-" \
    || world_fail "the quit kept no copy of the unsaved history"
[ "$(world_history_count)" = 0 ] || world_fail "the full disk took the entry at quit"
world_note "quit while full: entry kept in the runtime folder"

rm -f "$HOME/filler" "$HOME/filler-tail"
world_start_app
world_wait_history 20 "$words" || world_fail "the next launch did not store the kept entry ('$(world_history | head -1)')"
world_log_has "Stored the history kept at the last quit" || world_fail "the launch did not say it stored the kept entry"
ls "$XDG_RUNTIME_DIR"/Quorvel/unsaved-history-* >/dev/null 2>&1 && world_fail "the stored copy was not removed"
world_stop_app TERM
[ "$(world_history_count)" = 1 ] || world_fail "the history holds $(world_history_count) entries after quitting"
world_pass
