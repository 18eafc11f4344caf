#!/usr/bin/env bash
# Trains the RNNoise network from scratch and ships it: corpus (cached), training frames,
# training, export to assets/rnnoise_weights.bin, parity fixture, evaluation, model card.
# Several hours on two cores; every stage resumes where it stopped when the script is rerun.
#   HOURS  hours of training mixtures (default 40)      EPOCHS  float epochs (default 6)
#   UNDER_WEIGHT  weight of gain errors below the target (default 2: suppressing speech costs
#                 more than leaving the same amount of noise)
#   RUN    run directory (default train/runs/main)      DATA    frames (default train/runs/data)
set -euo pipefail
cd "$(dirname "$0")/.."
HOURS=${HOURS:-40}
EPOCHS=${EPOCHS:-6}
UNDER_WEIGHT=${UNDER_WEIGHT:-2.0}
RUN=${RUN:-train/runs/main}
DATA=${DATA:-train/runs/data}
PY=/usr/bin/python3
export OPENBLAS_NUM_THREADS=1

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j2
$PY -m train.data.build_corpus
$PY -m train.rnnoise.dataset --out "$DATA" --split valid --hours 0.5 --shard-minutes 10
$PY -m train.rnnoise.dataset --out "$DATA" --split train --hours "$HOURS" --shard-minutes 20
$PY -m train.rnnoise.train --data "$DATA" --run "$RUN" --epochs "$EPOCHS" --qat-steps 150 \
    --threads 1 --batch 32 --seq-frames 500 --under-weight "$UNDER_WEIGHT"
$PY -m train.rnnoise.export --checkpoint "$RUN/checkpoint.pt" --out assets/rnnoise_weights.bin
cmake --build build -j2
$PY -m train.rnnoise.make_parity
$PY -m train.eval.evaluate --out "$RUN/eval"
$PY -m train.rnnoise.model_card --run "$RUN" --data "$DATA" --eval "$RUN/eval/results.json"
