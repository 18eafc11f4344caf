#!/usr/bin/env bash
# Scores DeepFilterNet training weights the way the shipped bundle is scored: through the engine.
#
#   bash scripts/evaluate-deepfilter.sh CHECKPOINT OUT [evaluate options...]
#
# exports CHECKPOINT (a trainer's weights file) to OUT/bundle.tar.gz, builds hushwave-denoise around
# that bundle in a build tree of its own ($HUSHWAVE_CACHE/eval-build, reused: later checkpoints only
# reassemble the embedded bundle and relink), and runs the objective evaluation of the DeepFilterNet
# engine into OUT (results.json, results.md). Options after OUT go to train.eval.evaluate; the
# default is the held-out seed used to choose among checkpoints: --seed 2025 --per-snr 20.
# With --stream first, it runs the one-stream evaluation (train.eval.long_stream) instead; with
# --steady first, the steady-noise evaluation (train.eval.steady_noise: pause attenuation, digital
# silence and switching in the pauses of stationary noise). JOBS: parallel compile jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: $0 CHECKPOINT OUT [--stream] [evaluate options]" >&2; exit 2; }
ck=$(realpath "$1") out=$(realpath -m "$2")
shift 2
module=train.eval.evaluate
if [ "${1:-}" = --stream ]; then module=train.eval.long_stream; shift; set -- --per-snr 4 "$@"; fi
if [ "${1:-}" = --steady ]; then module=train.eval.steady_noise; shift; fi
[ $# -gt 0 ] || set -- --seed 2025 --per-snr 20
CACHE=${HUSHWAVE_CACHE:-/var/cache/hushwave}
BUILD=${EVAL_BUILD:-$CACHE/eval-build}
PY=/usr/bin/python3
export OPENBLAS_NUM_THREADS=1
mkdir -p "$out" "$BUILD"
# One evaluation at a time per build tree: the tree holds one bundle.
exec 9>"$BUILD/.lock"
flock 9
$PY -m train.deepfilter.export --checkpoint "$ck" --out "$out/bundle.tar.gz" > /dev/null
cp "$out/bundle.tar.gz" "$BUILD/bundle.tar.gz"
launcher=()
if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=$PWD
fi
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHUSHWAVE_DEEPFILTER_BUNDLE="$BUILD/bundle.tar.gz" \
    "${launcher[@]}" > "$BUILD/configure.log"
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target hushwave-denoise > "$BUILD/build.log"
$PY -m $module --only DeepFilterNet --bin-dir "$BUILD/tools" --out "$out" "$@"
echo "$ck: $out"
