#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and runs
# each for a bounded time: scripts/fuzz.sh [seconds per target, default 60] [target...].
#   fuzz_model_bundle     the model bundle reader (gzip, tar, config.ini)
#   fuzz_onnx_loader      the ONNX loader, streaming preparation and a few steps
#   fuzz_rnnoise_weights  the RNNoise weight-table parser, then frames through what it accepted
#   fuzz_engine_process   both engines fed arbitrary frames, or held offsets, square waves and clipping
#                         of 0.1-2 s: finite output, RNNoise's recovery
# The corpora live on in build-fuzz/corpus (CI may cache build-fuzz/ between runs).
# Prints executions and findings per target; exits 1 if any target found a crash, leak or hang.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(fuzz_model_bundle fuzz_onnx_loader fuzz_rnnoise_weights fuzz_engine_process)
out=build-fuzz
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=$(pwd)
fi
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    "${launcher[@]}" -DHUSHWAVE_BUILD_FUZZ=ON -DHUSHWAVE_BUILD_TESTS=OFF -DHUSHWAVE_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$out" -j2 --target "${targets[@]}" >"$out/build.log" 2>&1 || { tail -40 "$out/build.log"; exit 1; }

# Seeds: the small test networks, and a small bundle holding one of them with a config.ini.
mkdir -p "$out/corpus/onnx" "$out/corpus/bundle" "$out/corpus/weights" "$out/corpus/frames" "$out/findings"
rm -f "$out/findings/"*  # each run reports only its own findings
cp tests/nn/data/*.onnx "$out/corpus/onnx/"
/usr/bin/python3 - "$out/corpus/bundle/seed.tar.gz" <<'PY'
import io, sys, tarfile
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
    for name, data in [("tmp/export/enc.onnx", open("tests/nn/data/recurrent.onnx", "rb").read()[:2000]),
                       ("tmp/export/config.ini", b"[df]\nsr = 48000\nhop_size = 480\n[deepfilternet]\nconv_ch = 64\n[train]\nmodel = deepfilternet3\n"),
                       ("version.txt", b"seed")]:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        info.mtime = 1700000000.5
        tar.addfile(info, io.BytesIO(data))
open(sys.argv[1], "wb").write(buf.getvalue())
PY
# The shipped weight table; frames of the values that once poisoned the engines (byte 0 picks
# the engine: even RNNoise, odd DeepFilterNet).
cp assets/rnnoise_weights.bin "$out/corpus/weights/shipped.bin"
/usr/bin/python3 - "$out/corpus/frames" <<'PY'
import math, os, struct, sys
frame = 480
tone = [0.2 * math.sin(2 * math.pi * 220 * i / 48000) for i in range(frame)]
seeds = {
    "tone": tone,
    "one-nan": tone[:100] + [math.nan] + tone[101:],
    "inf-frame": [math.inf] * frame,
    "huge-frame": [1e30] * frame + [-1e30] * frame,
    "subnormal": [1e-40] * frame,
}
for name, values in seeds.items():
    for engine in (0, 1):
        with open(os.path.join(sys.argv[1], f"{name}-{engine}"), "wb") as f:
            f.write(bytes([engine]) + struct.pack(f"<{len(values)}f", *values))
# Patterns (bit 1 of byte 0): shape (0 offset, 1 square wave, 2 clipped speech), level
# (0 .. 255 -> -1.2 .. 1.2), length (10 + n frames), the square wave's half period - 1.
patterns = {
    "dc-full-0.5s": [0, 255, 40, 0], "dc-0.3-2s": [0, 159, 190, 0], "dc-minus-0.1s": [0, 0, 0, 0],
    "square-full-0.5s": [1, 233, 40, 239], "clipped-0.5s": [2, 233, 40, 0],
}
for name, values in patterns.items():
    for engine in (0, 1):
        with open(os.path.join(sys.argv[1], f"{name}-{engine}"), "wb") as f:
            f.write(bytes([2 | engine] + values))
PY

status=0
for target in "${targets[@]}"; do
    case $target in
        fuzz_model_bundle) corpus=bundle max_len=65536 ;;
        fuzz_onnx_loader) corpus=onnx max_len=65536 ;;
        fuzz_rnnoise_weights) corpus=weights max_len=100000 ;;
        fuzz_engine_process) corpus=frames max_len=$((1 + 4 * 480 * 4)) ;;
        *) echo "unknown target $target" >&2; exit 2 ;;
    esac
    log="$out/$target.log"
    set +e
    "$out/tests/fuzz/$target" "$out/corpus/$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
        -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$out/findings/$target-" >"$log" 2>&1
    rc=$?
    set -e
    runs=$(grep -oP 'stat::number_of_executed_units:\s*\K[0-9]+' "$log" || echo "?")
    found=$(ls "$out/findings" | grep -c "^$target-" || true)
    echo "$target: $runs executions in ${seconds} s, $found finding(s), exit $rc (log: $log)"
    if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
        status=1
        # The report and the input itself, so that a finding of a CI run can be replayed from its
        # output alone: base64 -d > input; build-fuzz/tests/fuzz/TARGET input
        first=$(grep -n -m1 -E '^==[0-9]+==ERROR|runtime error|ERROR: libFuzzer' "$log" | cut -d: -f1 || true)
        [ -z "$first" ] || sed -n "${first},+60p" "$log"
        for f in "$out/findings/$target-"*; do
            [ -f "$f" ] || continue
            echo "finding $f ($(stat -c %s "$f") bytes), base64:"
            head -c 16384 "$f" | base64 -w 120  # the first 16 KiB
        done
    fi
done
exit $status
