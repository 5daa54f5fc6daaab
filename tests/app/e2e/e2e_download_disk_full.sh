#!/usr/bin/env bash
# The disk fills during a model download, while a small file is written (it sits in the file's
# buffer until the flush): the window names the full disk, not the connection, and the partial file
# and the staged list go; once space returns, Retry installs the set.
. "$(dirname "$0")/world.sh"

world_start
hub="$WORLD_DIR/hub"
world_make_parakeet "put the words where you type" "$hub/parakeet"
# config.json (a few hundred bytes) is answered only once the disk is full.
E2E_HUB_HOLD=config.json world_start_hub "$hub" "$hub/parakeet"

# The speech models' folder on a small file system of its own: room for the check before the
# download (the set and 64 MiB to spare), filled once the download is under way.
models="$(world_speech_models_dir)"
mkdir -p "$models"
world_mount_small "$models" 80m

world_onboarded_parakeet
world_start_app
world_wait_for 60 test -e "$hub/release.held" || world_fail "the download did not ask for config.json"
dd if=/dev/zero of="$models/filler" bs=64k >/dev/null 2>&1
[ "$(df --output=avail "$models" | tail -1)" -eq 0 ] || world_fail "the small file system is not full"
touch "$hub/release"
world_wait_ui 60 "there isn't enough disk space" \
    || { world_ui_dump; world_fail "the window does not name the full disk"; }
world_ui_has "check your connection" && { world_ui_dump; world_fail "a full disk is blamed on the connection"; }
staging="$models/.quorvel-staging-parakeet-0000000000000000000000000000000000000000"
[ ! -e "$staging/config.json" ] || world_fail "the partial file stayed"
[ ! -e "$staging/.quorvel-pin.json" ] || world_fail "the staged list stayed"
world_note "disk full at the flush: named, partial file and list removed"

rm -f "$models/filler"
world_ui_press "Retry" || { world_ui_dump; world_fail "could not press Retry"; }
world_wait_log 120 "Pipeline ready" || world_fail "Retry did not install the set"
world_log_has "Pinned download promoted" || world_fail "the set was not installed"
world_note "space back, Retry: installed"
world_stop_app TERM
world_pass
