#!/usr/bin/env bash
# A speech model download that arrives damaged: the window says so (not "check your connection")
# and offers Retry; once the hub serves the right bytes, Retry fetches the file list and the file
# again and the set installs.
. "$(dirname "$0")/world.sh"

world_start
hub="$WORLD_DIR/hub"
world_make_parakeet "put the words where you type" "$hub/parakeet"
E2E_HUB_FAULT=damaged world_start_hub "$hub" "$hub/parakeet"

world_onboarded_parakeet
world_start_app
world_wait_log 60 "Pinned download hash mismatch: model.safetensors" || world_fail "the damaged file was not refused"
world_wait_ui 20 "the downloaded model was damaged" || { world_ui_dump; world_fail "the window does not name the damaged download"; }
world_ui_has "check your connection" && { world_ui_dump; world_fail "a damaged download is blamed on the connection"; }
staging="$(world_speech_models_dir)/.quorvel-staging-parakeet-0000000000000000000000000000000000000000"
[ ! -e "$staging/.quorvel-pin.json" ] || world_fail "the file list that proved wrong was kept"
world_note "damaged download: named, list discarded"

touch "$hub/mended"
world_wait_for 10 test -e "$hub/mended.ack" || world_fail "the hub was not mended"
world_ui_press "Retry" || { world_ui_dump; world_fail "could not press Retry"; }
world_wait_log 120 "Pipeline ready" || world_fail "Retry did not install the mended set"
world_log_has "Pinned download promoted" || world_fail "the set was not installed"
world_note "mended hub, Retry: installed"
world_stop_app TERM
world_pass
