#!/usr/bin/env bash
# An offline machine whose speech model was fetched elsewhere with the hub's own tools and copied
# into the hub cache as the README says: Quorvel finds Parakeet there at its pin (the default
# branch, named by refs/main), downloads nothing and dictates.
. "$(dirname "$0")/world.sh"

world_start
words="put the words where you type"
commit=7777777777777777777777777777777777777777
export HF_HUB_CACHE="$WORLD_DIR/hf-cache"
repo="$HF_HUB_CACHE/models--${WORLD_PARAKEET_REPO//\//--}"
snapshot="$repo/snapshots/$commit"
world_make_parakeet "$words" "$snapshot"
world_hub_cache_layout "$repo" "$snapshot"
# No network: the hub's address is a closed port on this machine.
export HF_ENDPOINT="https://127.0.0.1:9"

world_onboarded_parakeet
world_start_app
world_wait_log 120 "Parakeet model loaded from .*hf-cache/models--mlx-community--parakeet-tdt-0.6b-v3/snapshots/$commit" \
    || world_fail "Parakeet was not loaded from the hub cache"
world_log_has "Pinned download|Pinned download promoted" && world_fail "a download was attempted"

world_open_field editor
world_push_to_talk "$words"
world_wait_for 60 sh -c '[ -n "$(cat "$1" 2>/dev/null)" ]' _ "$WORLD_DIR/editor.txt" \
    || world_fail "nothing arrived in the editor"
sleep 0.3
got="$(world_field_text editor)"
[ "$got" = "$words" ] || world_fail "the take delivered '$got'"
world_close_field
[ ! -e "$(world_speech_models_dir)/${WORLD_PARAKEET_REPO//\//--}" ] || world_fail "a copy of the set was made"
world_note "offline dictation from the hub cache: ok"
world_stop_app TERM
world_pass
