#!/usr/bin/env bash
# DeepFilterNet training: replays the chain of legs behind the shipped weights, or starts/resumes
# the long schedule that continues from them.
#
#   bash scripts/train-deepfilter.sh replay   corpus, shards, legs 1-15 below, export to $RUN/bundle.tar.gz
#   bash scripts/train-deepfilter.sh long     start or resume the long leg in the background (returns at once)
#   bash scripts/train-deepfilter.sh stop     SIGTERM to the long leg (it saves its state after the current step)
#   bash scripts/train-deepfilter.sh status   the long leg's pid, last log line and latest validation
#
# Everything lives outside the repository, under $HUSHWAVE_CACHE (default /var/cache/hushwave):
# corpus/ (built once from the Debian packages of the corpus lists), dfn_shards/ (pairs of
# Mixer(corpus, "train", seed 1), 16 per shard: the same bytes on every machine with the same
# corpus; legs 1-9 use shards 0..399, the long leg 0..999), train/dfn-replay/ and train/dfn-long/
# (run directories).
#
# The shard pool is loaded in shard-index order, a fixed number of shards per fixed number of steps,
# so what a step trains on does not depend on how fast the shards were written. The shipped legs
# ran with a pool that picked among whichever shards existed at the time, so a replay reproduces
# their recipe (data, flags, schedule per leg), not their weights bit for bit.
set -euo pipefail
cd "$(dirname "$0")/.."
CACHE=${HUSHWAVE_CACHE:-/var/cache/hushwave}
SHARDS=${SHARDS:-$CACHE/dfn_shards}
PY=/usr/bin/python3
NICE=${NICE:-19}
export OPENBLAS_NUM_THREADS=1
# PyTorch threads: 2 when the training has this 2-core machine to itself (1.85 s a step against 2.3 s
# with 1); THREADS=1 beside other long jobs (a one-minute evaluation beside a 2-thread run took it
# to 3-4.3 s a step while it ran).
THREADS=${THREADS:-2}
# RANKS processes share each batch of 8 on a machine with more cores (the batch split among them,
# gradients averaged: the same recipe). On 15 cores, RANKS=4 THREADS=2: 0.63 s a step against 1.2 s
# for one process with 4 threads.
RANKS=${RANKS:-1}
common=(--shards "$SHARDS" --shard-count 400 --batch 8 --seconds 3.0 --threads "$THREADS" --ranks "$RANKS"
        --weight-decay 0.05)
# Legs 7 and 9 and the long leg: the SI-SDR term on the long cosine from step 6174 to 20000
long_schedule=(--schedule-start 6174 --planned-steps 20000 --lr 3e-4 --warmup 100 --lsnr-weight 5e-2
               --lsnr-under-weight 4 --gains-only-weight 1 --under-weight 2 --df-band-weight 1
               --quiet-fraction 0.1 --sisdr-weight 1)

corpus() {
    [ -f "$CACHE/corpus/manifest.tsv" ] || nice -n "$NICE" $PY -m train.data.build_corpus --no-repo-attribution
}

shards() {  # $1: wait (for all before returning) or background; $2: how many (shards 0 .. $2-1)
    local have n=$2
    mkdir -p "$SHARDS"
    have=$(find "$SHARDS" -name 'shard_*.npz' | wc -l)
    if [ "$have" -lt "$n" ]; then
        if [ "$1" = wait ]; then
            nice -n "$NICE" $PY -m train.deepfilter.shards --out "$SHARDS" --count $((n - have)) --max-shards "$n"
        elif ! { [ -f "$SHARDS/generator.pid" ] && kill -0 "$(cat "$SHARDS/generator.pid")" 2>/dev/null; }; then
            nohup nice -n "$NICE" $PY -m train.deepfilter.shards --out "$SHARDS" --count $((n - have)) \
                --max-shards "$n" > "$SHARDS/generator.log" 2>&1 &
            echo $! > "$SHARDS/generator.pid"
        fi
    fi
}

# One leg: NAME DIR FLAGS...; a leg that finished leaves NAME.done in $RUN.
leg() {
    local name=$1 dir=$2
    shift 2
    [ -f "$RUN/$name.done" ] && return
    nice -n "$NICE" $PY -m train.deepfilter.train --run "$dir" "${common[@]}" "$@"
    touch "$RUN/$name.done"
}

replay() {
    RUN=${RUN:-$CACHE/train/dfn-replay}
    mkdir -p "$RUN"
    corpus
    shards wait 400
    local a=$RUN/a b=$RUN/b c=$RUN/c d=$RUN/d e=$RUN/e f=$RUN/f g=$RUN/g h=$RUN/h
    # Legs as the model card (assets/deepfilter_bundle.md) records them. 1-4 are one run resumed
    # with its optimiser state; 5 to 9 start a new optimiser from the previous leg's weights.
    # 1: steps 1-185, the published loss factors
    leg leg1 "$a" --lr 1e-3 --warmup 20 --planned-steps 20000 --lsnr-weight 1e-3 --gains-only-weight 0 \
        --max-steps 185
    # 2: lsnr term at 2e-2; from step 350 the band-gains-only term
    leg leg2 "$a" --lr 1e-3 --warmup 20 --planned-steps 20000 --lsnr-weight 2e-2 --gains-only-weight 0 \
        --max-steps 350
    leg leg3 "$a" --lr 1e-3 --warmup 20 --planned-steps 20000 --lsnr-weight 2e-2 --gains-only-weight 1 \
        --max-steps 1689
    # 4: speech shortfall counted twice, lr 3e-4
    leg leg4 "$a" --lr 3e-4 --warmup 20 --planned-steps 20000 --lsnr-weight 2e-2 --gains-only-weight 1 \
        --under-weight 2 --max-steps 3413
    # 5: lsnr under-estimates counted 4 times, lsnr term 5e-2 (new optimiser; its planned length was
    #    not recorded: 20000 as in the legs before)
    leg leg5 "$b" --init "$a/weights.pt" --start-step 3413 --lr 3e-4 --warmup 20 --planned-steps 20000 \
        --lsnr-weight 5e-2 --lsnr-under-weight 4 --gains-only-weight 1 --under-weight 2 --max-steps 5144
    # 6: the deep filter's bins once more, cooling from 2e-4 over 1100 steps (new optimiser)
    leg leg6 "$c" --init "$b/weights.pt" --start-step 5144 --lr 2e-4 --warmup 20 --planned-steps 6244 \
        --lsnr-weight 5e-2 --lsnr-under-weight 4 --gains-only-weight 1 --under-weight 2 --df-band-weight 1 \
        --max-steps 6174
    # 7: the SI-SDR term, on the long cosine from step 6174 to 20000 (new optimiser, lr 3e-4)
    leg leg7 "$d" --init "$c/weights.pt" --start-step 6174 "${long_schedule[@]}" --max-steps 7000
    # 8: cooling from 2.9e-4 over 600 steps (new optimiser)
    leg leg8 "$e" --init "$d/weights.pt" --start-step 7000 --planned-steps 7600 --lr 2.9e-4 --warmup 20 \
        --lsnr-weight 5e-2 --lsnr-under-weight 4 --gains-only-weight 1 --under-weight 2 --df-band-weight 1 \
        --quiet-fraction 0.1 --sisdr-weight 1 --max-steps 7600
    # 9: the long leg from there to step 9000, with leg 7's flags (new optimiser, 100 warm-up steps)
    leg leg9 "$f" --init "$e/weights.pt" --start-step 7600 "${long_schedule[@]}" --max-steps 9000
    # 10-12: the long leg on in the same run (its optimiser state): to 9695 as before, then a pool of
    #     1536 pairs, from 10146 over 1000 shards
    leg leg10 "$f" --init "$e/weights.pt" --start-step 7600 "${long_schedule[@]}" --max-steps 9695
    leg leg11 "$f" --init "$e/weights.pt" --start-step 7600 "${long_schedule[@]}" --pool 1536 --max-steps 10146
    shards wait 1000
    leg leg12 "$f" --init "$e/weights.pt" --start-step 7600 "${long_schedule[@]}" --pool 1536 --shard-count 1000 \
        --max-steps 11891
    # 13: from the step-11891 weights (new optimiser, 100 warm-up steps), the same flags, to 12148
    leg leg13 "$g" --init "$f/weights.pt" --start-step 11891 "${long_schedule[@]}" --pool 1536 \
        --shard-count 1000 --keep-every 250 --max-steps 12148
    # 14: the same run with removed speech counted 3 times (--under-weight 3) to the end of the cosine;
    #     then the mean of its last five kept checkpoints
    leg leg14 "$g" --init "$f/weights.pt" --start-step 11891 "${long_schedule[@]}" --pool 1536 \
        --shard-count 1000 --keep-every 250 --under-weight 3 --max-steps 20000
    $PY -m train.deepfilter.average --out "$RUN/mean.pt" "$g"/weights_{19000,19250,19500,19750,20000}.pt
    # 15: streams with the state carried, at a low rate (new optimiser, lr 1e-4 on a cosine over 400
    #     steps), stopped at step 20300
    leg leg15 "$h" --init "$RUN/mean.pt" --start-step 20000 --planned-steps 20400 --lr 1e-4 --warmup 20 \
        --lsnr-weight 5e-2 --lsnr-under-weight 4 --gains-only-weight 1 --under-weight 3 --df-band-weight 1 \
        --quiet-fraction 0.1 --sisdr-weight 1 --pool 1536 --shard-count 1000 --stream-segments 10 \
        --plain-steps 10 --keep-every 100 --max-steps 20300
    # the run recorded the path of its --init; the checkpoint says what that was
    $PY -m train.deepfilter.average --out "$RUN/weights.pt" --weights-from "$ORIGIN" "$h/weights_20300.pt"
    $PY -m train.deepfilter.export --checkpoint "$RUN/weights.pt" --out "$RUN/bundle.tar.gz"
    echo "replayed: $RUN/weights.pt, $RUN/bundle.tar.gz"
}
ORIGIN="the mean of steps 19000-20000 of the long leg with --under-weight 3 from step 12148 (legs 9-14 of scripts/train-deepfilter.sh replay), then 300 steps on streams (leg 15)"

# The long leg: one cosine decay from the shipped weights to step 20000, over sessions (the cosine
# counts from step 6174, where the schedule of legs 7 on began).
# It runs from a snapshot of the training code taken when it first started ($RUN/code), so later
# changes to the working tree do not reach a running or resumed leg; FRESH_CODE=1 takes a new
# snapshot of HEAD before resuming (the state file carries over).
# Without a state file (new machine, lost run directory) it starts from the newest committed weights:
# train/checkpoints/deepfilter_resume.pt when present, else the shipped train/checkpoints/deepfilter.pt,
# at the step their [optim] `steps` key records.
INIT=train/checkpoints/deepfilter.pt
[ -f train/checkpoints/deepfilter_resume.pt ] && INIT=train/checkpoints/deepfilter_resume.pt
INIT_STEP=$($PY -c 'import sys; from train.deepfilter.checkpoint import load_checkpoint
print(load_checkpoint(sys.argv[1])[2]["optim"]["steps"])' "$INIT")
# Independent crops with the SI-SDR term, as legs 7 and 8. Earlier runs of this leg from step 6174:
# on long streams at every step (--stream-segments 10, steps 6175-8930), which lost 1.9 and 3.4 dB
# of SI-SDR improvement at 15 and 20 dB input SNR; on crops without the SI-SDR term (steps
# 6175-8488), which did not get better than the weights it started from (train/deepfilter/README.md).
# From step 9695 the pool holds 1536 pairs (96 shards; 384 before), from step 10146 it draws on 1000
# shards (17.8 h of pairs; 400 before): its checkpoints scored higher on the held-out mixtures
# on average (train/deepfilter/README.md). The schedule ended at step 20000 (legs 13-15 of replay:
# the shipped weights).
LONG_SHARDS=1000
LONG_FLAGS=(--init "$INIT" --start-step "$INIT_STEP" "${long_schedule[@]}" --pool 1536
            --shard-count "$LONG_SHARDS" --keep-every 250 --ckpt-minutes 10 --valid-minutes 30)

long_start() {
    RUN=${RUN:-$CACHE/train/dfn-long}
    if [ ! -f "$RUN/state.pt" ] && [ "$INIT_STEP" -ge 20000 ]; then
        echo "the long schedule ended at step 20000 ($INIT holds its end); a further leg needs a schedule of its own" >&2
        exit 1
    fi
    mkdir -p "$RUN"
    if [ -f "$RUN/pid" ] && kill -0 "$(cat "$RUN/pid")" 2>/dev/null; then
        echo "already running: pid $(cat "$RUN/pid")"
        return
    fi
    corpus
    shards background "$LONG_SHARDS"
    if [ ! -d "$RUN/code" ] || [ "${FRESH_CODE:-0}" = 1 ]; then
        rm -rf "$RUN/code.new"
        mkdir -p "$RUN/code.new"
        git archive HEAD train | tar -x -C "$RUN/code.new"
        git rev-parse HEAD > "$RUN/code.new/COMMIT"
        rm -rf "$RUN/code"
        mv "$RUN/code.new" "$RUN/code"
    fi
    (
        cd "$RUN/code"
        # a simple command in the background: $! is the trainer itself (nice execs it)
        nohup nice -n "$NICE" $PY -m train.deepfilter.train --run "$RUN" "${common[@]}" "${LONG_FLAGS[@]}" \
            >> "$RUN/train.out" 2>&1 &
        echo $! > "$RUN/pid"
    )
    echo "long leg: pid $(cat "$RUN/pid"), code $(cat "$RUN/code/COMMIT"), log $RUN/log.jsonl"
}

long_stop() {
    RUN=${RUN:-$CACHE/train/dfn-long}
    if [ -f "$RUN/pid" ] && kill -0 "$(cat "$RUN/pid")" 2>/dev/null; then
        kill -TERM "$(cat "$RUN/pid")"
        echo "SIGTERM sent to $(cat "$RUN/pid"); it writes $RUN/state.pt after the current step"
    else
        echo "not running"
    fi
}

long_status() {
    RUN=${RUN:-$CACHE/train/dfn-long}
    if [ -f "$RUN/pid" ] && kill -0 "$(cat "$RUN/pid")" 2>/dev/null; then echo "running: pid $(cat "$RUN/pid")"; else echo "not running"; fi
    [ -f "$RUN/log.jsonl" ] && { grep '"step"' "$RUN/log.jsonl" | tail -1; grep valid_step "$RUN/log.jsonl" | tail -1; } || true
}

case "${1:-}" in
    replay) replay ;;
    long) long_start ;;
    stop) long_stop ;;
    status) long_status ;;
    *) sed -n '2,8p' "$0"; exit 2 ;;
esac
