#!/usr/bin/env bash
# Scores an RNNoise weight table (or a trainer checkpoint, exported first) through the engine.
#
#   bash scripts/evaluate-rnnoise.sh WEIGHTS_BIN|CHECKPOINT OUT [--stream] [evaluate options...]
#
# builds hushwave-denoise around the table in a build tree of its own ($HUSHWAVE_CACHE/eval-build-rnn,
# reused: later tables only reassemble the embedded table and relink), copies the tool to OUT/bin
# and scores it from there, so that several tables are scored at once (only the builds take turns).
# Options after OUT go to train.eval.evaluate (default: the held-out seed 7, 16 mixtures per SNR);
# the PESQ column needs $EVAL_PY (default: $HUSHWAVE_CACHE/venv-eval, see train/eval/pesq_wb.py);
# with --stream first, the one-stream evaluation (train.eval.long_stream --per-snr 4) instead.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/evaluate-common.sh
. scripts/evaluate-common.sh
evaluate_args "WEIGHTS_BIN|CHECKPOINT OUT [--stream] [evaluate options]" --stream "--seed 7 --per-snr 16" "$@"
BUILD=${EVAL_BUILD:-$CACHE/eval-build-rnn}
# the evaluation's Python: the venv with the PESQ package when there is one
EVAL_PY=${EVAL_PY:-$CACHE/venv-eval/bin/python}
[ -x "$EVAL_PY" ] || EVAL_PY=$PY
mkdir -p "$out/bin" "$BUILD"
case "$src" in
    *.bin) cp "$src" "$out/weights.bin" ;;
    *) $PY -m train.rnnoise.export --checkpoint "$src" --out "$out/weights.bin" > /dev/null ;;
esac
(
    flock 9  # the tree holds one table at a time
    cp "$out/weights.bin" "$BUILD/rnnoise_weights.bin"
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHUSHWAVE_RNNOISE_WEIGHTS="$BUILD/rnnoise_weights.bin" \
        "${launcher[@]}" > "$BUILD/configure.log"
    cmake --build "$BUILD" -j"${JOBS:-4}" --target hushwave-denoise > "$out/build.log"
    cp "$BUILD/tools/hushwave-denoise" "$out/bin/"
) 9>"$BUILD/.lock"
$EVAL_PY -m $module --only RNNoise --bin-dir "$out/bin" --out "$out" "${options[@]}"
echo "$src: $out"
