#!/usr/bin/env bash
# A download staged at a commit the hub no longer has (the branch moved on): the hub answers 404 for
# that commit, so the staged list and its bytes go, the hub is asked for its branch and file list
# anew, and the set installs at the hub's commit on the same launch.
. "$(dirname "$0")/world.sh"

world_start
hub="$WORLD_DIR/hub"
mkdir -p "$hub/parakeet"
"$E2E_PYTHON" "$WORLD_HERE/e2e_models.py" parakeet "$hub/parakeet" "put the words where you type" \
    >"$WORLD_DIR/models.log" 2>&1 || world_fail "could not make the Parakeet folder"
world_start_hub "$hub" "$hub/parakeet"

# An interrupted attempt of the set at another commit: its record and half of the weights.
staging="$(world_speech_models_dir)/.quorvel-staging-parakeet-0000000000000000000000000000000000000000"
mkdir -p "$staging"
head -c 1000 "$hub/parakeet/model.safetensors" >"$staging/model.safetensors"
"$E2E_PYTHON" - "$hub/parakeet" "$staging/.quorvel-pin.json" "$WORLD_PARAKEET_REPO" <<'PY' \
    || world_fail "could not write the staged record"
import hashlib, json, os, sys
folder, record, repo = sys.argv[1:4]
def blob(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()
files = []
for name in ("config.json", "model.safetensors", "vocab.txt"):
    data = open(os.path.join(folder, name), "rb").read()
    entry = {"path": name, "size": len(data)}
    if name.endswith(".safetensors"):
        entry["sha256"] = hashlib.sha256(data).hexdigest()
    else:
        entry["gitBlobId"] = blob(data)
    files.append(entry)
json.dump({"repo": repo, "pin": "0" * 40, "commit": "5" * 40, "files": files}, open(record, "w"))
PY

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
