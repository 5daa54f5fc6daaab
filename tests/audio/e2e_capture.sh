#!/usr/bin/env bash
# End-to-end capture: a private PulseAudio server whose default source plays known speech (made
# with espeak-ng and sox) is recorded by the real AudioEngine through QAudioSource; the spooled
# 16 kHz samples must match the source. Exits 77 (skipped) only when no sound server can start.
set -uo pipefail

program="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-e2e.XXXXXX")"
pa_pid=""
rec_pid=""
player_pid=""
cleanup() {
    [ -n "$rec_pid" ] && kill "$rec_pid" 2>/dev/null
    [ -n "$player_pid" ] && kill "$player_pid" 2>/dev/null
    [ -n "$pa_pid" ] && kill "$pa_pid" 2>/dev/null && wait "$pa_pid" 2>/dev/null
    if [ -n "${E2E_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/pa.log" ] && tail -20 "$work/pa.log"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

# A private session: no session bus, no user's sound server, works as root.
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share"
unset DBUS_SESSION_BUS_ADDRESS PULSE_SERVER PULSE_COOKIE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR/pulse" && chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen

for tool in pulseaudio pactl paplay espeak-ng sox python3; do
    command -v "$tool" >/dev/null || { [ "$tool" = pulseaudio ] && skip "pulseaudio is not installed"; fail "$tool is missing"; }
done

# Known speech, then the same audio as a 44.1 kHz stereo "microphone" signal.
espeak-ng -s 160 -w "$work/speech.wav" "Quorvel records the microphone, converts it to sixteen kilohertz, and spools every frame to disk." \
    || fail "espeak-ng could not synthesise speech"
# The microphone signal: the speech between 3 s and 1 s of faint noise (-60 dBFS; digital
# silence would reach a recording stream as "holes"), as 44.1 kHz stereo float.
sox -n -r 22050 -c 1 "$work/noise.wav" synth 30 whitenoise vol 0.001 || fail "sox could not make noise"
sox "$work/speech.wav" "$work/padded.wav" pad 3.0 1.0 || fail "sox could not pad"
sox -m "$work/padded.wav" "$work/noise.wav" -r 44100 -c 2 -e floating-point -b 32 "$work/mic.wav" trim 0 "$(soxi -D "$work/padded.wav")" \
    || fail "sox could not mix"
sox "$work/speech.wav" -r 16000 -c 1 -e floating-point -b 32 -t raw "$work/reference.f32" || fail "sox could not resample"

socket="$XDG_RUNTIME_DIR/pulse/native"
pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disallow-exit \
    --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
    --load="module-null-sink sink_name=vmic_out format=float32le rate=44100 channels=2" \
    --load="module-remap-source source_name=vmic master=vmic_out.monitor" \
    >"$work/pa.log" 2>&1 &
pa_pid=$!
export PULSE_SERVER="unix:$socket"
for _ in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    kill -0 "$pa_pid" 2>/dev/null || { cat "$work/pa.log"; skip "pulseaudio could not start"; }
    sleep 0.1
done
pactl info >/dev/null 2>&1 || { cat "$work/pa.log"; skip "pulseaudio did not answer"; }
vmic_module=$(pactl list short modules | awk '/module-remap-source/ && /source_name=vmic / {print $1}')
pactl set-default-source vmic || fail "could not select the virtual microphone"
pactl set-default-sink vmic_out || fail "could not select the virtual sink"

# One playback stream for the whole signal, started first: a stream joining the sink later makes
# it rewind, which a monitor passes on as skipped audio.
paplay --latency-msec=60 --device=vmic_out "$work/mic.wav" &
player_pid=$!
QT_LOGGING_RULES="${E2E_LOG_RULES:-}" "$program" "$work" "$work/ready" "$work/stop" >"$work/recorder.log" 2>&1 &
rec_pid=$!
for _ in $(seq 1 140); do # the speech begins 3 s into the signal
    [ -f "$work/ready" ] && break
    kill -0 "$rec_pid" 2>/dev/null || { cat "$work/recorder.log"; fail "the recorder exited before recording"; }
    sleep 0.02
done
[ -f "$work/ready" ] || { cat "$work/recorder.log"; fail "the recorder did not start within the lead-in"; }
wait "$player_pid" || fail "paplay failed"
player_pid=""
sleep 0.3
# Unplug the microphone for another one of another format: the take must go on with the new one.
pactl load-module module-null-sink sink_name=other_out format=float32le rate=48000 channels=1 >/dev/null \
    || fail "could not add a second device"
pactl load-module module-remap-source source_name=vmic2 master=other_out.monitor >/dev/null || fail "could not add a second microphone"
pactl set-default-source vmic2 || fail "could not select the second microphone"
[ -n "$vmic_module" ] && pactl unload-module "$vmic_module"
sleep 1.5
touch "$work/stop"
for _ in $(seq 1 100); do
    kill -0 "$rec_pid" 2>/dev/null || break
    sleep 0.1
done
wait "$rec_pid"; status=$?
rec_pid=""
cat "$work/recorder.log"
[ "$status" -eq 0 ] || fail "the recorder failed ($status)"
grep -q 'Capture restarted after config change. New input: 48000.000000 Hz × 1 ch.' "$work/recorder.log" \
    || fail "the capture was not rebuilt on the new microphone"
grep -q '^input route changed: yes$' "$work/recorder.log" || fail "the route change was not published"
grep -Eq '^spool file: spool-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.caf$' "$work/recorder.log" \
    || fail "the take was not spooled to a spool-<UUID>.caf file"

# Debian's python3-numpy belongs to the system interpreter, which a user's python may shadow.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" - "$work/captured.f32" "$work/reference.f32" <<'PY'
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
