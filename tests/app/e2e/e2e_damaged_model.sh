#!/usr/bin/env bash
# A speech model on disk that is not what it claims to be is never used as it is, nor left to block
# setup: e2e_damaged_model.sh MODE
#   own-cut      Quorvel's own installed weights cut short: fetched again from the hub, and a take works
#                (an abandoned staging folder beside it is reaped).
#   hub-cut      the hub cache's stored weights cut short, the hub up: left alone, Quorvel downloads its
#                own copy, and a take works.
#   hub-swapped  the hub cache's stored weights swapped for other bytes (one changed), no network: refused,
#                and the window says why; the next launch does not use them either.
. "$(dirname "$0")/world.sh"

mode="${1:?mode}"
world_start
words="put the words where you type"
hub="$WORLD_DIR/hub"
world_make_parakeet "$words" "$hub/parakeet"
weights_size="$(stat -c %s "$hub/parakeet/model.safetensors")"
if [ "$mode" = hub-swapped ]; then
    export HF_ENDPOINT="https://127.0.0.1:9" # no network: a closed port on this machine
else
    world_start_hub "$hub" "$hub/parakeet"
fi

own="$(world_speech_models_dir)/${WORLD_PARAKEET_REPO//\//--}"
case "$mode" in
own-cut)
    # Installed as a download leaves it (with its record), then cut short.
    mkdir -p "$own"
    cp "$hub/parakeet"/* "$own/"
    "$E2E_PYTHON" "$WORLD_HERE/e2e_models.py" record "$own" "$own/.quorvel-pin.json" "$WORLD_PARAKEET_REPO" \
        "$(printf '7%.0s' {1..40})" || world_fail "could not write the record"
    truncate -s $((weights_size / 2)) "$own/model.safetensors"
    # Beside it, an abandoned staging folder of a revision no longer pinned: reaped at launch.
    abandoned="$(world_speech_models_dir)/.quorvel-staging-parakeet-$(printf 'a%.0s' {1..40})"
    mkdir -p "$abandoned"
    head -c 4096 /dev/zero >"$abandoned/model.safetensors"
    ;;
hub-cut | hub-swapped)
    commit=7777777777777777777777777777777777777777
    export HF_HUB_CACHE="$WORLD_DIR/hf-cache"
    repo="$HF_HUB_CACHE/models--${WORLD_PARAKEET_REPO//\//--}"
    snapshot="$repo/snapshots/$commit"
    mkdir -p "$snapshot"
    cp "$hub/parakeet"/* "$snapshot/"
    world_hub_cache_layout "$repo" "$snapshot"
    blob="$(readlink -f "$snapshot/model.safetensors")"
    if [ "$mode" = hub-cut ]; then
        truncate -s $((weights_size / 2)) "$blob"
    else
        # The same size, one byte changed: only its digest tells it apart.
        printf '\x55' | dd of="$blob" bs=1 seek=$((weights_size - 3)) conv=notrunc status=none
    fi
    blob_sum="$(sha256sum "$blob" | cut -d' ' -f1)"
    ;;
*) world_fail "unknown mode $mode" ;;
esac

world_onboarded_parakeet
world_start_app
case "$mode" in
own-cut | hub-cut)
    world_wait_log 120 "Pipeline ready" || world_fail "setup did not finish past the damaged copy"
    if [ "$mode" = own-cut ]; then
        world_log_has "model.safetensors has $((weights_size / 2)) bytes where its download had $weights_size" \
            || world_fail "the cut file was not noticed"
    else
        world_log_has "does not match the SHA-256 it is stored under" || world_fail "the cut blob was not refused"
        [ "$(sha256sum "$blob" | cut -d' ' -f1)" = "$blob_sum" ] || world_fail "the hub cache's file was changed"
    fi
    world_log_has "Pinned download promoted" || world_fail "Quorvel's own copy was not downloaded"
    world_log_has "Parakeet model loaded from .*SpeechModels/${WORLD_PARAKEET_REPO//\//--}" \
        || world_fail "Parakeet was not loaded from Quorvel's own copy"
    world_ui_has "check your connection" && { world_ui_dump; world_fail "a damaged copy is blamed on the connection"; }
    world_open_field editor
    world_push_to_talk "$words"
    world_wait_field 60 editor "$words" || world_fail "the take did not arrive (field: '$(world_field_text editor)')"
    world_close_field
    if [ "$mode" = own-cut ]; then
        world_wait_for 10 test ! -e "$abandoned" || world_fail "the abandoned staging folder was not reaped"
        world_log_has "Reaped 1 abandoned speech model staging dir" || world_fail "the reaping was not logged"
    fi
    world_note "$mode: set aside, downloaded again, dictating"
    ;;
hub-swapped)
    world_wait_log 60 "does not match the SHA-256 it is stored under" || world_fail "the swapped blob was used"
    world_wait_ui 30 "so Quorvel no longer uses it" \
        || { world_ui_dump; world_fail "the window does not say the hub cache's copy was refused"; }
    world_log_has "Parakeet model loaded" && world_fail "the swapped weights were loaded"
    [ "$(sha256sum "$blob" | cut -d' ' -f1)" = "$blob_sum" ] || world_fail "the hub cache's file was changed"
    world_note "swapped blob: refused, named on screen"
    world_stop_app TERM
    # Remembered: the next launch neither hashes nor loads it, and says why it is not used.
    world_start_app
    world_wait_ui 60 "so Quorvel no longer uses it" \
        || { world_ui_dump; world_fail "the relaunch does not say the hub cache's copy is not used"; }
    world_log_has "does not match the SHA-256" && world_fail "the relaunch checked the refused file again"
    world_log_has "Parakeet model loaded" && world_fail "the relaunch loaded the swapped weights"
    world_note "relaunch: still refused"
    ;;
esac
world_stop_app TERM
world_pass
