#!/usr/bin/env bash
# Measures the audio path on a private sound server of its own (scripts/services.sh): PulseAudio,
# or PipeWire with SERVER=pipewire.
#
#   scripts/measure-audio.sh latency [SECONDS] [TAG] [ENGINES]  latency microphone -> cable and inserted silence
#   scripts/measure-audio.sh soak [SECONDS] [TAG] [ENGINE]      playback backlog, inserted silence, CPU, memory
#   scripts/measure-audio.sh runs [COUNT] [SECONDS] [TAG]       COUNT short soaks in a row (the stuck state)
#   scripts/measure-audio.sh switch [ROUNDS] [TAG]              window freeze of a switch to DeepFilterNet
#
#   SERVER=pipewire   PipeWire, its pulse server and WirePlumber in PulseAudio's place
#   LOAD=1            run a load generator meanwhile: two CPU-bound processes at normal priority
#   AUDIO_RUN_ARGS    more audio_run arguments, e.g. "--no-realtime --playback-frames 960"
#   ENGINES           (latency) any of rnnoise deepfilternet bypass; all three by default. "loopback":
#                     no program, the server's own loopback (LOOPBACK_MS of latency) in its place
#   SERVER_RT=1       run the sound server's main threads (which answer the clients) at SCHED_FIFO,
#                     as its mixing threads already are (scripts/services.sh)
#
# Needs a Release build in build/ (bench/audio_run). Raw data and summaries go to build/measure/,
# their names carrying TAG when one is given. Every summary line carries the load average.
#
# Latency: clicks and voiced bursts over a quiet noise bed are played into the left channel of a
# null sink "probe".
# "Probe Microphone" is that left channel (a remap of the sink's monitor); "Probe Cable" is a remap
# sink that writes into the right channel of the same null sink. One recording of the probe's
# monitor thus holds input and output on one clock, and the lag between them is the whole path:
# capture buffer, capture ring, engine, playback ring, playback buffer, and the server's own
# buffering on both sides. The noise bed keeps the output from ever being exactly zero, so a run
# of exact zeros in it is silence the server inserted because the playback stream ran dry. The
# lag of each voiced burst is found by cross-correlation with its input; the engines keep those as
# speech (they remove clicks), so the bursts measure every engine; a click's lag is its correlation
# peak, which with bypass must agree with the bursts'. Each run also keeps what the server reports
# of the program's streams (their buffer and device latencies) twice a minute, in *.streams.txt.
#
# Soak: noisy speech (voiced harmonics with a syllable rhythm, over noise) into "Test Microphone",
# the cable's monitor recorded and scanned for inserted silence as it arrives.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=${1:-}
case $mode in
    latency) seconds=${2:-20}; engines=${4:-${ENGINES:-rnnoise deepfilternet bypass}} ;;
    soak) seconds=${2:-660}; engine=${4:-rnnoise} ;;
    runs) count=${2:-10}; seconds=${3:-120} ;;
    switch) rounds=${2:-5} ;;
    *) echo "usage: $0 latency|soak|runs|switch ..." >&2; exit 2 ;;
esac
case $mode in
    runs) tag=${4:+-$4} ;;
    switch) tag=${3:+-$3} ;;
    *) tag=${3:+-$3} ;;
esac
run=${AUDIO_RUN:-build/bench/audio_run}  # or a wrapper that runs the Windows build under Wine
[[ -x $run ]] || { echo "build bench/audio_run first (cmake --build build --target audio_run)" >&2; exit 1; }
out=build/measure
mkdir -p "$out"
py=/usr/bin/python3
read -r -a run_args <<<"${AUDIO_RUN_ARGS:-}"

dir=$(mktemp -d /tmp/hushwave-measure.XXXXXX)
children=()
cleanup() {
    for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
    bash "$root/scripts/services.sh" stop "$dir"
    rm -rf "$dir"
}
trap cleanup EXIT
case ${SERVER:-pulseaudio} in
    pulseaudio) bash scripts/services.sh start "$dir" ;;
    pipewire) bash scripts/services.sh start-pipewire "$dir" ;;
    *) echo "SERVER is pulseaudio or pipewire" >&2; exit 2 ;;
esac
# shellcheck disable=SC1091
. "$dir/env"

if [[ ${LOAD:-0} == 1 ]]; then
    for _ in 1 2; do
        bash -c 'while :; do :; done' &
        children+=($!)
    done
fi
conditions="${SERVER:-pulseaudio}, load average $(cut -d' ' -f1-3 /proc/loadavg) at start, load generator ${LOAD:-0}, server main thread real-time ${SERVER_RT:-0}, args '${AUDIO_RUN_ARGS:-}'"

# Float samples to stdout, one event pair a second over a noise bed: a click (2 ms burst) at 0.1 s,
# then at 0.45 s a voiced burst of 300 ms (harmonics of a gliding pitch under two formants, with a
# syllable-like envelope), which both engines keep as speech, where they remove a click.
gen_probe() {
    $py -c "
import sys, numpy as np
rate, secs = 48000, float(sys.argv[1])
rng = np.random.default_rng(1)
x = (rng.standard_normal(int(rate * secs)) * 0.003).astype(np.float32)
click = rng.standard_normal(96).astype(np.float32) * 0.4
t = np.arange(int(0.3 * rate)) / rate
for at in range(rate // 10, len(x) - rate, rate):
    x[at:at + 96] = click
    # A new pitch contour and vowel for every burst, so that no two bursts, and no two pitch periods
    # of one burst, look alike to the correlation.
    f0 = np.linspace(rng.uniform(100, 200), rng.uniform(100, 240), len(t)) * (1 + 0.02 * np.sin(2 * np.pi * 5.5 * t))
    phase = 2 * np.pi * np.cumsum(f0) / rate + rng.uniform(0, 2 * np.pi)
    f1, f2 = rng.uniform(400, 800), rng.uniform(1100, 2200)
    voiced = np.zeros(len(t))
    for k in range(1, 40):
        fk = k * f0
        gain = (np.exp(-((fk - f1) / 150) ** 2) + 0.6 * np.exp(-((fk - f2) / 250) ** 2) + 0.05) * (fk < 5000)
        voiced += gain * np.sin(k * phase) / np.sqrt(k)
    envelope = np.sin(np.pi * t / t[-1]) ** 0.7 * (0.65 + 0.35 * np.sin(2 * np.pi * 6 * t))
    burst = voiced * envelope
    b = at + int(0.35 * rate)
    x[b:b + len(t)] += (0.25 * burst / np.max(np.abs(burst))).astype(np.float32)
sys.stdout.buffer.write(x.tobytes())" "$1"
}
gen_noisy_speech() {
    $py -c "
import sys, numpy as np
rng = np.random.default_rng(2)
rate, block = 48000, 4800
phase, t = 0.0, 0
try:
    while True:
        n = np.arange(block) + t
        f0 = 140 + 40 * np.sin(2 * np.pi * 0.3 * n / rate)
        ph = phase + 2 * np.pi * np.cumsum(f0) / rate
        phase = ph[-1]
        voiced = sum(np.sin(k * ph) / k for k in range(1, 12))
        syllables = np.clip(np.sin(2 * np.pi * 4.0 * n / rate), 0, None) * (np.sin(2 * np.pi * 0.23 * n / rate) > -0.3)
        x = 0.15 * voiced * syllables + rng.standard_normal(block) * 0.03
        sys.stdout.buffer.write(x.astype(np.float32).tobytes())
        t += block
except BrokenPipeError:
    pass" 2>/dev/null
}

# Reads interleaved float samples (CHANNELS, the output in channel OUT) from stdin and writes, once
# a second, the number of samples inside runs of at least 48 exact zeros (1 ms) that second.
scan_silence() {
    $py -u -c "
import sys, numpy as np
ch, out = int(sys.argv[1]), int(sys.argv[2])
rate, run, second, started = 48000, 0, 0, False
f = sys.stdin.buffer
while True:
    raw = f.read(rate * 4 * ch)
    if len(raw) < 4 * ch:
        break
    x = np.frombuffer(raw[:len(raw) // (4 * ch) * 4 * ch], dtype='<f4').reshape(-1, ch)[:, out]
    silent = 0
    sound = np.flatnonzero(x != 0.0)
    if len(sound) == 0:
        run += len(x)
    else:
        # zero runs: before the first sound (continuing the previous block's), between sounds
        gaps = np.diff(sound) - 1
        if started and run + sound[0] >= 48:
            silent += int(run + sound[0])
        silent += int(gaps[gaps >= 48].sum())
        started = True
        run = len(x) - 1 - sound[-1]
    second += 1
    print(second, silent, flush=True)" "$@"
}

# From an audio_run log: the silence the server inserted because our playback stream ran dry. The
# server then takes less from the stream than the clock ran; the shortfall of played buffers
# against the seconds that passed (after the first SETTLE seconds) is that silence. The sinks here
# run on the system clock, as the time stamps do. Also the silence the ring itself ran out of.
shortfall() {  # LOG SETTLE
    $py - "$1" "$2" <<'EOF'
import sys, numpy as np
frames = next((int(l.split()[2]) for l in open(sys.argv[1]) if l.startswith('# playback_buffer_frames')), 480)
d = np.loadtxt(sys.argv[1], comments='#', ndmin=2)
t, buffers, silence = d[:, 0], d[:, 1], d[:, 3]
# Frames played (a native stream's buffers vary in length), else buffers of the asked size.
played = d[:, 11] if d.shape[1] > 12 else buffers * frames
i0 = int(np.argmax(t > float(sys.argv[2])))
short = 48000 * (t[i0:] - t[i0]) - (played[i0:] - played[i0])
worst = max((short[i + 10] - short[i] for i in range(len(short) - 10)), default=0)
underflows = f"; the server ran out of the stream {d[-1, 12] - d[i0, 12]:.0f} times" if d.shape[1] > 12 else ""
print(f"server-inserted silence after {sys.argv[2]} s {short[-1] / 48:.0f} ms (+-{2 * frames / 48:.0f} ms), worst 10 s "
      f"{worst / 48:.0f} ms; ring ran dry {(silence[-1] - silence[i0]) / 48:.0f} ms{underflows}")
EOF
}

pacat_raw=(--raw --format=float32le --rate=48000)

# Every 30 s, what the server says of audio_run's two streams: buffer and device latency (usec).
stream_reports() {
    while sleep 30; do
        {
            echo "# $(date +%s)"
            pactl list sink-inputs; pactl list source-outputs
        } | awk '/^(Sink Input|Source Output) #/ {kind=$1} /Buffer Latency|Sink Latency|Source Latency/ {lat=lat " " $0}
                 /application.process.binary = "(audio_run|Hushwave.exe|wine64-preloader)"/ {print kind lat} /^$/ {lat=""}
                 /^# / {print}' >>"$1"
    done
}

# The lag of each voiced burst and click in recording $1 (two channels: the probe's input, the
# output), and the silence inserted into the output; one summary line, labelled $2.
analyse_latency() {
    $py - "$1" "$2" "$conditions" <<'EOF'
import sys, numpy as np
rate = 48000
# float32 throughout: ten minutes of two channels are 230 MB as they are.
x = np.fromfile(sys.argv[1], dtype='<f4').reshape(-1, 2)
left, right = x[:, 0], x[:, 1]
# Events: the first loud sample after 100 ms without one; a burst stays loud beyond its first 10 ms.
loud = np.flatnonzero(np.abs(left) > 0.05)
onsets = loud[np.concatenate(([True], np.diff(loud) > rate // 10))] if len(loud) else loud
def is_burst(at):
    return np.any(np.abs(left[at + rate // 100:at + rate // 10]) > 0.05)
def best_lag(ref, seg):
    # The lag (in samples, sub-sample by a parabola through the peak) at which seg best matches ref,
    # and the normalised correlation there.
    n = len(seg) + len(ref)
    size = 1 << (n - 1).bit_length()
    corr = np.fft.irfft(np.fft.rfft(seg, size) * np.conj(np.fft.rfft(ref, size)), size)[:len(seg) - len(ref) + 1]
    k = int(np.argmax(corr))
    frac = 0.0
    if 0 < k < len(corr) - 1:
        a, b, c = corr[k - 1], corr[k], corr[k + 1]
        if a - 2 * b + c != 0:
            frac = 0.5 * (a - c) / (a - 2 * b + c)
    window = seg[k:k + len(ref)]
    quality = corr[k] / (np.linalg.norm(ref) * np.linalg.norm(window) + 1e-12)
    return k + frac, quality
search = rate // 4  # lags up to 250 ms
click_lags, click_times, burst_lags, burst_times, weak = [], [], [], [], 0
for at in onsets:
    if at + rate // 2 + search > len(right):
        continue
    if is_burst(at):
        lead = rate // 25  # the burst rises before it passes the threshold
        start = max(0, at - lead)
        ref = left[start:start + lead + int(0.33 * rate)].astype(np.float64)
        seg = right[start:start + len(ref) + search].astype(np.float64)
        lag, quality = best_lag(ref, seg)
        if quality < 0.5:
            weak += 1
            continue
        burst_lags.append(lag / 48.0)
        burst_times.append(at / rate)
    else:
        ref = left[at:at + 96].astype(np.float64)
        seg = right[at:at + search + 96].astype(np.float64)
        if np.max(np.abs(seg)) < 1e-4:
            continue
        corr = np.abs(np.correlate(seg, ref, 'valid'))
        click_lags.append(np.argmax(corr) / 48.0)
        click_times.append(at / rate)
click_lags, burst_lags, burst_times = np.array(click_lags), np.array(burst_lags), np.array(burst_times)
if len(burst_lags) == 0:
    print(f"{sys.argv[2]}: no voiced bursts found in the output ({sys.argv[3]})"); sys.exit(1)
# Inserted silence: runs of >= 1 ms of exact zeros in the output, from one second after its first
# sound to the last event. (DeepFilterNet plays whole frames of exact zeros of its own where it
# hears no speech, which count here too; the server's own count of the times it ran out of the
# stream, in the second line, is the count that holds for every engine.) A run with exact zeros in the input shortly before it (the feed itself
# ran dry) is counted apart: the pipeline only passed that silence on.
def zero_runs(x):
    zero = np.concatenate(([0], (x == 0.0).astype(np.int8), [0]))
    edges = np.flatnonzero(np.diff(zero))
    starts, lengths = edges[0::2], edges[1::2] - edges[0::2]
    keep = lengths >= 48
    return starts[keep], lengths[keep]
first_sound = int(np.argmax(right != 0.0))
silent_runs = silent_samples = input_runs = 0
if right[first_sound] != 0.0:
    # Up to a second after the last voiced burst: the program stops a few seconds after the feed.
    begin, end = first_sound + rate, int(burst_times[-1] * rate) + rate
    in_zero = np.concatenate(([0], np.cumsum(left == 0.0, dtype=np.int32)))
    for at, n in zip(*zero_runs(right[begin:end])):
        at += begin
        lo = max(0, at - rate // 4)
        if in_zero[at + n] - in_zero[lo] >= 48:
            input_runs += 1
        else:
            silent_runs += 1
            silent_samples += int(n)
minute = 60.0
lags, times = burst_lags, burst_times
first, last = lags[times < times[0] + minute], lags[times > times[-1] - minute]
clicks = (f"clicks: {len(click_lags)}, median {np.median(click_lags):.2f} ms, difference to the bursts' "
          f"{np.median(click_lags) - np.median(lags):+.2f} ms" if len(click_lags) else "clicks: none came through")
print(f"{sys.argv[2]}: {len(lags)} voiced bursts ({weak} unmatched), latency median {np.median(lags):.1f} ms, "
      f"min {lags.min():.1f}, max {lags.max():.1f}, p10 {np.percentile(lags, 10):.1f}, p90 {np.percentile(lags, 90):.1f}; "
      f"median first minute {np.median(first):.1f}, last minute {np.median(last):.1f}; {clicks}; "
      f"inserted silence {silent_runs} gaps, {silent_samples / 48:.0f} ms "
      f"(and {input_runs} gaps passed on from the feed) ({sys.argv[3]})")
EOF
}

latency_run() {  # $1: label, rest: extra audio_run arguments
    local label=$1
    shift
    local rec=$out/latency-$label$tag.raw
    parecord -d probe.monitor "${pacat_raw[@]}" --channels=2 --latency-msec=10 >"$rec" &
    local rec_pid=$!
    children+=("$rec_pid")
    sleep 1
    "$run" --input "Probe Microphone" --output "Probe Cable" --seconds $((seconds + 6)) "${run_args[@]}" "$@" \
        >"$out/latency-$label$tag.log" &
    local run_pid=$!
    children+=("$run_pid")
    sleep 3  # idle virtual sinks take about two seconds to start moving audio
    pactl list sink-inputs >"$out/latency-$label$tag.sink-inputs.txt" || true
    : >"$out/latency-$label$tag.streams.txt"
    stream_reports "$out/latency-$label$tag.streams.txt" &
    local reports_pid=$!
    children+=("$reports_pid")
    # The feed holds 200 ms in the server: a feed that ran dry itself would put silence into the
    # input, which the analysis would then find in the output as well.
    pacat -d probe "${pacat_raw[@]}" --channels=1 --channel-map=front-left --latency-msec=200 <"$dir/probe.raw"
    wait "$run_pid" || true
    kill "$reports_pid" 2>/dev/null || true
    kill "$rec_pid" 2>/dev/null || true
    wait "$rec_pid" 2>/dev/null || true
    analyse_latency "$rec" "$label"
    echo "$label: $(shortfall "$out/latency-$label$tag.log" 10)"
}

# The probe's own share of the lag: the same recording with no program in the loop, only the
# server's loopback module from "Probe Microphone" to "Probe Cable", which holds LOOPBACK_MS
# (default 20) of latency of its own. Measured lag minus that is what the probe's remaps and the
# recording add. What the server reports of the loopback's two streams is kept beside.
loopback_run() {
    local ms=${LOOPBACK_MS:-20}
    local label=loopback-${ms}ms
    local rec=$out/latency-$label$tag.raw
    parecord -d probe.monitor "${pacat_raw[@]}" --channels=2 --latency-msec=10 >"$rec" &
    local rec_pid=$!
    children+=("$rec_pid")
    sleep 1
    local module
    module=$(pactl load-module module-loopback source=probe_mic sink=probe_cable latency_msec="$ms" \
        source_dont_move=true sink_dont_move=true)
    sleep 3
    pacat -d probe "${pacat_raw[@]}" --channels=1 --channel-map=front-left --latency-msec=200 <"$dir/probe.raw" &
    local feed_pid=$!
    children+=("$feed_pid")
    : >"$out/latency-$label$tag.streams.txt"
    while kill -0 "$feed_pid" 2>/dev/null; do
        { echo "# $(date +%s)"; pactl list sink-inputs; pactl list source-outputs; } |
            grep -E '^(Sink Input|Source Output)|^# |Latency|media.name' >>"$out/latency-$label$tag.streams.txt"
        sleep 30 & wait $! || true
    done
    wait "$feed_pid" || true
    pactl unload-module "$module"
    kill "$rec_pid" 2>/dev/null || true
    wait "$rec_pid" 2>/dev/null || true
    analyse_latency "$rec" "$label"
}

soak_run() {  # $1: name of the run's files, $2: engine, rest: extra audio_run arguments
    local name=$1 eng=$2
    shift 2
    # A reader on the cable, as a meeting application would be, scanning what it hears for inserted silence.
    rm -f "$dir/cable.fifo"
    mkfifo "$dir/cable.fifo"
    parecord -d cable_input.monitor "${pacat_raw[@]}" --channels=1 --latency-msec=10 >"$dir/cable.fifo" &
    local rec_pid=$!
    children+=("$rec_pid")
    scan_silence 1 0 <"$dir/cable.fifo" >"$out/$name.silence" &
    local scan_pid=$!
    children+=("$scan_pid")
    gen_noisy_speech | pacat -d mic_feed "${pacat_raw[@]}" --channels=1 --latency-msec=200 &
    local feed_pid=$!
    children+=("$feed_pid")
    sleep 2
    local engine_args=(--engine "$eng")
    [[ $eng == bypass ]] && engine_args=(--bypass)
    "$run" --input "Test Microphone" --output "CABLE Input" --seconds "$seconds" "${engine_args[@]}" \
        "${run_args[@]}" "$@" >"$out/$name.log" || true
    pactl list sink-inputs >"$out/$name.sink-inputs.txt" || true
    kill "$feed_pid" "$rec_pid" 2>/dev/null || true
    wait "$feed_pid" "$rec_pid" "$scan_pid" 2>/dev/null || true  # the scan ends with the recording
    $py - "$out/$name.log" "$out/$name.silence" "$name" "$conditions" <<'EOF'
import sys, numpy as np
d = np.loadtxt(sys.argv[1], comments='#', ndmin=2)
if len(d) == 0:
    print(f"{sys.argv[3]}: no data ({sys.argv[4]})"); sys.exit(1)
t, buffers, queued, silence, dropped = d[:, 0], d[:, 1], d[:, 2], d[:, 3], d[:, 6]
gap, cpu, rss = d[:, 7], d[:, 8], d[:, 9]
settle = 10 if t[-1] > 30 else 2  # seconds: idle virtual sinks take about two seconds to start moving audio
after = t > settle
q = queued[after]
at_settle = silence[~after][-1] if np.any(~after) else 0
# The server plays silence of its own when the playback stream runs dry, and then takes less from
# the stream than the clock ran: the shortfall of buffers against the time that passed is the
# silence it inserted (the sinks here run on the same clock as the time stamps).
frames = next((int(line.split()[2]) for line in open(sys.argv[1]) if line.startswith('# playback_buffer_frames')), 480)
i0 = int(np.argmax(after)) if np.any(after) else 0
shortfall = 48000 * (t[i0:] - t[i0]) - frames * (buffers[i0:] - buffers[i0])
window = 10
worst = max((shortfall[i + window] - shortfall[i] for i in range(len(shortfall) - window)), default=0)
s = np.loadtxt(sys.argv[2], ndmin=2) if open(sys.argv[2]).read().strip() else np.zeros((0, 2))
heard = s[s[:, 0] > settle + 2] if len(s) else s
minute = min(60, max(1, int(len(q) / 4)))
print(f"{sys.argv[3]}: {t[-1]:.0f} s; backlog after {settle} s min {q.min():.0f} median {np.median(q):.0f} "
      f"max {q.max():.0f} samples, median first minute {np.median(q[:minute]):.0f} last minute "
      f"{np.median(q[-minute:]):.0f}; ring ran dry {silence[-1] - at_settle:.0f} samples after {settle} s; "
      f"dropped {dropped[-1]:.0f} samples; longest gap between playback callbacks after {settle} s {gap[after].max() / 1000:.1f} ms")
print(f"{sys.argv[3]}: silence the server inserted (playback shortfall) after {settle} s: "
      f"{shortfall[-1] / 48:.0f} ms (within +-{2 * frames / 48:.0f} ms of sampling), worst {window} s "
      f"{worst / 48:.0f} ms")
print(f"{sys.argv[3]}: heard on the cable after {settle + 2} s (exact-zero runs; an engine's own digital silence "
      f"in pauses counts too): "
      f"{heard[:, 1].sum() / 48 if len(heard) else 0:.0f} ms in {int(np.sum(heard[:, 1] > 0)) if len(heard) else 0} "
      f"of {len(heard)} seconds; CPU {cpu[-1]:.1f} s ({cpu[-1] / t[-1] * 3600:.0f} s per hour); "
      f"RSS {rss[0]:.0f} KiB at 1 s, {rss[-1]:.0f} KiB at the end ({sys.argv[4]})")
if d.shape[1] > 10:
    # Anonymous memory (heap, stacks) is what a leak grows; the rest of the resident memory is pages
    # of the program's and the libraries' files, which grow as code paths first run.
    anon = d[:, 10]
    half = len(t) // 2
    print(f"{sys.argv[3]}: anonymous memory {anon[0]:.0f} KiB at 1 s, {anon[min(len(t) - 1, 60)]:.0f} KiB at "
          f"{t[min(len(t) - 1, 60)]:.0f} s, {anon[half]:.0f} KiB at {t[half]:.0f} s, {anon[-1]:.0f} KiB at the end, "
          f"largest {anon.max():.0f} KiB at {t[int(np.argmax(anon))]:.0f} s; file pages {rss[0] - anon[0]:.0f} -> "
          f"{rss[-1] - anon[-1]:.0f} KiB")
EOF
}

case $mode in
    latency)
        pactl load-module module-null-sink sink_name=probe format=float32le rate=48000 channels=2 \
            "sink_properties='device.description=\"Latency probe\"'" >/dev/null
        pactl load-module module-remap-source source_name=probe_mic master=probe.monitor format=float32le \
            rate=48000 channels=1 channel_map=mono master_channel_map=front-left remix=no \
            "source_properties='device.description=\"Probe Microphone\"'" >/dev/null
        pactl load-module module-remap-sink sink_name=probe_cable master=probe format=float32le rate=48000 \
            channels=1 channel_map=mono master_channel_map=front-right remix=no \
            "sink_properties='device.description=\"Probe Cable\"'" >/dev/null
        # Made before any run: ten minutes take several seconds to make, which would start the feed
        # that much later than the program, whose last seconds would then be cut off by its end.
        gen_probe "$seconds" >"$dir/probe.raw"
        for e in $engines; do
            case $e in
                bypass) latency_run bypass --bypass ;;
                loopback) loopback_run ;;
                *) latency_run "$e" --engine "$e" ;;
            esac
        done | tee -a "$out/latency-summary$tag.txt"
        ;;
    soak)
        soak_run "soak-$engine$tag" "$engine" | tee -a "$out/soak-summary$tag.txt"
        ;;
    switch)
        [[ -x build/bench/switch_run ]] || { echo "build bench/switch_run first" >&2; exit 1; }
        build/bench/switch_run --rounds "$rounds" | sed "s/\$/ ($conditions)/" | tee -a "$out/switch-summary$tag.txt"
        ;;
    runs)
        for i in $(seq "$count"); do
            soak_run "runs$tag-$i" rnnoise
        done | tee -a "$out/runs-summary$tag.txt"
        ;;
esac
