#!/usr/bin/env bash
# An offline machine with Parakeet and, in the model hub's cache as the README says, Whisper Tiny
# (the default Whisper size is not there). Settings tells where each model is; choosing Whisper
# with the default size fails and says which model is missing; the size picker is there with
# Parakeet in use, so Tiny is chosen and then Whisper, and a take runs on it. No preference is
# edited by hand.
. "$(dirname "$0")/world.sh"

world_start
words="put the words where you type"
world_make_parakeet "$words"
export HF_HUB_CACHE="$WORLD_DIR/hf-cache"
export HF_ENDPOINT="https://127.0.0.1:9" # no network: a closed port on this machine
tiny_commit=169d4a4341b33bc18d8881c4b69c2e104e1cc0af
repo="$HF_HUB_CACHE/models--openai--whisper-tiny"
snapshot="$repo/snapshots/$tiny_commit"
mkdir -p "$repo/blobs" "$repo/snapshots" "$WORLD_DIR/scratch"
"$E2E_PYTHON" - "$WORLD_HERE/../../speech" "$WORLD_DIR/scratch" >>"$WORLD_DIR/models.log" 2>&1 <<'PY' || world_fail "could not make Whisper Tiny"
import sys
sys.path.insert(0, sys.argv[1])
import make_whisper as mw
mw.make_model(sys.argv[2], "tiny", 4, "F32", "model.", d=64, heads=2, enc_layers=1, dec_layers=1,
              ffn=128, mels=80, source=1500, target=64, alignment_heads=[(0, 1)])
PY
mkdir -p "$snapshot"
# The hub tools' layout: each file once under its digest, the snapshot linking to it.
for file in config.json generation_config.json tokenizer.json tokenizer_config.json model.safetensors; do
    [ -f "$WORLD_DIR/scratch/tiny/$file" ] || world_fail "the Whisper maker left no $file"
    sha="$(sha256sum "$WORLD_DIR/scratch/tiny/$file" | cut -d' ' -f1)"
    mv "$WORLD_DIR/scratch/tiny/$file" "$repo/blobs/$sha"
    ln -s "../../blobs/$sha" "$snapshot/$file"
done
world_onboarded_parakeet
world_start_app
world_wait_log 60 "Pipeline ready" || world_fail "the application did not become ready"

# How the pipeline says a take's transcription ended.
ended="Transcript was blank|Complete:|Refinement off: delivering the raw transcript|Noise gate"
stored() { [ "$(world_pref "$1")" = "$2" ]; }

world_raise_main
world_keys tap Control_L+comma
world_wait_ui 10 "Parakeet model installed" || { world_ui_dump; world_fail "Settings do not say Parakeet is installed"; }
world_note "Settings name the installed Parakeet model"

# 1. Whisper with the default size (Distil Large v3, not here): the failure names it, Parakeet stays.
world_pick "Transcription Engine" Down
world_wait_log 60 "Model reload failed: " || world_fail "the switch to Whisper did not end"
world_log_has "Model reload failed: .*Whisper Distil Large v3 \\(English\\) isn't on this computer and the model hub can't be reached.* Still using Parakeet\\." \
    || world_fail "the failure does not name the missing model: $(grep 'Model reload failed' "$WORLD_APP_LOG")"
world_wait_ui 5 "Whisper Distil Large v3 (English) isn't on this computer" || { world_ui_dump; world_fail "Settings do not name the missing model"; }
world_wait_for 5 stored Vostrimane.transcriptionEngine '"parakeet"' || world_fail "the engine did not stay Parakeet"
world_note "the default Whisper size, absent offline: named, Parakeet kept"

# 2. The size picker is there with Parakeet in use: Tiny, five steps up from Distil Large v3.
world_pick "Whisper Model Quality" Up
for _ in 1 2 3 4; do sleep 0.3; world_keys tap Up; done
world_wait_for 5 stored Vostrimane.whisperModel '"openai_whisper-tiny"' \
    || world_fail "Tiny was not chosen (stored: $(world_pref Vostrimane.whisperModel))"
world_pick "Transcription Engine" Down
world_wait_log 60 "Whisper ready \\(openai_whisper-tiny\\)" || world_fail "Whisper Tiny did not load"
[ ! -e "$XDG_DATA_HOME/Quorvel/models/quorvel/whisper-linux/openai_whisper-tiny" ] \
    || world_fail "Tiny was copied instead of used where it is"
world_wait_for 5 stored Vostrimane.transcriptionEngine '"whisper"' || world_fail "the engine choice was not stored"
world_wait_ui 10 "Whisper Tiny model installed" || { world_ui_dump; world_fail "Settings do not say Whisper Tiny is installed"; }
world_note "Tiny chosen with Parakeet in use, then Whisper: loaded from the hub cache"

# 3. A take runs on it.
world_open_field editor
taken="$(world_log_count "$ended")"
world_toggle_take "$words"
world_wait_log_more 60 "$ended" "$taken" || world_fail "the take on Whisper Tiny ended nowhere"
world_log_has "Still getting set up|Auto-recovery exhausted" && world_fail "the take failed"
world_close_field
world_log_has "Pinned download promoted" && world_fail "a download was made"
world_note "a take on Whisper Tiny: ok"
world_stop_app TERM
world_pass
