#!/usr/bin/env bash
# End-to-end capture: a private PulseAudio server whose default source plays known speech (made
# with espeak-ng and sox) is recorded by the real AudioEngine through QAudioSource; the spooled
# 16 kHz samples must match the source. The world is tests/shared/world_base.sh's, without X.
# Exits 77 (skipped) only when no sound server can start.
. "$(dirname "${BASH_SOURCE[0]}")/../shared/world_base.sh"

program="$1"
world_begin capture
export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="${E2E_LOG_RULES:-}"
world_need espeak-ng sox soxi paplay python3

# Known speech, then the same audio as a 44.1 kHz stereo "microphone" signal.
espeak-ng -s 160 -w "$WORLD_DIR/speech.wav" "Quorvel records the microphone, converts it to sixteen kilohertz, and spools every frame to disk." \
    || world_fail "espeak-ng could not synthesise speech"
# The microphone signal: the speech between 3 s and 1 s of faint noise (-60 dBFS; digital
# silence would reach a recording stream as "holes"), as 44.1 kHz stereo float.
sox -n -r 22050 -c 1 "$WORLD_DIR/noise.wav" synth 30 whitenoise vol 0.001 || world_fail "sox could not make noise"
sox "$WORLD_DIR/speech.wav" "$WORLD_DIR/padded.wav" pad 3.0 1.0 || world_fail "sox could not pad"
sox -m "$WORLD_DIR/padded.wav" "$WORLD_DIR/noise.wav" -r 44100 -c 2 -e floating-point -b 32 "$WORLD_DIR/mic.wav" trim 0 "$(soxi -D "$WORLD_DIR/padded.wav")" \
    || world_fail "sox could not mix"
sox "$WORLD_DIR/speech.wav" -r 16000 -c 1 -e floating-point -b 32 -t raw "$WORLD_DIR/reference.f32" || world_fail "sox could not resample"

world_start_sound
vmic_module=$(pactl list short modules | awk '/module-remap-source/ && /source_name=vmic / {print $1}')

# One playback stream for the whole signal, started first: a stream joining the sink later makes
# it rewind, which a monitor passes on as skipped audio.
paplay --latency-msec=60 --device=vmic_out "$WORLD_DIR/mic.wav" &
player_pid=$!
WORLD_PIDS+=($player_pid)
"$program" "$WORLD_DIR" "$WORLD_DIR/ready" "$WORLD_DIR/stop" >"$WORLD_DIR/recorder.log" 2>&1 &
rec_pid=$!
WORLD_PIDS+=($rec_pid)
for _ in $(seq 1 140); do # the speech begins 3 s into the signal
    [ -f "$WORLD_DIR/ready" ] && break
    kill -0 "$rec_pid" 2>/dev/null || world_fail "the recorder exited before recording"
    sleep 0.02
done
[ -f "$WORLD_DIR/ready" ] || world_fail "the recorder did not start within the lead-in"
wait "$player_pid" || world_fail "paplay failed"
sleep 0.3
# Unplug the microphone for another one of another format: the take must go on with the new one.
pactl load-module module-null-sink sink_name=other_out format=float32le rate=48000 channels=1 >/dev/null \
    || world_fail "could not add a second device"
pactl load-module module-remap-source source_name=vmic2 master=other_out.monitor rate=48000 channels=1 >/dev/null || world_fail "could not add a second microphone"
pactl set-default-source vmic2 || world_fail "could not select the second microphone"
[ -n "$vmic_module" ] && pactl unload-module "$vmic_module"
sleep 1.5
touch "$WORLD_DIR/stop"
for _ in $(seq 1 100); do
    kill -0 "$rec_pid" 2>/dev/null || break
    sleep 0.1
done
wait "$rec_pid"; status=$?
cat "$WORLD_DIR/recorder.log"
[ "$status" -eq 0 ] || world_fail "the recorder failed ($status)"
grep -q 'Capture restarted after config change. New input: 48000.000000 Hz × 1 ch.' "$WORLD_DIR/recorder.log" \
    || world_fail "the capture was not rebuilt on the new microphone"
grep -q '^input route changed: yes$' "$WORLD_DIR/recorder.log" || world_fail "the route change was not published"
grep -Eq '^spool file: spool-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.caf$' "$WORLD_DIR/recorder.log" \
    || world_fail "the take was not spooled to a spool-<UUID>.caf file"

# Debian's python3-numpy belongs to the system interpreter, which a user's python may shadow.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" - "$WORLD_DIR/captured.f32" "$WORLD_DIR/reference.f32" <<'PY'
import sys
import numpy as np
captured = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
reference = np.fromfile(sys.argv[2], dtype=np.float32).astype(np.float64)
rate = 16000.0
print(f"captured {len(captured) / rate:.3f} s, reference {len(reference) / rate:.3f} s")
if len(captured) < len(reference):
    sys.exit("FAIL: the capture is shorter than the speech")

# Align by cross-correlation (FFT), then compare the overlapping stretch.
n = 1 << int(np.ceil(np.log2(len(captured) + len(reference))))
xc = np.fft.irfft(np.fft.rfft(captured, n) * np.conj(np.fft.rfft(reference, n)), n)
lag = int(np.argmax(xc[: len(captured)]))
segment = captured[lag : lag + len(reference)]
if len(segment) < len(reference):
    sys.exit(f"FAIL: the speech runs past the end of the capture (lag {lag})")
correlation = float(np.corrcoef(segment, reference)[0, 1])

def active_span(x):
    idx = np.nonzero(np.abs(x) > 0.02 * np.max(np.abs(x)))[0]
    return (idx[-1] - idx[0]) / rate

captured_span, reference_span = active_span(captured), active_span(reference)
ratio = captured_span / reference_span
print(f"lag {lag / rate:.3f} s, correlation {correlation:.4f}, speech {captured_span:.3f} s vs {reference_span:.3f} s (ratio {ratio:.4f})")
if abs(ratio - 1) > 0.01:
    sys.exit("FAIL: the captured speech does not last as long as the source")
if correlation < 0.95:
    sys.exit("FAIL: the captured speech does not match the source")
print("PASS")
PY
