"""Trains the RNNoise network on shards built by dataset.py and exports the 8-bit weight table.

    /usr/bin/python3 -m train.rnnoise.train --data train/runs/data --run train/runs/main --epochs 6

Loss: squared error of the square-rooted band gains over the defined bands of non-silent
frames, plus the voice-activity cross-entropy; with --energy-weight, also the energy-weighted
error ratio of the band gains (band_error_ratio), which steers the gains towards what an SDR of
the output counts. Weights stay within what a signed byte / 256
holds (clamped after every step). The last --qat-steps run the forward pass on the quantised
weights (straight-through: the gradient updates the float weights), and the result is rounded
to the table grid, so the exported table is exactly the network that was validated last.

The run directory holds checkpoint.pt (written every --checkpoint-minutes and after each
epoch; an interrupted run continues from it when started again with the same --run),
weights.bin (the latest export), log.txt and history.json (losses per epoch).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from contextlib import contextmanager, nullcontext
from pathlib import Path

import numpy as np
import torch

from .dataset import Split
from .export import export_bytes, import_bytes
from .model import NoiseNet, quantize
from .table import NoiseModel


def tensors(records: np.ndarray):
    """(mixtures, frames) records -> features, gains, vad, frame mask as float tensors."""
    valid = (records["flags"] & 1) == 0
    return (torch.from_numpy(np.ascontiguousarray(records["features"])),
            torch.from_numpy(np.ascontiguousarray(records["gains"])),
            torch.from_numpy(np.ascontiguousarray(records["vad"]))[..., None],
            torch.from_numpy(valid.astype(np.float32))[..., None])


def losses(net: NoiseNet, features, gains, vad, frame_mask, under_weight: float = 1.0,
           log_energies=None, energy_weight: float = 0.0, lanes: "Lanes | None" = None,
           speech_weight: float = 1.0, pause_weight: float = 1.0, noise_weight: float = 1.0):
    """(gain loss, vad loss), each a mean over the defined targets. `under_weight` scales the error
    of gains below their target (speech suppressed) against gains above it (noise left);
    `speech_weight` that of a gain below a target of SPEECH_GAIN or more, a band where the noise
    is far below the speech (nearly clean speech, which must pass untouched); `pause_weight` that of
    a gain above its target in a frame without speech (voice activity 0: noise the gains leave in
    a pause); `noise_weight` that of a gain above a target of NOISE_GAIN or less, in any frame (a
    band the noise fills, which the gains leave too open). With the
    noisy band energies (log10, as Split.log_energies gives them) and `energy_weight`, the gain loss
    also counts energy_weight * band_error_ratio. With `lanes`, the sequences start from the state
    the lanes carry and leave theirs in them; else from zero."""
    if lanes is None:
        pred_gains, pred_vad, _ = net(features)
    else:
        pred_gains, pred_vad, final = net(features, lanes.start(net, features.shape[0]), frame_mask[..., 0] > 0)
        lanes.keep(final)
    gmask = (gains >= 0).float() * frame_mask
    diff = torch.sqrt(pred_gains.clamp_min(0)) - torch.sqrt(gains.clamp_min(0))
    if under_weight != 1.0:
        gmask = gmask * torch.where(diff < 0, under_weight, 1.0)
    if speech_weight != 1.0:
        gmask = gmask * torch.where((diff < 0) & (gains >= SPEECH_GAIN), speech_weight, 1.0)
    if pause_weight != 1.0:
        gmask = gmask * torch.where((diff > 0) & (vad == 0), pause_weight, 1.0)
    if noise_weight != 1.0:
        gmask = gmask * torch.where((diff > 0) & (gains <= NOISE_GAIN), noise_weight, 1.0)
    gain_loss = (gmask * diff.square()).sum() / gmask.sum().clamp_min(1)
    if log_energies is not None and energy_weight:
        gain_loss = gain_loss + energy_weight * band_error_ratio(pred_gains, gains, log_energies, gmask)
    vmask = (vad >= 0).float() * frame_mask
    p = pred_vad.clamp(1e-6, 1 - 1e-6)
    t = vad.clamp_min(0)
    bce = -(t * torch.log(p) + (1 - t) * torch.log(1 - p))
    vad_loss = (vmask * bce).sum() / vmask.sum().clamp_min(1)
    return gain_loss, vad_loss


# A band whose ideal gain is this or more holds speech with the noise at least 7 dB below it
SPEECH_GAIN = 0.9
# and one whose ideal gain is this or less holds noise at least 20 dB above the speech
NOISE_GAIN = 0.1


class Lanes:
    """Recurrent state carried from one training step to the next, lane by lane, so that the network
    learns to run as the engine does: for hours, its state never reset, through the jumps in noise,
    level and voice between one sequence and the next (every sequence of a batch comes from another
    random mixture). Gradients stop at the step's edge. Each lane starts afresh with probability
    `reset_chance` per step, so that the start from zero stays learnt too."""

    def __init__(self, reset_chance: float, seed: int):
        self.reset_chance = reset_chance
        self.rng = np.random.default_rng(seed)
        self.state = None

    def start(self, net: NoiseNet, batch: int):
        fresh = net.initial_state(batch)
        if self.state is None or self.state[0].shape[0] != batch:
            return fresh
        keep = torch.from_numpy(self.rng.random(batch) >= self.reset_chance)[:, None]
        return tuple(torch.where(keep, s, z) for s, z in zip(self.state, fresh))

    def keep(self, final) -> None:
        self.state = tuple(s.detach() for s in final)


def band_error_ratio(pred_gains, gains, log_energies, weight):
    """Mean over sequences of log10(error energy / speech energy) in the bands: with E the noisy
    energy of a band, the gains leave E * (g - target)^2 of error against E * target^2 of speech.
    Unlike the per-band loss, this weighs bands and frames by their energy, as an SDR of the
    output does, so loud speech that the gains cut costs the most. `weight` masks and weighs."""
    e = torch.pow(10.0, log_energies - log_energies.amax(dim=(1, 2), keepdim=True))
    t = gains.clamp_min(0)
    err = (weight * e * (pred_gains - t).square()).sum(dim=(1, 2))
    speech = ((weight > 0) * e * t.square()).sum(dim=(1, 2))
    return torch.log10((err + 1e-9) / (speech + 1e-6)).mean()


@contextmanager
def quantised_forward(net: NoiseNet):
    """Inside: the parameters hold their table values; afterwards the float values come back."""
    saved = [p.detach().clone() for p in net.parameters()]
    with torch.no_grad():
        for p in net.parameters():
            p.copy_(quantize(p))
    try:
        yield
    finally:
        with torch.no_grad():
            for p, s in zip(net.parameters(), saved):
                p.copy_(s)


@torch.no_grad()
def evaluate(net: NoiseNet, split, batch: int) -> dict:
    g_sum = v_sum = 0.0
    count = 0
    for i in range(0, len(split), batch):
        f, g, v, m = tensors(split.take(range(i, min(i + batch, len(split)))))
        gl, vl = losses(net, f, g, v, m)
        n = len(f)
        g_sum += float(gl) * n
        v_sum += float(vl) * n
        count += n
    return {"gain": g_sum / max(count, 1), "vad": v_sum / max(count, 1)}


class Log:
    def __init__(self, path: Path):
        self.path = path

    def __call__(self, msg: str) -> None:
        line = f"{time.strftime('%Y-%m-%d %H:%M:%S')} {msg}"
        print(line, flush=True)
        with open(self.path, "a") as f:
            f.write(line + "\n")


def save_atomic(obj, path: Path) -> None:
    tmp = Path(str(path) + ".partial")
    torch.save(obj, tmp)
    os.replace(tmp, path)


def write_table(net: NoiseNet, path: Path) -> None:
    data = export_bytes(net)
    NoiseModel.from_bytes(data)
    tmp = Path(str(path) + ".partial")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def step(net, opt, split, indices, args, qat: bool, lanes: Lanes | None = None):
    f, g, v, m = tensors(split.take(indices))
    ly = torch.from_numpy(split.log_energies(indices)) if args.energy_weight else None
    with quantised_forward(net) if qat else nullcontext():
        gl, vl = losses(net, f, g, v, m, args.under_weight, ly, args.energy_weight, lanes, args.speech_weight,
                        args.pause_weight, args.noise_weight)
        total = gl + args.vad_weight * vl
        if lanes is not None and args.fresh_weight:
            # the same sequences once more from a zero state: a fresh start stays learnt without
            # taking carried lanes away from the stream
            fgl, fvl = losses(net, f, g, v, m, args.under_weight, ly, args.energy_weight,
                              speech_weight=args.speech_weight, pause_weight=args.pause_weight,
                              noise_weight=args.noise_weight)
            total = total + args.fresh_weight * (fgl + args.vad_weight * fvl)
        opt.zero_grad()
        total.backward()
    torch.nn.utils.clip_grad_norm_(net.parameters(), args.clip)
    opt.step()
    net.clamp_weights_()
    return float(gl), float(vl), int(f.shape[0] * f.shape[1])


def train(args) -> int:
    torch.set_num_threads(args.threads)
    run = Path(args.run)
    run.mkdir(parents=True, exist_ok=True)
    log = Log(run / "log.txt")
    ckpt_path = run / "checkpoint.pt"

    net = NoiseNet(seed=args.seed)
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    # phase "float": whole epochs over the train shards present when the epoch starts, until
    # --epochs or --minutes; then "qat": --qat-steps quantisation-aware steps; then "done".
    state = {"phase": "float", "epoch": 0, "in_epoch": 0, "qat_step": 0, "step": 0, "frames": 0,
             "seconds": 0.0, "history": []}
    def load(path) -> dict:
        ckpt = torch.load(path, map_location="cpu")
        net.load_state_dict(ckpt["state_dict"])
        opt.load_state_dict(ckpt["optimizer"])
        return ckpt["train_state"]

    if ckpt_path.exists():
        state = load(ckpt_path)
        log(f"resumed from {ckpt_path}: {state['phase']} phase, epoch {state['epoch']}, "
            f"step {state['step']}")
    elif args.continue_from:
        # a further leg (say with other loss settings) from another run's weights, optimiser and
        # counters, with --epochs counting on from its epochs
        state = load(args.continue_from)
        state.update(phase="float", in_epoch=0, qat_step=0)
        log(f"new run continuing {args.continue_from} after epoch {state['epoch']}, step {state['step']}: "
            f"{vars(args)}")
    else:
        if args.init_table:
            net.load_state_dict(import_bytes(Path(args.init_table).read_bytes()).state_dict())
        log(f"new run: {vars(args)}")

    valid = Split(args.data[0], "valid")
    if len(valid) == 0:
        raise SystemExit(f"{args.data}: no validation shards")
    started = time.time() - state["seconds"]
    last_ckpt = time.time()

    def elapsed_minutes():
        return (time.time() - started) / 60

    def checkpoint():
        state["seconds"] = time.time() - started
        save_atomic({"state_dict": net.state_dict(), "optimizer": opt.state_dict(), "train_state": state,
                     "args": vars(args)}, ckpt_path)

    def checkpoint_if_due():
        nonlocal last_ckpt
        if time.time() - last_ckpt > args.checkpoint_minutes * 60:
            checkpoint()
            last_ckpt = time.time()

    def set_lr(lr):
        for group in opt.param_groups:
            group["lr"] = lr
        return lr

    def end_of_pass(name, train_loss, qat, train_hours):
        with quantised_forward(net) if qat else nullcontext():
            result = evaluate(net, valid, args.batch)
        state["history"].append({"pass": name, "qat": qat, "train": train_loss, "valid": result,
                                 "train_hours": round(train_hours, 2), "frames_seen": state["frames"],
                                 "seconds": round(time.time() - started, 1)})
        log(f"{name} done: train gain {train_loss['gain']:.5f} vad {train_loss['vad']:.4f} | "
            f"valid{' (quantised)' if qat else ''} gain {result['gain']:.5f} vad {result['vad']:.4f}")
        checkpoint()
        write_table(net, run / "weights.bin")
        (run / "history.json").write_text(json.dumps(state["history"], indent=1))

    # A resumed run starts its lanes from zero (the carried state is not checkpointed).
    lanes = Lanes(args.carry_reset, args.seed + state["step"]) if args.carry_state else None
    stopped_early = False
    while state["phase"] == "float":
        if state["epoch"] >= args.epochs or elapsed_minutes() >= args.minutes:
            state["phase"] = "qat"
            break
        train_set = Split(args.data, "train", args.max_shards, args.seq_frames)
        order = np.random.default_rng([args.seed, state["epoch"]]).permutation(len(train_set))
        batches = [order[i:i + args.batch] for i in range(0, len(order) - args.batch + 1, args.batch)]
        log(f"epoch {state['epoch'] + 1}: {len(train_set)} sequences of {train_set.frames} frames "
            f"({train_set.hours:.1f} h), {len(batches)} steps")
        acc = np.zeros(3)
        t0 = time.time()
        for b in range(state["in_epoch"], len(batches)):
            # learning rate falls with the audio seen: halved after --lr-half-hours
            lr = set_lr(args.lr / (1 + state["frames"] / 360000 / args.lr_half_hours))
            gl, vl, frames = step(net, opt, train_set, np.sort(batches[b]), args, qat=False, lanes=lanes)
            state["step"] += 1
            state["in_epoch"] = b + 1
            state["frames"] += frames
            acc += (gl, vl, 1)
            if state["step"] % args.log_every == 0:
                log(f"  step {state['step']} ({b + 1}/{len(batches)}): gain {acc[0] / acc[2]:.5f} vad "
                    f"{acc[1] / acc[2]:.4f}, lr {lr:.2e}, {acc[2] * frames / (time.time() - t0):.0f} frames/s")
            checkpoint_if_due()
            if args.stop_after_steps and state["step"] >= args.stop_after_steps:
                stopped_early = True
                break
            if elapsed_minutes() >= args.minutes:
                break
        if stopped_early:
            checkpoint()
            log(f"stopped after step {state['step']} (--stop-after-steps)")
            return 0
        state["epoch"] += 1
        state["in_epoch"] = 0
        end_of_pass(f"epoch {state['epoch']}", {"gain": acc[0] / max(acc[2], 1), "vad": acc[1] / max(acc[2], 1)},
                    False, train_set.hours)

    if state["phase"] == "qat":
        train_set = Split(args.data, "train", args.max_shards, args.seq_frames)
        order = np.random.default_rng([args.seed, 1_000_000]).permutation(len(train_set))
        lr = set_lr(args.lr * args.qat_lr_scale)
        log(f"quantisation-aware pass: {args.qat_steps} steps on {len(train_set)} sequences, lr {lr:.2e}")
        acc = np.zeros(3)
        while state["qat_step"] < args.qat_steps:
            k = state["qat_step"] * args.batch % max(len(order) - args.batch + 1, 1)
            gl, vl, frames = step(net, opt, train_set, np.sort(order[k:k + args.batch]), args, qat=True,
                                  lanes=lanes)
            state["qat_step"] += 1
            state["step"] += 1
            state["frames"] += frames
            acc += (gl, vl, 1)
            if state["qat_step"] % args.log_every == 0:
                log(f"  qat step {state['qat_step']}/{args.qat_steps}: gain {acc[0] / acc[2]:.5f} "
                    f"vad {acc[1] / acc[2]:.4f}")
            checkpoint_if_due()
        net.quantize_()  # from here on the parameters are exactly the table's values
        state["phase"] = "done"
        end_of_pass("quantisation-aware pass", {"gain": acc[0] / max(acc[2], 1), "vad": acc[1] / max(acc[2], 1)},
                    True, train_set.hours)
    log(f"finished: {state['epoch']} epochs + {state['qat_step']} quantisation-aware steps, {state['step']} steps, "
        f"{state['frames'] / 360000:.1f} h of frames seen, {state['seconds'] / 3600:.2f} h")
    return 0


def bench(args) -> int:
    """Frames per second of training steps (forward, backward, update) on random data."""
    torch.set_num_threads(args.threads)
    net = NoiseNet(seed=args.seed)
    opt = torch.optim.Adam(net.parameters(), lr=1e-3)
    f = torch.randn(args.batch, args.seq_frames, 42)
    g = torch.rand(args.batch, args.seq_frames, 22)
    v = (torch.rand(args.batch, args.seq_frames, 1) > 0.5).float()
    m = torch.ones(args.batch, args.seq_frames, 1)
    times = []
    for _ in range(args.bench_steps + 1):
        t0 = time.time()
        gl, vl = losses(net, f, g, v, m)
        opt.zero_grad()
        (gl + vl).backward()
        opt.step()
        net.clamp_weights_()
        times.append(time.time() - t0)
    dt = float(np.median(times[1:]))
    print(f"threads {args.threads}, batch {args.batch} x {args.seq_frames} frames: "
          f"{args.batch * args.seq_frames / dt:.0f} frames/s ({dt:.2f} s per step)")
    return 0


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Train the RNNoise network.")
    p.add_argument("--data", default=["train/runs/data"], nargs="+",
                   help="folders of shards: the train shards of all of them, the validation shards of the first")
    p.add_argument("--run", default="train/runs/main")
    p.add_argument("--continue-from", metavar="CHECKPOINT",
                   help="start a new run from this checkpoint's weights, optimiser and counters")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--epochs", type=int, default=6, help="float epochs (at most)")
    p.add_argument("--minutes", type=float, default=float("inf"), help="end the float epochs after this time")
    p.add_argument("--qat-steps", type=int, default=150, help="quantisation-aware steps at the end")
    p.add_argument("--batch", type=int, default=32, help="sequences per step")
    p.add_argument("--lr", type=float, default=2e-3)
    p.add_argument("--lr-half-hours", type=float, default=40.0, help="hours of audio after which lr is halved")
    p.add_argument("--qat-lr-scale", type=float, default=0.05, help="QAT learning rate / --lr")
    p.add_argument("--clip", type=float, default=1.0, help="gradient norm limit")
    p.add_argument("--under-weight", type=float, default=1.0,
                   help="weight of gain errors below the target (validation stays unweighted)")
    p.add_argument("--energy-weight", type=float, default=0.0,
                   help="factor of the energy-weighted band error ratio in the training loss")
    p.add_argument("--speech-weight", type=float, default=1.0,
                   help=f"weight of gain errors below a target of {SPEECH_GAIN} or more (nearly clean speech)")
    p.add_argument("--pause-weight", type=float, default=1.0,
                   help="weight of gain errors above the target in frames without speech (noise left in pauses)")
    p.add_argument("--noise-weight", type=float, default=1.0,
                   help=f"weight of gain errors above a target of {NOISE_GAIN} or less (bands the noise fills)")
    p.add_argument("--vad-weight", type=float, default=0.5)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--max-shards", type=int, default=None, help="use at most this many train shards")
    p.add_argument("--checkpoint-minutes", type=float, default=5.0)
    p.add_argument("--log-every", type=int, default=20)
    p.add_argument("--stop-after-steps", type=int, default=0, help="checkpoint and stop (to test resuming)")
    p.add_argument("--bench", action="store_true", help="measure training frames/s and exit")
    p.add_argument("--seq-frames", type=int, default=500, help="frames per training sequence (mixtures are cut)")
    p.add_argument("--carry-state", action="store_true",
                   help="carry each lane's recurrent state from one step to the next (long-stream training)")
    p.add_argument("--carry-reset", type=float, default=0.05,
                   help="chance per step that a lane starts from zero (with --carry-state)")
    p.add_argument("--fresh-weight", type=float, default=0.0,
                   help="with --carry-state, also train each batch from a zero state, its loss weighed by this")
    p.add_argument("--init-table", metavar="WEIGHTS_BIN",
                   help="a new run starts from this weight table (say the shipped one) instead of at random")
    p.add_argument("--bench-steps", type=int, default=3)
    args = p.parse_args(argv)
    return bench(args) if args.bench else train(args)


if __name__ == "__main__":
    sys.exit(main())
