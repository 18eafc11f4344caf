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
#
#   bash scripts/train-rnnoise.sh round3    the third round: stream mixtures, then run i from the
#       round-2 table (git da4f3b7) in $R3 (default train/runs/round3) to the end of its second epoch;
#       WORKERS (default 4) frame builders, R3_CORES (say 7-10) for taskset.
#   bash scripts/train-rnnoise.sh round4    the fourth round instead (this table): the same frames,
#       then run s4-nocarry from a seeded random start in $R4 (default train/runs/round4) to the end
#       of its EPOCH4 epoch (default 5), every sequence from a zero state; R4_CORES for taskset.
#   bash scripts/train-rnnoise.sh resume    after round3's or round4's frames, goes on with the
#       fourth round's best run from train/checkpoints/rnnoise.pt (its weights, optimiser, counters
#       and place in the data) in $R4/s4-long, to RESUME_EPOCHS epochs (default 12) in all.
# The stream frames go to $STREAMS (default $DATA-streams; on the machine of the third and fourth
# rounds they are train/runs/streams).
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

STREAMS=${STREAMS:-$DATA-streams}
if [ "${1:-}" = round3 ] || [ "${1:-}" = round4 ] || [ "${1:-}" = resume ]; then
    R3=${R3:-train/runs/round3}
    R4=${R4:-train/runs/round4}
    WORKERS=${WORKERS:-4}
    pin=(); [ -n "${R3_CORES:-}" ] && pin=(taskset -c "$R3_CORES")
    # 50 h of mixtures (seed 1, as before) and 30 h of stretches of long streams (seed 11), each
    # shard built by one of the WORKERS builders
    for w in $(seq 0 $((WORKERS - 1))); do
        "${pin[@]}" nice -n 10 $PY -m train.rnnoise.dataset --out "$DATA" --split train --hours 50 \
            --shard-minutes 20 --worker "$w" --workers "$WORKERS" &
    done
    wait
    for w in $(seq 0 $((WORKERS - 1))); do
        "${pin[@]}" nice -n 10 $PY -m train.rnnoise.dataset --out "$STREAMS" --split train --streams \
            --seed 11 --hours 30 --shard-minutes 20 --worker "$w" --workers "$WORKERS" &
    done
    wait
    mkdir -p "$R3"
    git show da4f3b7:assets/rnnoise_weights.bin > "$R3/round2.bin"
    # one training run on the mixtures and the streams: CORES (a taskset list; empty: any) DIR FLAGS...
    train_run() {
        local cores=$1 dir=$2
        shift 2
        ${cores:+taskset -c "$cores"} nice -n 10 $PY -m train.rnnoise.train --data "$DATA" "$STREAMS" --run "$dir" "$@"
    }
    # the runs of the model card's third round (assets/rnnoise_weights.md), one thread each
    r3() {  # NAME EPOCHS FLAGS...
        local name=$1 epochs=$2
        shift 2
        train_run "${R3_CORES:-}" "$R3/$name" --init-table "$R3/round2.bin" --carry-state --carry-reset 0.3 \
            --lr 3e-4 --lr-half-hours 60 --epochs "$epochs" --threads 1 --batch 32 --seq-frames 500 \
            --energy-weight 0.1 --under-weight 0.7 --speech-weight 3 "$@"
    }
    # the fourth round's runs (assets/rnnoise_weights.md), one thread each, from a seeded random
    # start; a lane that starts afresh at every step (--carry-reset 1.0, no zero-state term) carries
    # no state: every sequence starts from zero
    r4() {  # NAME FLAGS...
        local name=$1
        shift
        train_run "${R4_CORES:-}" "$R4/$name" --threads 1 --batch 32 --seq-frames 500 --checkpoint-minutes 2 \
            --qat-steps 0 --carry-state --carry-reset 1.0 --fresh-weight 0 --energy-weight 0.1 --under-weight 0.7 \
            --speech-weight 3 --pause-weight 1.7 --seed 4 --lr 2e-3 --lr-half-hours 40 "$@"
    }
    if [ "$1" = resume ]; then
        mkdir -p "$R4/s4-long"
        [ -f "$R4/s4-long/checkpoint.pt" ] || cp train/checkpoints/rnnoise.pt "$R4/s4-long/checkpoint.pt"
        r4 s4-long --epochs "${RESUME_EPOCHS:-12}"
        exit 0
    fi
    # a round's run, then its table shipped: the engine's fixtures made from it, and evaluated
    run_and_ship() {  # RUN_FUNCTION ROUND_DIR NAME FLAGS...: RUN_FUNCTION NAME FLAGS... trains $ROUND_DIR/NAME
        local train=$1 dir=$2 name=$3
        shift 2
        "$train" "$@"
        cp "$dir/$name/weights.bin" assets/rnnoise_weights.bin
        cmake --build build -j2
        $PY -m train.rnnoise.make_parity
        $PY -m train.rnnoise.make_engine_golden
        $PY -m train.eval.evaluate --out "$dir/eval"
    }
    if [ "$1" = round4 ]; then
        # no quantisation-aware steps: the table is the epoch's weights rounded to the grid
        run_and_ship r4 "$R4" s4-nocarry --epochs "${EPOCH4:-5}"
        exit 0
    fi
    # i to the end of epoch 2 (no quantisation-aware steps: the table is the epoch's weights rounded)
    run_and_ship r3 "$R3" i 2 --qat-steps 0 --fresh-weight 1.0 --pause-weight 1.7
    exit 0
fi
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
