#!/usr/bin/env bash
# Key release → text in the window in front, for push-to-talk takes of the real application.
# Runs in the end-to-end tests' world (Xvfb, openbox, PulseAudio, fresh HOME, no network).
#
#   bench_release_to_text [takes]              (default 10; the build makes build/bench/app/bench_release_to_text)
#       A small random-weight Parakeet folder (its decoding is cheap: the figure is the
#       application's own path — capture stop, spool read, transcription call, history, paste —
#       not the model's speed), refinement off.
#   bench_release_to_text --real-size [takes]  (default 5)
#       The whole road at real size: a random-weight Parakeet TDT 0.6B v3 (fp16, 1.2 GB) whose
#       joint is solved to spell the spoken sentence, and a random-weight Qwen2.5-0.5B-Instruct
#       4-bit tier found in the hub cache at its pin; 5 s takes (a 13-word sentence). First with
#       refinement off, then on. Random weights write nonsense, so the "on" figure is whatever
#       stops the refinement (the tier's token cap, a guard, its 15 s time-out); the log's stage
#       times (prompt, first token, answer) are printed beside it so that a real model's figure
#       can be estimated. The models are made once (~30 s) in $ROAD_CACHE
#       (default /tmp/quorvel-roadbench) and linked into each world.
#   ROAD_OFF_ONLY=1 (with --real-size) measures refinement off only.
#   ROAD_RELEASE_SPREAD_MS=750 lets go of the keys a random 0-750 ms after the speech: takes of one
#   length otherwise all end at the same point of the live preview's 0.75 s cycle, which decides
#   whether a preview is still running at the release (a user's takes end anywhere in it).
#   E2E_KEEP=1 keeps the world.
#   On a restricted processor set the application sizes its pool from what it may use, as a user's
#   container or sandbox would have it: `taskset -c 0-7 build/bench/app/bench_release_to_text --real-size`.
#
# Result on 8 allowed cores (taskset -c 0-7, an AVX2-only host, 19 December): refinement off, median
#   390 ms over 27 takes (340-517), of which the recognition ~265-340 ms; 416 ms (340-669) with
#   ROAD_RELEASE_SPREAD_MS=750; 16 cores 215 ms. The stages
#   and the figures before the live preview's cadence and the paste's wait were mended are in
#   bench/llm/peers.md, "Key release to text in the application".
# Result, --real-size 5 on the shared 16-core machine at load average 24-41 (others' builds):
#   refinement off: median 387-453 ms (307-654): the 0.6B transcription 180-390 ms, paste ~10 ms,
#                   the rest the capture stop and the text field's own round trip.
#   refinement on:  median 7.6-9.9 s with random weights: every answer runs to the tier's 600-token
#                   cap (the leak backstop then falls back to the raw transcript; under heavier load
#                   the 15 s time-out stops it first). From the log's stage times, a real model
#                   answering in 20 tokens: the first take 1.5 s (the 734-token prompt in 0.9-1.4 s);
#                   every later take reuses the cached instructions and evaluates only what differs,
#                   median 0.50 s (0.35-1.5). This bench's model spells the same sentence every take,
#                   so a later take's prompt is 1 token; a different 13-word dictation adds about 20
#                   prompt tokens, some 30-80 ms at the first take's prompt rate.
. "$(dirname "$(readlink -f "$0")")/../../tests/app/e2e/world.sh"

real_size=""
if [ "${1:-}" = "--real-size" ]; then real_size=1; shift; fi
takes="${1:-}"

# take_figures <name> <takes> <words>: push-to-talk takes into the field <name>, printing release →
# text for each, then the median, min and max with the machine's load. Leaves the figures in FIGURES.
FIGURES=()
ESTIMATES=()
take_figures() {
    local field="$1" count="$2" words="$3" take before arrived ms stages estimate
    FIGURES=()
    ESTIMATES=()
    for take in $(seq 1 "$count"); do
        before="$(world_field_text "$field")"
        WORLD_RELEASE_PAUSE=""
        [ "${ROAD_RELEASE_SPREAD_MS:-0}" -le 0 ] ||
            WORLD_RELEASE_PAUSE="$(awk -v spread="$ROAD_RELEASE_SPREAD_MS" -v r="$RANDOM" 'BEGIN { printf "%.3f", spread * r / 32768 / 1000 }')"
        world_push_to_talk "$words"
        # A tighter poll than world_wait_for's: 5 ms.
        arrived=""
        for _ in $(seq 1 6000); do
            if [ "$(world_field_text "$field")" != "$before" ]; then arrived=$(date +%s%N); break; fi
            sleep 0.005
        done
        [ -n "$arrived" ] || world_fail "take $take: no text arrived"
        ms=$(( (arrived - WORLD_RELEASED_NS) / 1000000 ))
        FIGURES+=("$ms")
        echo "take $take: key release to text $ms ms"
        sleep "${TAKE_PAUSE:-0.5}"
        if [ -n "$real_size" ]; then
            stages="$(take_stages "$STAGE_FROM")"
            STAGE_FROM=$(wc -l <"$WORLD_APP_LOG")
            echo "$stages"
            estimate="$(sed -n 's/.*estimate for a real model.*: \([0-9]*\) ms$/\1/p' <<<"$stages")"
            [ -z "$estimate" ] || ESTIMATES+=("$estimate")
        fi
    done
}

summary() {
    local sorted n
    sorted=($(printf '%s\n' "${FIGURES[@]}" | sort -n))
    n=${#sorted[@]}
    echo "$1key release to text over $n takes: median ${sorted[$((n / 2))]} ms, min ${sorted[0]} ms, max ${sorted[$((n - 1))]} ms"
}

if [ -z "$real_size" ]; then
    takes="${takes:-10}"
    words="put the words where you type"
    world_start >/dev/null
    world_make_parakeet "$words"
    world_onboarded_parakeet
    world_start_app
    world_open_field editor
    take_figures editor "$takes" "$words"
    summary ""
    world_stop_app TERM
    exit 0
fi

# ---------------------------------------------------------------------------------------------
# Real size

takes="${takes:-5}"
here="$(dirname "$(readlink -f "$0")")"
root="$here/../.."
# About 4.6 s of speech at espeak's 140 words a minute, plus world_speak's 0.5 s of padding.
words="we will meet on monday morning to go over the budget and the plans"
cache="${ROAD_CACHE:-${TMPDIR:-/tmp}/quorvel-roadbench}"
# The tier's repository and pinned commit, as the application looks them up in the hub cache.
pin="$(grep -A1 'Pin qwen2_5_0_5b{' "$root/SharedCore/model/ModelPins.h" | grep -o '"[^"]*"' | tr -d '"')"
qwen_repo="$(echo "$pin" | sed -n 1p)"
qwen_commit="$(echo "$pin" | sed -n 2p)"
[ -n "$qwen_repo" ] && [ -n "$qwen_commit" ] || { echo "FAIL: the Qwen2.5 0.5B pin was not found"; exit 1; }
# Stage lines: the pipeline's and the runtime's debug lines, with the process's clock.
export E2E_LOG_RULES="${E2E_LOG_RULES:-*.debug=false;com.quorvel.SharedCore.DictationPipeline.debug=true;com.quorvel.SharedCore.LanguageModelRuntime.debug=true}"

world_start >/dev/null
# Made once per version of the writers; a folder is complete when its DONE marker is there.
version="$(cat "$here/road_models.py" "$root/tests/parakeet/make_parakeet.py" "$root/tests/inference/make_models.py" \
    | md5sum | cut -c1-10)"
make_cached() { # <kind> <folder> [arguments…]
    local kind="$1" folder="$2"; shift 2
    [ -f "$folder/DONE" ] && return 0
    rm -rf "$folder" && mkdir -p "$folder"
    echo "making the real-size $kind folder in $folder"
    "$E2E_PYTHON" "$here/road_models.py" "$kind" "$folder" "$@" >"$WORLD_DIR/models-$kind.log" 2>&1 \
        || world_fail "could not make the $kind folder"
    touch "$folder/DONE"
}
parakeet_cache="$cache/parakeet-$version-$(printf '%s' "$words" | md5sum | cut -c1-8)"
qwen_cache="$cache/qwen-$version"
make_cached parakeet "$parakeet_cache" "$words"
make_cached qwen "$qwen_cache"
link_files() { # <from> <to>
    mkdir -p "$2" && local file
    for file in "$1"/*; do [ "$(basename "$file")" = DONE ] || ln -sf "$file" "$2/"; done
}
link_files "$parakeet_cache" "$(world_speech_models_dir)/${WORLD_PARAKEET_REPO//\//--}"
export HF_HUB_CACHE="$HOME/.cache/huggingface/hub"
qwen_repo_dir="$HF_HUB_CACHE/models--${qwen_repo//\//--}"
link_files "$qwen_cache" "$qwen_repo_dir/snapshots/$qwen_commit"
mkdir -p "$qwen_repo_dir/refs" && echo "$qwen_commit" >"$qwen_repo_dir/refs/main"

# take_stages <lines>: after a take, its stages from the application's log, in ms after the key release
# (the log's own clock), and for a refined take what stopped the answer and what a real model's
# short answer would have cost: transcription + prompt + ANSWER_TOKENS tokens at the measured rate
# + delivery.
STAGE_FROM=0
ANSWER_TOKENS="${ANSWER_TOKENS:-20}"
take_stages() { # <log lines before the take>
    local lines
    lines="$(tail -n +"$(($1 + 1))" "$WORLD_APP_LOG")"
    awk -v answer="$ANSWER_TOKENS" -v pattern="${STAGE_LINES:-released|Captured|Refining|Answered|backstop|without EOS|timed out|guard|Refinement off|Complete:|Injected}" '
        { t = $1 * 1000; $1 = "" }
        / released/ && !t0 { t0 = t }
        !t0 { next }
        $0 ~ pattern { printf "    +%5d ms %s\n", t - t0, substr($0, 1, 150) }
        /Refining;|Refinement off:/ && !ready { ready = t - t0 }
        /Answered/ { for (i = 1; i < NF; i++) { if ($i !~ /^[0-9]+$/) continue
                                                if ($(i + 1) == "tokens" && $(i + 2) == "in") { gen = $i; gs = $(i + 3) }
                                                if ($(i + 1) == "prompt") { pt = $i; ps = $(i + 4) } }
                     answered = t - t0 }
        /Injected/ && !injected { injected = t - t0 }
        /Refining;/ { refining = 1 }
        /timed out/ { timedout = 1 }
        END {
            if (gen > 0) {
                rate = gs / gen
                printf "    transcription %d ms; prompt %d tokens in %.0f ms; %d tokens at %.1f ms each; delivery %d ms\n", \
                    ready, pt, ps * 1000, gen, rate * 1000, injected - answered
                printf "    estimate for a real model answering in %d tokens: %.0f ms\n", answer, \
                    ready + (ps + answer * rate) * 1000 + (injected - answered)
            } else if (refining) {
                printf "    transcription %d ms; refinement until delivery %d ms, with no answer (%s)\n", ready,
                    injected - ready, timedout ? "stopped by the time-out" : "see the lines above"
            } else if (ready) {
                printf "    transcription %d ms; delivery %d ms\n", ready, injected - ready
            }
        }' <<<"$lines"
}

run_phase() { # <label> <field>
    world_start_app
    world_wait_log 300 "Pipeline ready\\." || world_fail "the application did not become ready"
    if world_log_has "Gemma loaded: 1"; then
        world_wait_log 120 "warm-up decode (complete|failed)" || world_note "no warm-up line"
    fi
    world_note "$(grep -m1 'Pipeline ready' "$WORLD_APP_LOG" | cut -d' ' -f2-)"
    world_open_field "$2"
    STAGE_FROM=$(wc -l <"$WORLD_APP_LOG")
    echo "--- $1 ($(nproc) processors allowed, $(uptime | sed 's/.*load/load/'))"
    take_figures "$2" "$takes" "$words"
    summary "$1: "
    echo "    load while measured: $(uptime | sed 's/.*load/load/')"
    world_close_field
    world_stop_app TERM 60
}

world_onboarded_parakeet
world_set_pref Vostrimane.llmModel '"qwen2_5_0_5b_4bit"'
run_phase "refinement off" editor
off_summary="$(summary "refinement off: ")"
if [ -n "${ROAD_OFF_ONLY:-}" ]; then
    echo "load at the end: $(uptime | sed 's/.*load/load/')"
    exit 0
fi
world_set_pref Vostrimane.gemmaEnabled true
run_phase "refinement on (Qwen2.5 0.5B, random weights)" editor2
echo "$off_summary"
summary "refinement on: "
if [ ${#ESTIMATES[@]} -gt 0 ]; then
    FIGURES=("${ESTIMATES[@]}")
    summary "refinement on, estimated for a real model answering in $ANSWER_TOKENS tokens: "
fi
echo "load at the end: $(uptime | sed 's/.*load/load/')"
