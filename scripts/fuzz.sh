#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and runs
# each for a bounded time: scripts/fuzz.sh [seconds per target, default 60].
# Prints executions and findings per target; exits 1 if any target found a crash, leak or hang.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
seconds=${1:-60}
out=build-fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DHUSHWAVE_BUILD_FUZZ=ON -DHUSHWAVE_BUILD_TESTS=OFF -DHUSHWAVE_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$out" -j2 --target fuzz_model_bundle fuzz_onnx_loader >"$out/build.log" 2>&1

# Seeds: the small test networks, and a small bundle holding one of them with a config.ini.
mkdir -p "$out/corpus/onnx" "$out/corpus/bundle" "$out/findings"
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

status=0
for target in fuzz_model_bundle fuzz_onnx_loader; do
    corpus="$out/corpus/$([ "$target" = fuzz_model_bundle ] && echo bundle || echo onnx)"
    log="$out/$target.log"
    set +e
    "$out/tests/fuzz/$target" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
        -max_len=65536 -print_final_stats=1 -artifact_prefix="$out/findings/$target-" >"$log" 2>&1
    rc=$?
    set -e
    runs=$(grep -oP 'stat::number_of_executed_units:\s*\K[0-9]+' "$log" || echo "?")
    found=$(ls "$out/findings" | grep -c "^$target-" || true)
    echo "$target: $runs executions in ${seconds} s, $found finding(s), exit $rc (log: $log)"
    if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then status=1; fi
done
exit $status
