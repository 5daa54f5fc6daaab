#!/usr/bin/env bash
# Key release → text in the window in front, for push-to-talk takes of the real application with a
# small random-weight Parakeet folder (its decoding is cheap: the figure is the application's own
# path — capture stop, spool read, transcription call, history, paste — not the model's speed).
# Runs in the end-to-end tests' world (Xvfb, openbox, PulseAudio, fresh HOME).
#   bench_release_to_text [takes]    (default 10; E2E_KEEP=1 keeps the world)
. "$(dirname "$(readlink -f "$0")")/../../tests/app/e2e/world.sh"

takes="${1:-10}"
words="put the words where you type"
world_start >/dev/null
world_make_parakeet "$words"
world_onboarded_parakeet
world_start_app
world_open_field editor

figures=()
for take in $(seq 1 "$takes"); do
    before="$(world_field_text editor)"
    world_push_to_talk "$words"
    # A tighter poll than world_wait_for's: 5 ms.
    arrived=""
    for _ in $(seq 1 6000); do
        if [ "$(world_field_text editor)" != "$before" ]; then arrived=$(date +%s%N); break; fi
        sleep 0.005
    done
    [ -n "$arrived" ] || world_fail "take $take: no text arrived"
    ms=$(( (arrived - WORLD_RELEASED_NS) / 1000000 ))
    figures+=("$ms")
    echo "take $take: key release to text $ms ms"
    sleep 0.5
done
sorted=($(printf '%s\n' "${figures[@]}" | sort -n))
n=${#sorted[@]}
echo "key release to text over $n takes: median ${sorted[$((n / 2))]} ms, min ${sorted[0]} ms, max ${sorted[$((n - 1))]} ms"
world_stop_app TERM
