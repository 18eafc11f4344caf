#!/usr/bin/env bash
# DeepFilterNet training: replays the chain of legs behind the shipped weights, or starts/resumes
# the long schedule that continues from them.
#
#   bash scripts/train-deepfilter.sh replay   corpus, shards, legs 1-15 below, export to $RUN/bundle.tar.gz
#   bash scripts/train-deepfilter.sh long     start or resume the wide run (leg 16 on) in the background
#   bash scripts/train-deepfilter.sh full     the wide run on at the machine's full width (one rank per core)
#   bash scripts/train-deepfilter.sh stop [full]    SIGTERM to the run (it saves its state after the current step)
#   bash scripts/train-deepfilter.sh status [full]  the run's pid, last log line and latest validation
#   bash scripts/train-deepfilter.sh curve [full]   steps, mixture-hours, wall-hours and cores, from the run's log
#   bash scripts/train-deepfilter.sh bench    throughput of ranks x threads x batch on the cores of $CPUS
#
# Everything lives outside the repository, under $HUSHWAVE_CACHE (default /var/cache/hushwave):
# corpus/ (built once from the Debian packages of the corpus lists), dfn_shards/ (pairs of
# Mixer(corpus, "train", seed 1), 16 per shard: the same bytes on every machine with the same
# corpus; legs 1-9 use shards 0..399, the long leg 0..999), dfn_shards_aug/ (the same with the
# mixer's augmentations on, `shards --augment`: the wide run's 640), train/dfn-replay/ and
# train/dfn-wide/ (run directories).
#
# The shard pool is loaded in shard-index order, a fixed number of shards per fixed number of steps,
# so what a step trains on does not depend on how fast the shards were written. The shipped legs
# ran with a pool that picked among whichever shards existed at the time, so a replay reproduces
# their recipe (data, flags, schedule per leg), not their weights bit for bit.
set -euo pipefail
cd "$(dirname "$0")/.."
CACHE=${HUSHWAVE_CACHE:-/var/cache/hushwave}
SHARDS=${SHARDS:-$CACHE/dfn_shards}
PY=${PY:-/usr/bin/python3}  # a venv's python for another PyTorch (train/deepfilter/README.md, "GPU")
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

# The wide run (leg 16 on): from the shipped weights (step 20300), a schedule of its own on the
# augmented shards (speech stretched by speed, pitch, level swings, equalisation, microphone
# colouration and rooms; steady noise among the noises), half of the steps on streams that change
# noise type and level, with the zeroing decision held steady on noise alone. Batch 32 as 4 ranks of
# one thread (the best of the ranks x threads measured on 4 cores: train/deepfilter/README.md),
# the rate scaled from 3e-4 at batch 8 by the square root of the batch (6e-4).
# It runs from a snapshot of the training code taken when it first started ($RUN/code), so later
# changes to the working tree do not reach a running or resumed run; FRESH_CODE=1 takes a new
# snapshot of HEAD before resuming (the state file carries over).
# Without a state file (new machine, lost run directory) it resumes from the committed trainer state
# train/checkpoints/deepfilter_resume.pt (weights, optimiser moments, schedule, pool position: the
# same run, given the same shards, which the generator rebuilds identically); without that, it
# starts afresh from the shipped weights.
AUG_SHARDS=${AUG_SHARDS:-$CACHE/dfn_shards_aug}
WIDE_SHARDS=640
WIDE_RANKS=${WIDE_RANKS:-4}
WIDE_THREADS=${WIDE_THREADS:-1}
# CPUS: the cores the run may use (taskset list, e.g. 11-14; empty: all)
CPUS=${CPUS:-}
WIDE_FLAGS=(--shards "$AUG_SHARDS" --shard-count "$WIDE_SHARDS" --pool 1024 --batch 32 --seconds 3.0
            --ranks "$WIDE_RANKS" --threads "$WIDE_THREADS" --weight-decay 0.05
            --init train/checkpoints/deepfilter.pt --start-step 20300 --planned-steps 32300 --lr 6e-4 --warmup 200
            --lsnr-weight 5e-2 --lsnr-under-weight 4 --gains-only-weight 1 --under-weight 3 --df-band-weight 1
            --quiet-fraction 0.1 --sisdr-weight 1 --lsnr-flip-weight 5
            --stream-segments 10 --plain-steps 10 --keep-every 250 --ckpt-minutes 10 --valid-minutes 30)

aug_shards() {  # the augmented shards 0 .. WIDE_SHARDS-1, by WORKERS generators (default 4), waiting for them
    local have w workers=${WORKERS:-4} pids=()
    mkdir -p "$AUG_SHARDS"
    have=$(find "$AUG_SHARDS" -name 'shard_*.npz' | wc -l)
    [ "$have" -ge "$WIDE_SHARDS" ] && return
    for ((w = 0; w < workers; w++)); do
        ${CPUS:+taskset -c "$CPUS"} nice -n "$NICE" $PY -m train.deepfilter.shards --out "$AUG_SHARDS" --augment \
            --worker "$w" --workers "$workers" --count $(((WIDE_SHARDS - have + workers - 1) / workers)) \
            --max-shards "$WIDE_SHARDS" > "$AUG_SHARDS/generator$w.log" 2>&1 &
        pids+=($!)
    done
    wait "${pids[@]}"
}

state_step() {  # the step a trainer state file stands at
    $PY -c 'import sys, torch
print(torch.load(sys.argv[1], map_location="cpu")["step"])' "$1"
}

resume_committed() {  # a run directory without a state of its own starts from the committed one
    if [ ! -f "$RUN/state.pt" ] && [ -f train/checkpoints/deepfilter_resume.pt ]; then
        cp train/checkpoints/deepfilter_resume.pt "$RUN/state.pt"
        echo "resuming the committed state: step $(state_step "$RUN/state.pt")"
    fi
}

running() { [ -f "$RUN/pid" ] && kill -0 "$(cat "$RUN/pid")" 2>/dev/null; }

snapshot_code() {
    if [ ! -d "$RUN/code" ] || [ "${FRESH_CODE:-0}" = 1 ]; then
        rm -rf "$RUN/code.new"
        mkdir -p "$RUN/code.new"
        git archive HEAD train | tar -x -C "$RUN/code.new"
        git rev-parse HEAD > "$RUN/code.new/COMMIT"
        rm -rf "$RUN/code"
        mv "$RUN/code.new" "$RUN/code"
    fi
}

# What the wide and the full-width run do before they start: RUN (default $CACHE/train/$1) made,
# and unless a trainer runs there already (busy=1, nothing else done), the corpus, the augmented
# shards and the committed state where the directory has none; with $2 = need-state, a run
# directory left without a state is an error. Called as a plain command, never in a condition:
# under `set -e` a function called in one would run on past its failures.
prepare_run() {
    RUN=${RUN:-$CACHE/train/$1}
    mkdir -p "$RUN"
    busy=0
    if running; then
        echo "already running: pid $(cat "$RUN/pid")"
        busy=1
        return
    fi
    corpus
    aug_shards
    resume_committed
    if [ "${2:-}" = need-state ] && [ ! -f "$RUN/state.pt" ]; then
        echo "no state to resume: $RUN/state.pt, train/checkpoints/deepfilter_resume.pt" >&2
        exit 1
    fi
}

launch() {  # WHAT FLAGS...: the trainer in the background from the code snapshot, its pid in $RUN/pid
    local what=$1
    shift
    (
        cd "$RUN/code"
        # a simple command in the background: $! is the trainer itself (taskset and nice exec it)
        nohup ${CPUS:+taskset -c "$CPUS"} nice -n "$NICE" $PY -m train.deepfilter.train --run "$RUN" \
            --corpus "$CACHE/corpus" "$@" >> "$RUN/train.out" 2>&1 &
        echo $! > "$RUN/pid"
    )
    echo "$what: pid $(cat "$RUN/pid"), code $(cat "$RUN/code/COMMIT"), log $RUN/log.jsonl"
}

long_start() {
    prepare_run dfn-wide
    if ((busy)); then return; fi
    snapshot_code
    launch "wide run" "${WIDE_FLAGS[@]}"
}

# The full-width leg (leg 17 on): the wide run resumed from its committed state (weights, optimiser
# moments, pool position) as one rank of one PyTorch thread per core ($CPUS, or every core), with
# the loss factors that keep speech frames out of the gate's zeroing:
# - crops per rank: 8 (beyond that a core gains nothing, README's table), fewer when the ranks would not
#   fit in memory: one rank takes about 0.2 GB + 0.19 GB per 3 s crop (peak 0.99 GB at 4 crops, 1.77 at
#   8), the pool 2.3 MB a pair; on 15 cores and 23 GB that is 4 crops, batch 60;
# - the rate by the square root of the batch from 3e-4 at batch 8 (batch 60: 8.2e-4), on a schedule of
#   its own from the resumed step: 200 warm-up steps, a cosine to 2 % planned to end after $FULL_HOURS
#   wall-hours, timed by a 6-step bench at this width before the start (or FULL_STEPS steps);
# - the pool refreshed in proportion to the batch (shards per 3 steps = batch / 16), so that each pair
#   is drawn as often as at batch 32;
# - the flip term held to noise frames at least FULL_FLIP_FAR frames from speech, and speech frames the
#   gate would zero penalised (FULL_SILENCED): of the short check's arms (train/deepfilter/README.md),
#   the one that halved the speech frames silenced and kept pause switching at half the shipped bundle's.
# The plan is written to $RUN/plan.env at the first start and kept on every resume (delete it for a new
# one); train/checkpoints/deepfilter_full_plan.env, committed with the resume state, stands in for it
# in a run directory that has none. DRY_RUN=1 prints the plan and the command; FOREGROUND=1 runs the trainer in the foreground;
# FULL_MAX_STEPS stops it at that step.
FULL_HOURS=${FULL_HOURS:-9}
FULL_FLIP=${FULL_FLIP:-10}
FULL_FLIP_FAR=${FULL_FLIP_FAR:-10}
FULL_SILENCED=${FULL_SILENCED:-5}
FULL_POOL=1024
FULL_KEEP=${FULL_KEEP:-250}

full_plan() {  # the width, batch and rate of this machine -> $RUN/plan.env
    local cores threads ranks crops batch
    cores=$(${CPUS:+taskset -c "$CPUS"} nproc)
    threads=${FULL_THREADS:-1}
    crops_that_fit() {  # crops per rank for $1 ranks, at most 8
        awk -v r="$1" -v pool="$FULL_POOL" '/^MemTotal:/ {
            gb = $2 / 1048576 - 3.0 - pool * 0.0023     # 3 GB for the system, the page cache and validation
            c = int((gb / r - 0.3) / 0.35); if (c > 8) c = 8; if (c < 0) c = 0; print c }' /proc/meminfo
    }
    ranks=${FULL_RANKS:-$((cores / threads))}
    crops=${FULL_CROPS:-$(crops_that_fit "$ranks")}
    if [ -z "${FULL_CROPS:-}${FULL_RANKS:-}${FULL_THREADS:-}" ] && [ "$crops" -lt 4 ] && [ "$cores" -ge 4 ]; then
        # a rank of 1 thread is worth its core from 4 crops on; below that, half the ranks of 2 threads
        # each carry more crops for about the same frames per second per core (README's table)
        threads=2 ranks=$((cores / 2))
        crops=$(crops_that_fit "$ranks")
    fi
    if [ "$crops" -lt 1 ]; then
        echo "$ranks ranks do not fit in this machine's memory (FULL_RANKS=N for fewer)" >&2
        return 1
    fi
    batch=$((ranks * crops))
    {
        echo "ranks=$ranks threads=$threads crops=$crops batch=$batch"
        awk -v b="$batch" 'BEGIN { printf "lr=%.3g\n", 3e-4 * sqrt(b / 8) }'
        echo "refresh=$(((batch + 8) / 16 > 0 ? (batch + 8) / 16 : 1))"
        echo "start=$(state_step "$RUN/state.pt")"
    } > "$RUN/plan.env.new"
    mv "$RUN/plan.env.new" "$RUN/plan.env"
}

full_steps() {  # the cosine's length: FULL_STEPS, or FULL_HOURS of the s/step a short bench measures
    local fps
    if [ -n "${FULL_STEPS:-}" ]; then echo "$FULL_STEPS"; return; fi
    fps=$(${CPUS:+taskset -c "$CPUS"} nice -n "$NICE" $PY -m train.deepfilter.train --run "$CACHE/train/dfn-bench" \
        --shards "$AUG_SHARDS" --shard-count "$WIDE_SHARDS" --pool 64 --batch "$batch" --ranks "$ranks" \
        --threads "$threads" --bench 6 --init train/checkpoints/deepfilter.pt | $PY -c 'import json, sys
print(json.loads(sys.stdin.read().splitlines()[-1])["median_frames_per_s"])')
    # checkpoints, validation and shard loads take about 5 % besides the steps
    awk -v h="$FULL_HOURS" -v b="$batch" -v f="$fps" 'BEGIN { printf "%d\n", 0.95 * h * 3600 / (b * 300 / f) }'
}

full_start() {
    prepare_run dfn-full need-state
    if ((busy)); then return; fi
    # the plan committed beside the resume state keeps a run resumed on another machine on its schedule
    if [ ! -f "$RUN/plan.env" ] && [ -f train/checkpoints/deepfilter_full_plan.env ]; then
        cp train/checkpoints/deepfilter_full_plan.env "$RUN/plan.env"
    fi
    [ -f "$RUN/plan.env" ] || full_plan
    local ranks threads crops batch lr refresh start steps
    # shellcheck disable=SC1091
    . "$RUN/plan.env"
    if [ -z "${steps:-}" ]; then
        if [ "${DRY_RUN:-0}" = 1 ] && [ -z "${FULL_STEPS:-}" ]; then
            steps="(a 6-step bench at this width, for $FULL_HOURS wall-hours)"
        else
            steps=$(full_steps)
            echo "steps=$steps" >> "$RUN/plan.env"
        fi
    fi
    local planned="start + steps"
    [[ $steps =~ ^[0-9]+$ ]] && planned=$((start + steps))
    local flags=(--shards "$AUG_SHARDS" --shard-count "$WIDE_SHARDS" --pool "$FULL_POOL" --batch "$batch"
                 --seconds 3.0 --ranks "$ranks" --threads "$threads" --weight-decay 0.05
                 --init train/checkpoints/deepfilter.pt --start-step 20300
                 --schedule-start "$start" --planned-steps "$planned" --lr "$lr" --warmup 200
                 --lsnr-weight 5e-2 --lsnr-under-weight 4 --gains-only-weight 1 --under-weight 3 --df-band-weight 1
                 --quiet-fraction 0.1 --sisdr-weight 1 --lsnr-flip-weight "$FULL_FLIP"
                 --lsnr-flip-far-frames "$FULL_FLIP_FAR" --silenced-speech-weight "$FULL_SILENCED"
                 --stream-segments 10 --plain-steps 10 --refresh-shards "$refresh" --refresh-steps 3
                 --keep-every "$FULL_KEEP" --ckpt-minutes 10 --valid-minutes 30
                 ${FULL_MAX_STEPS:+--max-steps "$FULL_MAX_STEPS"})
    echo "full width: $ranks ranks of $threads PyTorch thread(s), $crops crops each (batch $batch), lr $lr from step $start," \
         "$steps steps planned, shards refreshed $refresh per 3 steps"
    if [ "${DRY_RUN:-0}" = 1 ]; then
        echo "(dry run) $PY -m train.deepfilter.train --run $RUN --corpus $CACHE/corpus ${flags[*]}"
        return
    fi
    snapshot_code
    if [ "${FOREGROUND:-0}" = 1 ]; then
        (cd "$RUN/code" && ${CPUS:+taskset -c "$CPUS"} nice -n "$NICE" $PY -m train.deepfilter.train --run "$RUN" \
            --corpus "$CACHE/corpus" "${flags[@]}")
        return
    fi
    launch "full-width run" "${flags[@]}"
}

# The curve of a run from its log: a row every CURVE_EVERY steps (default 250) with the hours of
# mixtures seen (this run since step 20300, and the chain with the 135 h before it), the wall-hours
# since step 20300 and the cores of that stretch; then the wall-hours spent at each width.
curve() {
    [ -f "$RUN/log.jsonl" ] || { echo "no log: $RUN/log.jsonl" >&2; exit 1; }
    $PY - "$RUN/log.jsonl" "${CURVE_EVERY:-250}" <<'PYEOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if '"frames_per_s"' in l]
every = int(sys.argv[2])
print("| step | mixture-h, run | mixture-h, chain | wall-h | cores | batch | lr | loss |")
print("|---|---|---|---|---|---|---|---|")
width, last = {}, None
for r in rows:  # lines written before the log carried wall-hours and cores leave them blank
    if "wall_h" in r and last is not None and "wall_h" in last:
        width[r["cores"]] = width.get(r["cores"], 0.0) + r["wall_h"] - last["wall_h"]
    if r["step"] % every == 0:
        wall = f"{r['wall_h']:.2f}" if "wall_h" in r else ""
        print(f"| {r['step']} | {r['hours']:.1f} | {r['hours'] + 135.0:.1f} | {wall} | {r.get('cores', '')} |"
              f" {r.get('batch', '')} | {r['lr']:.2e} | {r['total']:.2f} |")
    last = r
print("wall-hours by cores:", ", ".join(f"{c}: {h:.2f}" for c, h in sorted(width.items())) or "none logged")
PYEOF
}

# Throughput: `--bench 10` (the median of 9 timed steps after the first) for each RANKSxTHREADS/BATCH of
# $BENCH (default: the grid of the README's table), on the cores of $CPUS, from the shipped weights;
# mixture-hours per wall-hour = training frames of 10 ms per second / 100.
bench() {
    local cfg r t b fps
    aug_shards
    for cfg in ${BENCH:-1x4/8 2x2/8 4x1/8 1x4/16 2x2/16 4x1/16 1x4/32 2x2/32 4x1/32 4x1/64 8x1/32}; do
        IFS='x/' read -r r t b <<< "$cfg"
        fps=$(${CPUS:+taskset -c "$CPUS"} nice -n "$NICE" $PY -m train.deepfilter.train --run "$CACHE/train/dfn-bench" \
            --shards "$AUG_SHARDS" --shard-count "$WIDE_SHARDS" --pool 64 --batch "$b" --ranks "$r" --threads "$t" \
            --bench 10 --init train/checkpoints/deepfilter.pt | $PY -c 'import json, sys
print(json.loads(sys.stdin.read().splitlines()[-1])["median_frames_per_s"])')
        $PY -c 'import sys; r, t, b, fps = sys.argv[1:]; fps = float(fps)
print(f"| {r} x {t} | {b} | {int(b) * 300 / fps:.2f} | {fps:.0f} | {fps / 100:.1f} |")' "$r" "$t" "$b" "$fps"
    done
}

run_dir() {  # $1: full (the full-width run) or nothing (the wide run)
    if [ "${1:-}" = full ]; then RUN=${RUN:-$CACHE/train/dfn-full}; else RUN=${RUN:-$CACHE/train/dfn-wide}; fi
}

long_stop() {
    if running; then
        kill -TERM "$(cat "$RUN/pid")"
        echo "SIGTERM sent to $(cat "$RUN/pid"); it writes $RUN/state.pt after the current step"
    else
        echo "not running"
    fi
}

long_status() {
    if running; then echo "running: pid $(cat "$RUN/pid")"; else echo "not running"; fi
    [ -f "$RUN/log.jsonl" ] && { grep '"step"' "$RUN/log.jsonl" | tail -1; grep valid_step "$RUN/log.jsonl" | tail -1; } || true
}

case "${1:-}" in
    replay) replay ;;
    long) long_start ;;
    full) full_start ;;
    stop) run_dir "${2:-}"; long_stop ;;
    status) run_dir "${2:-}"; long_status ;;
    curve) run_dir "${2:-}"; curve ;;
    bench) bench ;;
    *) sed -n '2,12p' "$0"; exit 2 ;;
esac
