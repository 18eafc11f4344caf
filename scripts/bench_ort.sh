#!/usr/bin/env bash
# The streaming executor next to ONNX Runtime on the built-in bundle's three networks, in one run:
# ours one frame per step (DfNetworks::run_networks, both decoders), ONNX Runtime (the Python
# onnxruntime package's CPU provider, one thread) on whole 500-frame sequences; per frame, with
# the arithmetic rate of both beside the executor's own GEMM and GEMV kernels on the same core.
# Pin it to one core on a shared machine:  taskset -c 7 bash scripts/bench_ort.sh
# ONNX Runtime lives in a virtual environment (HUSHWAVE_ORT_VENV, made on first use).
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${HUSHWAVE_ORT_VENV:-/var/cache/hushwave/venv-ort}
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target deepfilter_bench >/dev/null
if ! "$venv/bin/python" -c 'import onnxruntime, numpy, onnx' 2>/dev/null; then
    python3 -m venv "$venv"
    "$venv/bin/pip" install --quiet onnxruntime numpy onnx
fi
mkdir -p build/ort
build/bench/deepfilter_bench --benchmark_filter='BM_NetworksStep|BM_DfTractProcess|BM_Gemm|BM_Gemv' \
    --benchmark_out=build/ort/streaming.json --benchmark_out_format=json
"$venv/bin/python" bench/ort/ort_bench.py assets/deepfilter_bundle.tar.gz 500 5 | tee build/ort/ort.txt
"$venv/bin/python" - <<'PY'
import json
import re

runs = {b["name"]: b for b in json.load(open("build/ort/streaming.json"))["benchmarks"]}
ours = runs["BM_NetworksStep/repeats:5_median"]
text = open("build/ort/ort.txt").read()
ort_wall = float(re.search(r"ORT_PER_FRAME_US=([0-9.]+)", text)[1])
ort_cpu = float(re.search(r"ORT_CPU_PER_FRAME_US=([0-9.]+)", text)[1])
print(f"per frame: streaming executor wall {ours['real_time']:.1f} us, cpu {ours['cpu_time']:.1f} us; "
      f"ONNX Runtime wall {ort_wall:.1f} us, cpu {ort_cpu:.1f} us  ({ours.get('label', '')})")
print(f"ratio (cpu) {ours['cpu_time'] / ort_cpu:.2f}x, ratio (wall) {ours['real_time'] / ort_wall:.2f}x")
macs = re.search(r"MACS_PER_FRAME=([0-9]+)", text)
if macs:
    flops = 2 * int(macs[1])
    print(f"GFLOP/s (cpu): streaming executor {flops / (ours['cpu_time'] * 1e3):.1f}, "
          f"ONNX Runtime {flops / (ort_cpu * 1e3):.1f}")
for name, b in runs.items():
    if (name.startswith("BM_Gemm") or name.startswith("BM_Gemv")) and name.endswith("_median"):
        print(f"  {name.removesuffix('_median')}: {b['GFLOP/s'] / 1e9:.1f} GFLOP/s")
PY
