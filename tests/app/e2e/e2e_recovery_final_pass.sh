#!/usr/bin/env bash
# A long session kept from an earlier run is recovered with its final pass. With AI refinement on,
# "Transcribe now" pressed while the language model still loads waits for it, so the seams are
# smoothed (a loopback hub serves the model), and the wait leaves dictation free: a take pastes
# meanwhile. With refinement off the per-chunk text is the result and no error is shown.
. "$(dirname "$0")/world.sh"

world_start
words="put the words where you type"
world_make_parakeet "$words"
hub="$WORLD_DIR/hub"
mkdir -p "$hub"
# The hub holds every download until the gate file appears.
gate="$hub/open"
world_start_hub "$hub" "$(world_speech_models_dir)/${WORLD_PARAKEET_REPO//\//--}" "$gate"

# kept_session <first chunk> <second chunk>: a session of two refined chunks, cut short by a crash.
kept_session() {
    "$E2E_PYTHON" - "$XDG_DATA_HOME/Quorvel/Sessions" "$1" "$2" <<'PY' || world_fail "could not write the kept session"
import json, os, sys, time, uuid
root, first, second = sys.argv[1:]
sid = str(uuid.uuid4()).upper()
os.makedirs(os.path.join(root, sid))
now = time.time() - 978307200  # seconds since 2001-01-01
chunk = lambda i, text: {"index": i, "startFrame": i * 4800000, "endFrame": (i + 1) * 4800000,
                         "startTime": i * 300.0, "endTime": (i + 1) * 300.0, "wordCount": len(text.split()),
                         "status": "refined", "rawText": text.lower().rstrip("."), "refinedText": text}
journal = {"sessionID": sid, "startedAt": now - 700, "style": "polished", "finalized": False,
           "schemaVersion": 1, "lastAutosaveAt": now - 60, "chunks": [chunk(0, first), chunk(1, second)]}
with open(os.path.join(root, sid, "journal.json"), "w") as fh:
    json.dump(journal, fh)
PY
}

no_pass_error() {
    world_log_has "Long-session final pass failed" && world_fail "$1: $(grep 'final pass failed' "$WORLD_APP_LOG")"
    world_ui_has "Couldn't run the final coherence pass" && { world_ui_dump; world_fail "$1: the final pass is reported as failed"; }
    return 0
}

# 1. Refinement on: recovery asked for while the pipeline transcribes but its model still loads
#    (held at the hub).
world_onboarded_parakeet true
kept_session "We met on Friday to plan the budget." "The budget was agreed by everyone there."
world_start_app
world_wait_log 60 "Parakeet \\(.*\\) loaded" || world_fail "the speech model did not load"
world_wait_ui 20 "Transcribe now" || { world_ui_dump; world_fail "the kept session is not offered"; }
world_ui_press "Transcribe now" || { world_ui_dump; world_fail "could not press Transcribe now"; }
world_wait_log 10 "Transcribing recovered session" || world_fail "Transcribe now did nothing"
world_wait_log 10 "Recovery waits for the models' setup" || world_fail "the recovery did not wait for the language model"
world_wait_ui 10 "transcribed once the models have loaded" || { world_ui_dump; world_fail "the waiting recovery is not shown"; }
# The wait holds no microphone: a take starts, pastes and is stored meanwhile.
world_open_field editor
world_toggle_take "$words"
world_wait_field 60 editor "$words" || world_fail "a take while the recovery waits did not paste ('$(world_field_text editor)')"
world_wait_history 10 "$words" || world_fail "the take while the recovery waits is not in the history"
world_close_field
world_history_more 1 && world_fail "the session was delivered before the language model was in"
no_pass_error "refinement on, model loading"
touch "$gate"
world_wait_for 120 world_history_more 1 || world_fail "the recovered session did not reach the history"
no_pass_error "refinement on"
world_log_has "Gemma loaded: 1" || world_fail "the language model did not load"
smoothed="$(grep -nm1 -- "Smoothing 1 seam" "$WORLD_APP_LOG" | cut -d: -f1)"
loaded="$(grep -nm1 -- "Gemma loaded: 1" "$WORLD_APP_LOG" | cut -d: -f1)"
[ -n "$smoothed" ] || world_fail "the seams of the recovered session were not smoothed"
[ "$smoothed" -gt "$loaded" ] || world_fail "the final pass ran before the language model was in"
world_note "recovery with refinement on: ok ('$(world_history | head -1)')"
world_stop_app TERM

# 2. Refinement off: the per-chunk text is the result, without an error.
world_set_pref Vostrimane.gemmaEnabled false
kept_session "Second session first part." "Second session second part."
world_start_app
world_wait_ui 20 "Transcribe now" || { world_ui_dump; world_fail "the second kept session is not offered"; }
world_ui_press "Transcribe now" || { world_ui_dump; world_fail "could not press Transcribe now"; }
world_wait_for 60 world_history_more 2 || world_fail "the second recovered session did not reach the history"
world_wait_history 5 "Second session first part.\\n\\nSecond session second part." \
    || world_fail "the per-chunk text was not delivered: '$(world_history | head -1)'"
no_pass_error "refinement off"
world_log_has "final pass not run — no language model is loaded" || world_fail "the skipped final pass was not logged"
world_note "recovery with refinement off: ok"
world_stop_app TERM
world_pass
