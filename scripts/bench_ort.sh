#!/usr/bin/env bash
# The streaming executor next to ONNX Runtime on the built-in bundle's three networks, in one run:
# ours one frame per step (DfNetworks::run_networks, both decoders), ONNX Runtime (npm
# onnxruntime-node, its bundled CPU binary, one thread) on whole 500-frame sequences; per frame.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target deepfilter_bench >/dev/null
mkdir -p build/ort
cp bench/ort/package.json bench/ort/ort_bench.mjs build/ort/
if [ ! -d build/ort/node_modules/onnxruntime-node ]; then
    (cd build/ort && ONNXRUNTIME_NODE_INSTALL=skip npm install --no-audit --no-fund >/dev/null)
fi
build/bench/deepfilter_bench --benchmark_filter='BM_NetworksStep|BM_DfTractProcess' \
    --benchmark_out=build/ort/streaming.json --benchmark_out_format=json
node build/ort/ort_bench.mjs assets/deepfilter_bundle.tar.gz 500 5 | tee build/ort/ort.txt
node -e '
const fs = require("fs");
const runs = JSON.parse(fs.readFileSync("build/ort/streaming.json")).benchmarks;
const median = (name) => runs.find((b) => b.name === name + "/repeats:5_median");
const ours = median("BM_NetworksStep");
const text = fs.readFileSync("build/ort/ort.txt", "utf8");
const ort = Number(/ORT_PER_FRAME_US=([0-9.]+)/.exec(text)[1]);
const ortCpu = Number(/ORT_CPU_PER_FRAME_US=([0-9.]+)/.exec(text)[1]);
console.log(`per frame: streaming executor wall ${ours.real_time.toFixed(1)} us, cpu ${ours.cpu_time.toFixed(1)} us; ` +
            `ONNX Runtime wall ${ort.toFixed(1)} us, cpu ${ortCpu.toFixed(1)} us`);
console.log(`ratio (cpu) ${(ours.cpu_time / ortCpu).toFixed(2)}x, ratio (wall) ${(ours.real_time / ort).toFixed(2)}x`);
'
