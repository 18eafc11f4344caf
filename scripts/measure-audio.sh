#!/usr/bin/env bash
# Measures the audio path on a private PulseAudio server of its own (scripts/services.sh).
#
#   scripts/measure-audio.sh latency [SECONDS] [TAG]   end-to-end latency microphone -> cable, RNNoise and bypass
#   scripts/measure-audio.sh soak [SECONDS] [TAG]      playback backlog and underruns, sampled every second
#
# Needs a Release build in build/ (bench/audio_run). Raw data and summaries go to build/measure/,
# their names carrying TAG when one is given.
#
# Latency: clicks are played into the left channel of a null sink "probe". "Probe Microphone" is
# that left channel (a remap of the sink's monitor); "Probe Cable" is a remap sink that writes into
# the right channel of the same null sink. One recording of the probe's monitor thus holds input and
# output on one clock, and the lag between them is the whole path: capture buffer, capture ring,
# engine, playback ring, playback buffer, and the server's own buffering on both sides.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=${1:-}
case $mode in
    latency) seconds=${2:-20} ;;
    soak) seconds=${2:-660} ;;
    *) echo "usage: $0 latency|soak [SECONDS] [TAG]" >&2; exit 2 ;;
esac
tag=${3:+-$3}
run=build/bench/audio_run
[[ -x $run ]] || { echo "build bench/audio_run first (cmake --build build --target audio_run)" >&2; exit 1; }
out=build/measure
mkdir -p "$out"
py=/usr/bin/python3

dir=$(mktemp -d /tmp/hushwave-measure.XXXXXX)
children=()
cleanup() {
    for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
    bash "$root/scripts/services.sh" stop "$dir"
    rm -rf "$dir"
}
trap cleanup EXIT
bash scripts/services.sh start "$dir"
# shellcheck disable=SC1091
. "$dir/env"

# Float samples to stdout: clicks (2 ms bursts, one every 0.5 s) or endless noise.
gen_clicks() {
    $py -c "
import sys, numpy as np
rate, secs = 48000, float(sys.argv[1])
x = np.zeros(int(rate * secs), np.float32)
burst = np.random.default_rng(1).standard_normal(96).astype(np.float32) * 0.4
for at in range(rate // 4, len(x) - rate // 2, rate // 2):
    x[at:at + 96] = burst
sys.stdout.buffer.write(x.tobytes())" "$1"
}
gen_noise() {
    $py -c "
import sys, numpy as np
rng = np.random.default_rng(2)
try:
    while True:
        sys.stdout.buffer.write((rng.standard_normal(4800) * 0.05).astype(np.float32).tobytes())
except BrokenPipeError:
    pass" 2>/dev/null
}

pacat_raw=(--raw --format=float32le --rate=48000)

latency_run() {  # $1: label, rest: extra audio_run arguments
    local label=$1
    shift
    local rec=$out/latency-$label$tag.raw
    parecord -d probe.monitor "${pacat_raw[@]}" --channels=2 --latency-msec=10 >"$rec" &
    local rec_pid=$!
    children+=("$rec_pid")
    sleep 1
    "$run" --input "Probe Microphone" --output "Probe Cable" --seconds $((seconds + 6)) "$@" >"$out/latency-$label$tag.log" &
    local run_pid=$!
    children+=("$run_pid")
    sleep 3  # idle virtual sinks take about two seconds to start moving audio
    gen_clicks "$seconds" | pacat -d probe "${pacat_raw[@]}" --channels=1 --channel-map=front-left --latency-msec=10
    wait "$run_pid" || true
    kill "$rec_pid" 2>/dev/null || true
    wait "$rec_pid" 2>/dev/null || true
    $py - "$rec" "$label" <<'EOF'
import sys, numpy as np
x = np.fromfile(sys.argv[1], dtype='<f4').reshape(-1, 2)
left, right = x[:, 0].astype(np.float64), x[:, 1].astype(np.float64)
loud = np.flatnonzero(np.abs(left) > 1e-3)
onsets = loud[np.concatenate(([True], np.diff(loud) > 4800))] if len(loud) else loud  # first sample of each click
lags = []
for at in onsets:
    ref = left[at:at + 96]
    seg = right[at:at + 48000 // 4 + 96]
    if len(seg) < 48000 // 4 + 96 or np.max(np.abs(seg)) < 1e-4:
        continue
    corr = np.abs(np.correlate(seg, ref, 'valid'))
    lags.append(np.argmax(corr) / 48.0)
lags = np.array(lags)
if len(lags) == 0:
    print(f"{sys.argv[2]}: no clicks found in the output"); sys.exit(1)
print(f"{sys.argv[2]}: {len(lags)} clicks, latency median {np.median(lags):.1f} ms, "
      f"min {lags.min():.1f}, max {lags.max():.1f}, p90 {np.percentile(lags, 90):.1f}")
EOF
}

if [[ $mode == latency ]]; then
    pactl load-module module-null-sink sink_name=probe format=float32le rate=48000 channels=2 \
        "sink_properties='device.description=\"Latency probe\"'" >/dev/null
    pactl load-module module-remap-source source_name=probe_mic master=probe.monitor format=float32le rate=48000 \
        channels=1 channel_map=mono master_channel_map=front-left remix=no \
        "source_properties='device.description=\"Probe Microphone\"'" >/dev/null
    pactl load-module module-remap-sink sink_name=probe_cable master=probe format=float32le rate=48000 \
        channels=1 channel_map=mono master_channel_map=front-right remix=no \
        "sink_properties='device.description=\"Probe Cable\"'" >/dev/null
    {
        latency_run rnnoise
        latency_run bypass --bypass
    } | tee "$out/latency-summary$tag.txt"
else
    # A reader on the cable, as a meeting application would be, and noise into the microphone.
    parecord -d cable_input.monitor "${pacat_raw[@]}" --channels=1 --latency-msec=10 >/dev/null &
    children+=($!)
    gen_noise | pacat -d mic_feed "${pacat_raw[@]}" --channels=1 --latency-msec=10 &
    children+=($!)
    sleep 2
    "$run" --input "Test Microphone" --output "CABLE Input" --seconds "$seconds" >"$out/soak$tag.log"
    $py - "$out/soak$tag.log" <<'EOF' | tee "$out/soak-summary$tag.txt"
import sys, numpy as np
d = np.loadtxt(sys.argv[1], comments='#')
t, buffers, queued, silence = d[:, 0], d[:, 1], d[:, 2], d[:, 3]
settle = 10  # seconds: idle virtual sinks take about two seconds to start moving audio
after = t > settle
at_settle = silence[t == settle][0] if np.any(t == settle) else 0
per_second = np.diff(buffers)
print(f"soak: {t[-1]:.0f} s, {buffers[-1]:.0f} playback buffers ({buffers[-1] / t[-1]:.1f}/s); "
      f"seconds with fewer than 99 buffers: {np.sum(per_second[settle:] < 99)}")
q = queued[after]
print(f"backlog before each pop, after {settle} s: min {q.min():.0f}, median {np.median(q):.0f}, "
      f"p95 {np.percentile(q, 95):.0f}, max {q.max():.0f} samples; inside 1440 +/- 480 "
      f"(before or after the pop of 480): {np.mean((q >= 960) & (q <= 2400)) * 100:.1f}% of seconds")
print(f"backlog over the first {settle} s: " + " ".join(f"{v:.0f}" for v in queued[~after]))
dropped = d[:, 6] if d.shape[1] > 6 else np.zeros_like(t)
print(f"dropped above the backlog ceiling: {dropped[-1]:.0f} samples (in {np.sum(np.diff(dropped) > 0)} of the seconds)")
print(f"silence inserted: {at_settle:.0f} samples in the first {settle} s, {silence[-1] - at_settle:.0f} after "
      f"(in {np.sum(np.diff(silence[after]) > 0)} of the seconds)")
EOF
fi
