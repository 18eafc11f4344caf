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
# shellcheck source=scripts/evaluate-common.sh
. scripts/evaluate-common.sh
evaluate_args "CHECKPOINT OUT [--stream] [evaluate options]" "--stream --steady" "--seed 2025 --per-snr 20" "$@"
BUILD=${EVAL_BUILD:-$CACHE/eval-build}
mkdir -p "$out" "$BUILD"
# One evaluation at a time per build tree: the tree holds one bundle.
exec 9>"$BUILD/.lock"
flock 9
$PY -m train.deepfilter.export --checkpoint "$src" --out "$out/bundle.tar.gz" > /dev/null
cp "$out/bundle.tar.gz" "$BUILD/bundle.tar.gz"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHUSHWAVE_DEEPFILTER_BUNDLE="$BUILD/bundle.tar.gz" \
    "${launcher[@]}" > "$BUILD/configure.log"
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target hushwave-denoise > "$BUILD/build.log"
$PY -m $module --only DeepFilterNet --bin-dir "$BUILD/tools" --out "$out" "${options[@]}"
echo "$src: $out"
