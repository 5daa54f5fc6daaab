#!/usr/bin/env bash
# A download staged at a commit the hub no longer has (the branch moved on): the hub answers 404 for
# that commit, so the staged list and its bytes go, the hub is asked for its branch and file list
# anew, and the set installs at the hub's commit on the same launch.
. "$(dirname "$0")/world.sh"

world_start
hub="$WORLD_DIR/hub"
world_make_parakeet "put the words where you type" "$hub/parakeet"
world_start_hub "$hub" "$hub/parakeet"

# An interrupted attempt of the set at another commit: its record and half of the weights.
staging="$(world_speech_models_dir)/.quorvel-staging-parakeet-0000000000000000000000000000000000000000"
mkdir -p "$staging"
head -c 1000 "$hub/parakeet/model.safetensors" >"$staging/model.safetensors"
"$E2E_PYTHON" "$WORLD_HERE/e2e_models.py" record "$hub/parakeet" "$staging/.quorvel-pin.json" \
    "$WORLD_PARAKEET_REPO" "$(printf '5%.0s' {1..40})" || world_fail "could not write the staged record"

world_onboarded_parakeet
world_start_app
world_wait_log 120 "Pipeline ready" || world_fail "the set did not install past the stale record"
world_log_has "the hub has no commit the recorded list names" || world_fail "the stale record was not named"
world_log_has "default branch is at commit 7777777777777777777777777777777777777777" \
    || world_fail "the hub's branch was not asked anew"
world_log_has "Pinned download promoted" || world_fail "the set was not installed"
grep -q '"commit": "7777777777777777777777777777777777777777"' \
    "$(world_speech_models_dir)/${WORLD_PARAKEET_REPO//\//--}/.quorvel-pin.json" \
    || world_fail "the installed set does not record the hub's commit"
[ ! -e "$staging" ] || world_fail "the stale staging folder stayed"
world_note "stale staged record: discarded, listed anew, installed"
world_stop_app TERM
world_pass
