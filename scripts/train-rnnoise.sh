#!/usr/bin/env bash
# Trains the RNNoise network from scratch and ships it: corpus (cached), training frames,
# training, export to assets/rnnoise_weights.bin, parity fixture, evaluation, model card.
# Several hours on two cores; every stage resumes where it stopped when the script is rerun.
# Training goes in three legs: the per-band gain loss alone; further epochs that add the
# energy-weighted band error (which keeps loud speech whole), with a quantisation-aware pass; then
# the long-stream leg from that table, each lane's recurrent state carried from step to step (so the
# network keeps working through hours of audio, its state never reset), and a last such pass.
#   HOURS  hours of training mixtures (default 40)      EPOCHS  float epochs of leg 1 (default 15)
#   UNDER_WEIGHT  weight of gain errors below the target in leg 1 (default 1.5: suppressing speech
#                 costs more than leaving the same amount of noise)
#   ENERGY_EPOCHS  further epochs of leg 2 (default 4)  ENERGY_WEIGHT  its energy term (default 0.1)
#   STREAM_EPOCHS  epochs of leg 3 (default 4), on the first STREAM_SHARDS shards (default 22)
#   RUN    run directory (default train/runs/main)      DATA    frames (default train/runs/data)
set -euo pipefail
cd "$(dirname "$0")/.."
HOURS=${HOURS:-40}
EPOCHS=${EPOCHS:-15}
UNDER_WEIGHT=${UNDER_WEIGHT:-1.5}
ENERGY_EPOCHS=${ENERGY_EPOCHS:-4}
ENERGY_WEIGHT=${ENERGY_WEIGHT:-0.1}
STREAM_EPOCHS=${STREAM_EPOCHS:-4}
STREAM_SHARDS=${STREAM_SHARDS:-22}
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
$PY -m train.rnnoise.train --data "$DATA" --run "$RUN-leg1" --epochs "$EPOCHS" --qat-steps 0 \
    --threads 1 --batch 32 --seq-frames 500 --under-weight "$UNDER_WEIGHT"
$PY -m train.rnnoise.train --data "$DATA" --run "$RUN-leg2" --continue-from "$RUN-leg1/checkpoint.pt" \
    --epochs $((EPOCHS + ENERGY_EPOCHS)) --qat-steps 150 --threads 1 --batch 32 --seq-frames 500 \
    --under-weight 1.0 --energy-weight "$ENERGY_WEIGHT"
$PY -m train.rnnoise.train --data "$DATA" --run "$RUN" --init-table "$RUN-leg2/weights.bin" \
    --carry-state --carry-reset 0.3 --epochs "$STREAM_EPOCHS" --max-shards "$STREAM_SHARDS" \
    --lr 2e-4 --lr-half-hours 40 --qat-steps 150 --threads 1 --batch 32 --seq-frames 500 \
    --under-weight 1.0 --energy-weight "$ENERGY_WEIGHT"
$PY -m train.rnnoise.export --checkpoint "$RUN/checkpoint.pt" --out assets/rnnoise_weights.bin
cmake --build build -j2
$PY -m train.rnnoise.make_parity
$PY -m train.eval.evaluate --out "$RUN/eval"
$PY -m train.rnnoise.model_card --run "$RUN" --data "$DATA" --eval "$RUN/eval/results.json"
