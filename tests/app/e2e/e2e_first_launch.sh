#!/usr/bin/env bash
# The first launch on a connected machine: with nothing downloaded and a model hub that holds the
# models (a loopback hub, reached through HF_ENDPOINT and trusted through SSL_CERT_FILE), the
# application resolves Parakeet's default branch once, downloads and verifies Parakeet and the
# default language-model tier, and becomes ready.
. "$(dirname "$0")/world.sh"

world_start
hub="$WORLD_DIR/hub"
world_make_parakeet "put the words where you type" "$hub/parakeet"
world_start_hub "$hub" "$hub/parakeet"

world_set_pref Vostrimane.hasCompletedOnboarding true
world_start_app
world_wait_log 180 "Pipeline ready\\." || world_fail "the application did not become ready"
world_log_has "default branch is at commit 7777777777777777777777777777777777777777" \
    || world_fail "Parakeet's default branch was not resolved"
world_log_has "Gemma loaded: 1" || world_fail "the language model did not load"
[ -f "$(world_speech_models_dir)/mlx-community--parakeet-tdt-0.6b-v3/.quorvel-pin.json" ] \
    || world_fail "the resolved commit was not recorded beside the Parakeet set"
world_note "first launch: ready ($(grep -c 'Pinned download promoted' "$WORLD_APP_LOG") sets downloaded)"
world_stop_app TERM
world_pass
