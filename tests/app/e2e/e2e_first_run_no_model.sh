#!/usr/bin/env bash
# The first run on a machine with no speech model and no network: the first-run window does not
# call it ready; it says no speech model is installed, why, and where to put one without a
# network, and offers Retry; the main window's Retry says it tried again and how that ended. Once
# the model is in the hub cache as the README says, Retry sets it up from there, the window is
# "All set" and a take delivers its words.
. "$(dirname "$0")/world.sh"

world_start
words="put the words where you type"
export HF_HUB_CACHE="$WORLD_DIR/hf-cache"
export HF_ENDPOINT="https://127.0.0.1:9" # no network: a closed port on this machine
world_set_pref Vostrimane.transcriptionEngine '"parakeet"'
world_set_pref Vostrimane.gemmaEnabled false
world_start_app

# The window's footer, as the accessibility tree has it (below the fold of this screen).
footer() { world_ui_dump | grep -F "$1" >/dev/null; }
world_wait_for 10 footer "no speech model is installed yet" || { world_ui_dump; world_fail "the first-run window does not say the model is missing"; }
footer "All set" && { world_ui_dump; world_fail "the first-run window says All set without a speech model"; }
footer "the model hub can't be reached. Check your connection" || { world_ui_dump; world_fail "the window does not say why"; }
footer "Without a network, put the model (≈2.5 GB) in the model hub's cache, $HF_HUB_CACHE" \
    || { world_ui_dump; world_fail "the window does not say where to put the model"; }
footer "Retry setting up the speech model" || { world_ui_dump; world_fail "the window names Retry but has none"; }
world_note "no model, no network: the first-run window says so"

# The main window's Retry with still no model and no network: it says it tried and how it ended,
# and the status line does not call a hub never reached an interrupted download.
world_ui_press "Retry" || { world_ui_dump; world_fail "could not press the main window's Retry"; }
world_wait_ui 30 "Tried again at" || { world_ui_dump; world_fail "Retry did not say how it ended"; }
world_ui_has "no speech model is on this computer" || { world_ui_dump; world_fail "the failure after Retry is gone"; }
world_ui_has "Download interrupted" && { world_ui_dump; world_fail "a hub never reached reads as an interrupted download"; }
world_note "Retry without a model: tried again, the same cause shown"

commit=7777777777777777777777777777777777777777
repo="$HF_HUB_CACHE/models--${WORLD_PARAKEET_REPO//\//--}"
mkdir -p "$repo/snapshots/$commit" "$repo/refs"
"$E2E_PYTHON" "$WORLD_HERE/e2e_models.py" parakeet "$repo/snapshots/$commit" "$words" >"$WORLD_DIR/models.log" 2>&1 \
    || world_fail "could not make the Parakeet folder"
printf %s "$commit" >"$repo/refs/main"
world_ui_press "Retry" || { world_ui_dump; world_fail "could not press Retry"; }
world_wait_log 60 "Pipeline ready" || world_fail "Retry did not set the pipeline up from the hub cache"
world_log_has "Pinned download" && world_fail "a download was attempted"
world_wait_for 10 footer "All set" || { world_ui_dump; world_fail "the window is not All set once the model is ready"; }
world_keys tap Return # Get Started
world_toggle_take "$words"
world_wait_history 60 "$words" || world_fail "the take did not deliver (history: '$(world_history | head -1)')"
world_note "model in the hub cache, Retry: All set, and dictation works"
world_stop_app TERM
world_pass
