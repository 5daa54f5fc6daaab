#!/usr/bin/env bash
# A take delivered while the disk that holds the preferences is full keeps its history entry: the
# text still reaches the window in front, the stored file stays whole, and the entry is written
# once space returns, while the application runs, without another take.
. "$(dirname "$0")/world.sh"

world_start
words="remember this when the disk is full"
world_make_parakeet "$words"
# The preferences' folder on a small file system of its own, to be filled up.
folder="$XDG_CONFIG_HOME/Quorvel"
mkdir -p "$folder"
world_mount_small "$folder" 512k
world_onboarded_parakeet
world_start_app

dd if=/dev/zero of="$folder/filler" bs=4096 >/dev/null 2>&1
[ "$(df --output=avail "$folder" | tail -1)" -eq 0 ] || world_fail "the small file system is not full"
before="$(cat "$(world_defaults_file)")"
world_open_field editor
world_toggle_take "$words"
world_wait_field 60 editor "$words" || world_fail "the take did not arrive (field: '$(world_field_text editor)')"
world_wait_log 10 "Transcript history save failed" || world_fail "the failed history write was not reported"
sleep 1 # the preferences written a moment after a take fail too
[ "$(world_history_count)" = 0 ] || world_fail "the full disk took the entry"
[ "$(cat "$(world_defaults_file)")" = "$before" ] || world_fail "the failed writes changed the stored file"
world_close_field
world_raise_main
world_wait_ui 10 "We couldn't save the latest history change." \
    || { world_ui_dump; world_fail "the main window does not say the history was not saved"; }
world_note "full disk: text delivered, stored file untouched, the failed save on screen"

rm -f "$folder/filler"
world_wait_for 45 world_history_is "$words" \
    || world_fail "the entry was not written once space returned ('$(world_history | head -1)')"
notice_gone() { ! world_ui_has "We couldn't save the latest history change."; }
world_wait_for 10 notice_gone || world_fail "the notice stayed after the entry was written"
world_note "space back: entry written, notice gone"
world_stop_app TERM
[ "$WORLD_APP_STATUS" = 0 ] || world_fail "the application ended with status $WORLD_APP_STATUS"
[ "$(world_history_count)" = 1 ] || world_fail "the history holds $(world_history_count) entries after quitting"
world_pass
