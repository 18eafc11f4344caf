"""CPU training of the three DeepFilterNet networks through the engine's own enhancement.

    # shard generators (separate processes, any number; see shards.py)
    nohup nice -n 5 /usr/bin/python3 -m train.deepfilter.shards --out /var/cache/hushwave/dfn_shards &
    # training, resumes from RUN/state.pt when it exists
    nohup nice -n 5 /usr/bin/python3 -m train.deepfilter.train --run train/runs/dfn1 \
        --shards /var/cache/hushwave/dfn_shards &

Per step: a batch of random crops from the shard pool, the engine's analysis and features
(frontend.py), the three networks over the whole crops, the engine's enhancement (gains on the
spectrum conv_lookahead frames back, deep filter over df_order frames), the losses of losses.py.
AdamW with linear warm-up and cosine decay over --planned-steps, gradient clipping.

RUN/ holds state.pt (networks, optimiser, schedule, counters; written every --ckpt-minutes and
on SIGTERM/SIGINT), weights.pt (weights only, the exporter's checkpoint format), log.jsonl (one
line per logged step and per validation) and best.pt (weights with the best validation loss).
A run that starts from committed weights only: --init train/checkpoints/deepfilter.pt.
"""

from __future__ import annotations

import os

# OpenBLAS's own thread pool on top of PyTorch's makes small matrix products on a loaded machine
# ten times slower; PyTorch's thread count (--threads) is the one knob.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import signal
import sys
import time
from dataclasses import asdict, replace
from pathlib import Path
from typing import NamedTuple

import numpy as np
import torch

from .checkpoint import load_checkpoint, save_checkpoint
from .frontend import FrontEnd, Stft, features, run_networks, enhance, stage_mix
from .losses import Batch, LossWeights, make_batch, total_loss
from .modules import ModelParams, build_networks, copy_newest_taps, set_carry
from .ranks import RESYNC_STEPS, Ranks, free_port, spawn
from .shards import Pool

SR = 48000
DEFAULT_CORPUS = Path(os.environ.get("HUSHWAVE_CACHE", "/var/cache/hushwave")) / "corpus"


LR_FLOOR = 0.02  # the cosine ends at this fraction of the base rate


def lr_at(step: int, base: float, warmup: int, planned: int, floor: float = LR_FLOOR, start: int = 0) -> float:
    """Linear warm-up to `base` over `warmup` steps from step `start`, then cosine decay to
    floor*base at step `planned` (counted from the same origin as `step`)."""
    if step < start + warmup:
        return base * (step - start + 1) / warmup
    t = min(1.0, (step - start - warmup) / max(1, planned - start - warmup))
    return base * (floor + (1 - floor) * 0.5 * (1 + math.cos(math.pi * t)))


class Outputs(NamedTuple):
    """One forward pass over a batch."""

    batch: Batch
    lsnr: torch.Tensor        # [B, T, 1]
    enhanced: torch.Tensor    # what the losses judge: `full`, or its soft stage mix
    gains_only: torch.Tensor  # band gains alone (the engine's output on frames that skip the deep filter)
    full: torch.Tensor        # band gains and deep filter on every frame


class Stream:
    """Long sequences analysed whole, trained segment by segment with the networks' state carried."""

    def __init__(self, stft: Stft, noisy, clean, noise, band_hz):
        fe = stft.fe
        self.hist = max(fe.df_order, fe.conv_lookahead, fe.df_lookahead)
        self.batch = make_batch(stft, noisy, clean, noise, band_hz)
        with torch.no_grad():
            self.feat_erb, self.feat_spec = features(stft, self.batch.spec)
        b = self.batch
        z = torch.zeros_like(b.spec[:, :self.hist])
        self.spec_pad = torch.cat([z, b.spec], dim=1)          # hist zero frames, then the stream
        self.clean_spec_pad = torch.cat([z, b.clean_spec], dim=1)
        self.clean_late = torch.nn.functional.pad(b.clean, (fe.delay_samples, 0))
        self.frames = b.spec.shape[1]
        self.pos = 0
        self.prev_frame = None

    @property
    def done(self) -> bool:
        return self.pos >= self.frames


class Trainer:
    def __init__(self, p: ModelParams, weights: LossWeights, lr: float, weight_decay: float,
                 warmup: int, planned: int, seed: int = 0, device: str | torch.device = "cpu"):
        self.p = p
        # networks, batches, losses and the optimiser's moments live here (see `pick_device`)
        self.device = torch.device(device)
        self.fe = FrontEnd.for_params(p)
        self.stft = Stft(self.fe)
        self.w = weights
        self.nets = build_networks(p, seed=seed)
        for n in self.nets.values():
            n.to(self.device)
            n.train()
        params = [q for n in self.nets.values() for q in n.parameters()]
        self.opt = torch.optim.AdamW(params, lr=lr, weight_decay=weight_decay, betas=(0.9, 0.999))
        self.base_lr, self.warmup, self.planned = lr, warmup, planned
        self.start = 0           # step at which this schedule began (warm-up origin)
        self.opt_start = 0       # step at which this optimiser began (a later one warms up again)
        self.step = 0
        self.frames = 0          # training frames seen (crops x frames)
        self.train_seconds = 0.0  # wall time spent in steps
        self.wall_seconds = 0.0   # wall time of the run's processes (steps, loading, checkpoints, validation)
        self.skipped = 0  # steps not applied: non-finite loss or gradient
        self.last_bad = ""  # what the last skipped step found non-finite
        self.bad_in_a_row = 0
        self.best_valid = float("inf")
        self.stream: Stream | None = None
        self.record: dict[str, dict] = {}  # run settings for training_keys ([train], [distortion])
        self.weights_from = "random-init"  # where the run's first weights came from (kept across resumes)
        self.ranks = Ranks()  # the processes that share each batch (ranks.py)

    # -- state

    def state(self) -> dict:
        return {"params": self.p.to_dict(), "nets": {k: n.state_dict() for k, n in self.nets.items()},
                "opt": self.opt.state_dict(), "step": self.step, "frames": self.frames,
                "train_seconds": self.train_seconds, "wall_seconds": self.wall_seconds, "best_valid": self.best_valid,
                "base_lr": self.base_lr, "warmup": self.warmup, "planned": self.planned,
                "start": self.start, "opt_start": self.opt_start, "weights_from": self.weights_from,
                "torch_rng": torch.get_rng_state(),
                **({"cuda_rng": torch.cuda.get_rng_state(self.device)} if self.device.type == "cuda" else {})}

    def load_state(self, s: dict) -> None:
        for k, n in self.nets.items():
            n.load_state_dict(s["nets"][k])
        self.opt.load_state_dict(s["opt"])
        self.step, self.frames = s["step"], s["frames"]
        self.train_seconds, self.best_valid = s["train_seconds"], s["best_valid"]
        self.wall_seconds = s.get("wall_seconds", self.train_seconds)  # older states kept step time only
        self.start = s.get("start", 0)
        self.opt_start = s.get("opt_start", self.start)
        if "weights_from" in s:
            self.weights_from = s["weights_from"]
        torch.set_rng_state(s["torch_rng"])
        if self.device.type == "cuda" and "cuda_rng" in s:
            torch.cuda.set_rng_state(s["cuda_rng"], self.device)

    def load_weights(self, path: Path) -> None:
        nets, p, _ = load_checkpoint(path)
        if replace(p, df_order=self.p.df_order) == self.p and p.df_order != self.p.df_order:
            for k, n in self.nets.items():  # another filter order: the DF decoder warm-starts
                if k == "df_dec":
                    copy_newest_taps(n, nets[k])
                else:
                    n.load_state_dict(nets[k].state_dict())
            return
        assert p == self.p, f"{path}: network sizes {p} differ from {self.p}"
        for k, n in self.nets.items():
            n.load_state_dict(nets[k].state_dict())

    def training_keys(self) -> dict:
        """The training-side sections of config.ini, every value from this run: the losses, the
        optimiser and schedule, and (from `self.record`, which main fills) the data and the crops."""
        keys = self.w.to_config()
        g = self.opt.param_groups[0]
        keys["optim"] = {"optimizer": "adamw", "lr": str(self.base_lr), "lr_min": f"{LR_FLOOR * self.base_lr:g}",
                         "schedule": "linear warm-up, cosine decay", "warmup_steps": str(self.warmup),
                         "schedule_start_step": str(self.start), "leg_start_step": str(self.opt_start),
                         "planned_steps": str(self.planned),
                         "weight_decay": str(g["weight_decay"]), "betas": ",".join(str(b) for b in g["betas"]),
                         "grad_clip_norm": "1.0", "steps": str(self.step),
                         "hours_of_mixtures_this_leg": f"{self.frames * self.fe.hop_size / SR / 3600:.2f}"}
        for section, values in self.record.items():
            keys.setdefault(section, {}).update({k: str(v) for k, v in values.items()})
        return keys

    # -- steps

    def to_device(self, *xs) -> tuple[torch.Tensor, ...]:
        """Arrays or tensors on the trainer's device."""
        return tuple((torch.from_numpy(np.asarray(x)) if not isinstance(x, torch.Tensor) else x).to(self.device)
                     for x in xs)

    def forward(self, noisy, clean, noise, band_hz) -> "Outputs":
        noisy, clean, noise, band_hz = self.to_device(noisy, clean, noise, band_hz)
        b = make_batch(self.stft, noisy, clean, noise, band_hz)
        with torch.no_grad():
            feat_erb, feat_spec = features(self.stft, b.spec)
        return self._outputs(b, feat_erb, feat_spec)

    def _outputs(self, b: Batch, feat_erb, feat_spec, spec_ext=None, hist: int = 0) -> "Outputs":
        """The networks over features, the enhancement of b's frames; spec_ext: b.spec with the
        `hist` frames before it (a segment of a stream)."""
        m, coefs, lsnr = run_networks(self.nets, feat_erb, feat_spec)
        if spec_ext is None:
            full, gains_only = enhance(self.stft, b.spec, m, coefs), enhance(self.stft, b.spec, m, None)
        else:
            m_ext = torch.cat([m.new_zeros(*m.shape[:2], hist, m.shape[3]), m], dim=2)
            c_ext = torch.cat([coefs.new_zeros(coefs.shape[0], hist, *coefs.shape[2:]), coefs], dim=1)
            full = enhance(self.stft, spec_ext, m_ext, c_ext)[:, hist:]
            gains_only = enhance(self.stft, spec_ext, m_ext, None)[:, hist:]
        enhanced = full
        if self.w.gate_softness_db > 0:
            enhanced = stage_mix(self.stft, b.spec, full, gains_only, lsnr, softness_db=self.w.gate_softness_db)
        return Outputs(b, lsnr, enhanced, gains_only, full)

    def start_stream(self, noisy, clean, noise, band_hz) -> None:
        """Begins long sequences [B, samples]: from now on `stream_step` trains on them segment by
        segment, the networks' state carried across segments (and detached between them)."""
        self.stream = Stream(self.stft, *self.to_device(noisy, clean, noise, band_hz))
        self.stream_inputs = tuple(np.asarray(x) for x in (noisy, clean, noise, band_hz))
        set_carry(self.nets, True)

    def stream_outputs(self, frames: int) -> "Outputs":
        """The next `frames` frames of the stream through the networks (state carried)."""
        st, hop, fe = self.stream, self.fe.hop_size, self.fe
        s, e = st.pos, min(st.pos + frames, st.frames)
        b = st.batch
        seg = Batch(b.noisy[:, s * hop:e * hop], b.clean[:, s * hop:e * hop], b.spec[:, s:e], b.clean_spec[:, s:e],
                    b.lsnr_target[:, s:e], b.band_hz,
                    target_spec=st.clean_spec_pad[:, s + st.hist - fe.conv_lookahead:e + st.hist - fe.conv_lookahead],
                    target_signal=st.clean_late[:, s * hop:e * hop], prev_frame=st.prev_frame)
        o = self._outputs(seg, st.feat_erb[:, :, s:e], st.feat_spec[:, :, s:e], st.spec_pad[:, s:e + st.hist], st.hist)
        st.pos, st.prev_frame = e, o.enhanced[:, -1:].detach()
        return o

    def end_stream(self) -> None:
        self.stream = None
        set_carry(self.nets, False)

    def stream_step(self, frames: int, dump_dir: Path | None = None) -> dict[str, float]:
        """One update on the next segment of the stream. With dump_dir, a segment whose step is
        skipped (non-finite) is written there with all it needs to be replayed (see replay_nonfinite)."""
        t0 = time.perf_counter()
        self._set_lr()
        # The segment's starting point, by reference (the layers replace their carried state
        # rather than change it); a skipped step leaves the weights as they were before it.
        before = {"step": self.step, "pos": self.stream.pos, "frames": frames, "prev_frame": self.stream.prev_frame,
                  "carried": [m.carried for net in self.nets.values() for m in net.modules() if hasattr(m, "carried")]}
        o = self.stream_outputs(frames)
        r = self._update(o, t0)
        if dump_dir is not None and r["skipped"]:
            dump_dir.mkdir(parents=True, exist_ok=True)
            before.update(inputs=self.stream_inputs, params=self.p.to_dict(), loss_weights=asdict(self.w),
                          nets={k: net.state_dict() for k, net in self.nets.items()})
            torch.save(before, dump_dir / f"nonfinite_{before['step']:05d}.pt")
        return r

    def _set_lr(self) -> float:
        lr = lr_at(self.step, self.base_lr, self.warmup, self.planned, start=self.start)
        if self.opt_start > self.start:  # a new optimiser within the schedule: a short warm-up of its own
            lr *= min(1.0, (self.step - self.opt_start + 1) / max(1, min(self.warmup, 20)))
        for g in self.opt.param_groups:
            g["lr"] = lr
        return lr

    def train_step(self, batch) -> dict[str, float]:
        t0 = time.perf_counter()
        self._set_lr()
        o = self.forward(*batch)
        return self._update(o, t0)

    def _update(self, o: "Outputs", t0: float) -> dict[str, float]:
        lr = self.opt.param_groups[0]["lr"]
        losses = total_loss(self.stft, o.batch, o.enhanced, o.lsnr, self.w, o.gains_only)
        self.opt.zero_grad(set_to_none=True)
        local_finite = bool(torch.isfinite(losses["total"]))
        everywhere = self.ranks.all_true(local_finite)  # every rank skips together
        finite = everywhere
        gn = torch.tensor(float("nan"))
        bad_grads: list[str] = []
        if everywhere:
            losses["total"].backward()
            params = [q for n in self.nets.values() for q in n.parameters()]
            self.ranks.average_grads(params)
            bad_grads = [f"{key}.{name}" for key, net in self.nets.items() for name, q in net.named_parameters()
                         if q.grad is not None and not bool(torch.isfinite(q.grad).all())]
            gn = torch.nn.utils.clip_grad_norm_(params, 1.0)
            finite = not bad_grads and bool(torch.isfinite(gn))
        # A non-finite loss or gradient would turn every weight into NaN for good (clipping scales
        # by 1/norm): such a step is skipped and counted, and a stream's carried state dropped.
        if finite:
            self.opt.step()
            self.bad_in_a_row = 0
        else:
            if not local_finite:
                what = "loss terms " + ",".join(k for k, v in losses.items() if not bool(torch.isfinite(v)))
            elif not everywhere:
                what = "loss on another rank"
            else:
                what = f"gradients of {len(bad_grads)} tensors: " + ",".join(bad_grads[:4])
            self.last_bad = f"step {self.step}: non-finite {what}"
            self.opt.zero_grad(set_to_none=True)
            self.skipped += 1
            self.bad_in_a_row += 1
            if self.bad_in_a_row >= 50:
                raise RuntimeError(f"50 steps in a row with a non-finite loss or gradient (step {self.step})")
        self.step += 1
        frames = o.batch.spec.shape[0] * o.batch.spec.shape[1] * self.ranks.size
        self.frames += frames
        out = self.ranks.average({k: float(v) for k, v in losses.items()}) if finite else {}
        dt = time.perf_counter() - t0
        self.train_seconds += dt
        out.update(skipped=0.0 if finite else 1.0, lr=lr)
        if finite:
            out["grad_norm"] = float(gn)
        out.update(step_s=dt, frames_per_s=frames / dt)
        return out

    @torch.no_grad()
    def validate(self, valid: dict) -> dict:
        from train.metrics import si_sdr

        assert self.stream is None, "validation would clear the carried state"
        for n in self.nets.values():
            n.eval()
        sums: dict[str, float] = {}
        sdr_in, sdr_out, sdr_gated = [], [], []
        d = self.fe.delay_samples
        n_items = len(valid["band_hz"])
        for i in range(0, n_items, 4):
            sl = slice(i, i + 4)
            noisy, clean, noise = (torch.from_numpy(valid[k][sl]) for k in ("noisy", "clean", "noise"))
            band = torch.from_numpy(valid["band_hz"][sl])
            o = self.forward(noisy, clean, noise, band)
            b, lsnr = o.batch, o.lsnr
            losses = total_loss(self.stft, b, o.enhanced, lsnr, self.w, o.gains_only)
            for k, v in losses.items():
                sums[k] = sums.get(k, 0.0) + float(v) * noisy.shape[0]
            sums["lsnr_err_db"] = sums.get("lsnr_err_db", 0.0) + float(
                (lsnr[..., 0] - b.lsnr_target).abs().mean()) * noisy.shape[0]
            y = self.stft.synthesise(o.enhanced).cpu().numpy()
            yg = self.stft.synthesise(stage_mix(self.stft, b.spec, o.full, o.gains_only, lsnr)).cpu().numpy()
            for j in range(noisy.shape[0]):
                c = clean[j].numpy()[: -d]
                sdr_in.append(si_sdr(noisy[j].numpy()[: -d], c))
                sdr_out.append(si_sdr(y[j][d:], c))
                sdr_gated.append(si_sdr(yg[j][d:], c))
        for n in self.nets.values():
            n.train()
        out = {k: v / n_items for k, v in sums.items()}
        out["si_sdr_in"] = float(np.mean(sdr_in))
        out["si_sdri"] = float(np.mean(np.subtract(sdr_out, sdr_in)))
        out["si_sdri_gated"] = float(np.mean(np.subtract(sdr_gated, sdr_in)))
        snrs = valid.get("snr_db")
        if snrs is not None:
            for s in sorted(set(snrs.tolist())):
                idx = snrs == s
                out[f"si_sdri_gated@{int(s)}"] = float(np.mean(np.subtract(sdr_gated, sdr_in)[idx]))
        return out


def valid_set(corpus: Path, cache: Path, count: int, seconds: float, seed: int = 7) -> dict:
    """A fixed validation set (cached): pairs of the valid split at input SNRs 0, 5, 10, 15 dB."""
    if cache.exists():
        with np.load(cache) as z:
            return {k: z[k] for k in z.files}
    from train.data.mixer import Mixer

    mixer = Mixer(corpus, "valid", seed=seed)
    snrs = [0.0, 5.0, 10.0, 15.0]
    items = [mixer.example(i, seconds, snr_db=snrs[i % len(snrs)]) for i in range(count)]
    out = {"noisy": np.stack([x[0] for x in items]), "clean": np.stack([x[1] for x in items]),
           "noise": np.stack([x[2] for x in items]),
           "band_hz": np.asarray([x[3]["band_hz"] for x in items], dtype=np.float64),
           "snr_db": np.asarray([snrs[i % len(snrs)] for i in range(count)])}
    cache.parent.mkdir(parents=True, exist_ok=True)
    np.savez(cache, **out)
    return out


def atomic_save(obj, path: Path) -> None:
    tmp = path.with_name(path.name + ".tmp")
    torch.save(obj, tmp)
    os.replace(tmp, path)


def save_weights(tr: Trainer, path: Path) -> None:
    bad = [f"{key}.{name}" for key, net in tr.nets.items() for name, q in net.state_dict().items()
           if q.is_floating_point() and not bool(torch.isfinite(q).all())]
    if bad:  # never overwrite good weights with poisoned ones
        raise RuntimeError(f"non-finite weights at step {tr.step}: {', '.join(bad[:3])}")
    tmp = path.with_name(path.name + ".tmp")
    save_checkpoint(tmp, tr.nets, tr.p, tr.training_keys())
    os.replace(tmp, path)


def run_record(a, weights_from: str, ranks: int = 1) -> dict[str, dict]:
    """[train] and [distortion] keys of this run: its own flags, where its first weights came from,
    and how its shards were mixed (the generator's mixer.json)."""
    train = {"seed": a.seed, "weights_from": weights_from, "batch_size": a.batch,
             "max_sample_len_s": a.seconds, "emb_hidden_dim": a.hidden,
             "stream_segments": a.stream_segments, "plain_steps_between_streams": a.plain_steps,
             "pool_pairs": a.pool, "shard_count": a.shard_count,
             "refresh": f"{a.refresh_shards} shards every {a.refresh_steps} steps, in index order"}
    if ranks > 1:  # the batch split among processes (the same batch size, gradients averaged)
        train["ranks"] = ranks
    if a.stream_segments:
        train["stream_faint_fraction"] = a.stream_faint
        train["stream_level_jump_db"] = a.stream_level_jump
    dist = {"crop_gain_db": "-6,6", "quiet_fraction": a.quiet_fraction, "quiet_noise_down_db": "20,50"}
    mix = Path(a.shards) / "mixer.json"
    if mix.exists():
        m = json.loads(mix.read_text())
        dist.update(mixer_seed=m["seed"], pair_seconds=m["seconds"])
        for k, v in m["config"].items():
            if isinstance(v, dict):
                v = ",".join(f"{n}:{x}" for n, x in v.items())
            elif isinstance(v, (list, tuple)):
                v = ",".join(str(x) for x in v)
            dist[k] = v
    else:
        dist["mixer"] = "unknown (no mixer.json beside the shards)"
    return {"train": train, "distortion": dist}


def parse_args(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m train.deepfilter.train", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--run", required=True, help="run directory (state, weights, log)")
    ap.add_argument("--shards", default="/var/cache/hushwave/dfn_shards")
    ap.add_argument("--corpus", default=str(DEFAULT_CORPUS))
    ap.add_argument("--init", help="start from these weights (checkpoint.py format) when RUN has no state")
    ap.add_argument("--start-step", type=int, default=0,
                    help="with --init: the step count the weights stand at (the schedule's warm-up starts there "
                         "and --planned-steps counts from 0)")
    ap.add_argument("--schedule-start", type=int,
                    help="with --init: the step at which the schedule began, when the weights are in its middle "
                         "(default: --start-step; the new optimiser warms up over min(--warmup, 20) steps); "
                         "resuming a state whose schedule began elsewhere: the schedule counts from this step")
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=3.0, help="crop length")
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--weight-decay", type=float, default=0.05)
    ap.add_argument("--warmup", type=int, default=300)
    ap.add_argument("--planned-steps", type=int, default=60000, help="length of the cosine decay")
    ap.add_argument("--max-steps", type=int, help="stop at this step")
    ap.add_argument("--hidden", type=int, default=256, help="GRU width (internal; interface unchanged)")
    ap.add_argument("--conv-ch", type=int, default=ModelParams.conv_ch,
                    help="convolution channels (the engine reads conv_ch from the bundle)")
    ap.add_argument("--df-order", type=int, default=ModelParams.df_order,
                    help="deep-filter taps per bin (more than the look-ahead); --init from another order "
                         "keeps the newest taps")
    ap.add_argument("--threads", type=int, default=1, help="PyTorch threads of each rank")
    ap.add_argument("--device", choices=("auto", "cpu", "cuda"), default="auto",
                    help="where the networks train (auto: CUDA when PyTorch sees a GPU; under torchrun or "
                         "--ranks, rank r of a host takes its GPU LOCAL_RANK)")
    ap.add_argument("--pool", type=int, default=384, help="pairs kept in memory")
    ap.add_argument("--shard-count", type=int, default=400,
                    help="shards 0 .. N-1 are loaded in index order, cycling (the pool does not depend on timing)")
    ap.add_argument("--refresh-steps", type=int, default=3, help="load the next shards every this many steps")
    ap.add_argument("--refresh-shards", type=int, default=2, help="shards loaded at each refresh")
    ap.add_argument("--quiet-fraction", type=float, default=0.0,
                    help="fraction of crops with the noise 20-50 dB down (near-clean input)")
    ap.add_argument("--stream-segments", type=int, default=0, metavar="K",
                    help="train on long sequences of K crops' length (silences, level jumps, noise changes "
                         "inside), one step per crop-long segment with the networks' state carried across "
                         "segments (truncated back-propagation); 0: independent crops")
    ap.add_argument("--stream-faint", type=float, default=0.1, metavar="P",
                    help="with --stream-segments: share of a stream's pieces that are faint noise alone (30-50 dB "
                         "down, nothing to keep)")
    ap.add_argument("--stream-level-jump", type=float, default=12.0, metavar="DB",
                    help="with --stream-segments: the level of the stream jumps by up to this between pieces")
    ap.add_argument("--plain-steps", type=int, default=0, metavar="M",
                    help="with --stream-segments: M steps on independent crops after each stream")
    ap.add_argument("--keep-every", type=int, default=0,
                    help="also keep the weights of every this many steps as RUN/weights_NNNNN.pt (0: off)")
    ap.add_argument("--ckpt-minutes", type=float, default=5.0)
    ap.add_argument("--valid-minutes", type=float, default=20.0)
    ap.add_argument("--valid-count", type=int, default=24)
    ap.add_argument("--valid-cache", default="train/cache/dfn_valid.npz",
                    help="the validation pairs, mixed from --corpus the first time")
    ap.add_argument("--log-every", type=int, default=10)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--lsnr-weight", type=float, default=LossWeights.lsnr, help="factor of the local-SNR loss")
    ap.add_argument("--lsnr-under-weight", type=float, default=LossWeights.lsnr_under,
                    help="weight of local-SNR estimates below the target (speech frames gated out)")
    ap.add_argument("--lsnr-flip-weight", type=float, default=LossWeights.lsnr_flip,
                    help="factor of the frame-to-frame change of the engine's zeroing decision on noise alone "
                         "(steady noise kept steady: no flutter between silence and bursts; 0: off)")
    ap.add_argument("--lsnr-flip-far-frames", type=int, default=LossWeights.lsnr_flip_far_frames, metavar="N",
                    help="the flip term counts only noise frames at least N frames from any frame with speech "
                         "(0: every noise frame)")
    ap.add_argument("--silenced-speech-weight", type=float, default=LossWeights.silenced_speech,
                    help="factor of the shortfall (dB) of lsnr under -10 dB + --silenced-speech-margin on speech "
                         "frames, which the engine would zero (0: off)")
    ap.add_argument("--silenced-speech-margin", type=float, default=LossWeights.silenced_speech_margin_db,
                    metavar="DB", help="speech frames count as silenced below -10 dB + DB of lsnr")
    ap.add_argument("--gains-only-weight", type=float, default=LossWeights.gains_only,
                    help="factor of the spectral loss on the band-gains-only output below nb_df")
    ap.add_argument("--onset-weight", type=float, default=LossWeights.onset,
                    help="the first 100 ms of speech after 300 ms of pause count 1 + this many times in the "
                         "spectral terms (word starts kept)")
    ap.add_argument("--df-band-weight", type=float, default=LossWeights.df_band,
                    help="factor of the spectral loss of the output once more below nb_df (0: off)")
    ap.add_argument("--sisdr-weight", type=float, default=LossWeights.sisdr,
                    help="factor of the negative SI-SDR (dB) of the output signal per pair (0: off)")
    ap.add_argument("--under-weight", type=float, default=LossWeights.under,
                    help="weight of magnitude errors below the target (speech removed) in the spectral losses")
    ap.add_argument("--gate-softness", type=float, default=LossWeights.gate_softness_db, metavar="DB",
                    help="judge the output after the engine's lsnr stage decisions, blended over DB dB (0: off)")
    ap.add_argument("--bench", type=int, metavar="STEPS", help="time STEPS steps and exit (no state written)")
    ap.add_argument("--ranks", type=int, default=1, metavar="N",
                    help="processes that share each batch (batch/N crops each, gradients averaged; "
                         "this process is rank 0 and starts the others)")
    ap.add_argument("--rank", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--rank-port", type=int, default=0, help=argparse.SUPPRESS)
    return ap.parse_args(argv)


def loss_weights(a) -> LossWeights:
    """The loss factors of the command line."""
    return LossWeights(lsnr=a.lsnr_weight, lsnr_under=a.lsnr_under_weight, gains_only=a.gains_only_weight,
                       df_band=a.df_band_weight, under=a.under_weight, gate_softness_db=a.gate_softness,
                       onset=a.onset_weight, sisdr=a.sisdr_weight, lsnr_flip=a.lsnr_flip_weight,
                       lsnr_flip_far_frames=a.lsnr_flip_far_frames, silenced_speech=a.silenced_speech_weight,
                       silenced_speech_margin_db=a.silenced_speech_margin)


def pick_device(name: str) -> str:
    """--device: "auto" is CUDA when PyTorch sees a GPU, else the CPU."""
    if name == "auto":
        return "cuda" if torch.cuda.is_available() else "cpu"
    if name == "cuda" and not torch.cuda.is_available():
        raise SystemExit("--device cuda: this PyTorch sees no CUDA device")
    return name


def main(argv=None) -> int:
    t_run = time.monotonic()
    a = parse_args(argv)
    torch.set_num_threads(a.threads)
    torch.manual_seed(a.seed)
    run = Path(a.run)
    run.mkdir(parents=True, exist_ok=True)
    device = pick_device(a.device)
    ranks = Ranks()
    if Ranks.launched():  # started by torchrun, on this host or several
        if a.ranks > 1:
            raise SystemExit("--ranks starts local processes itself; under torchrun the launcher starts them")
        ranks = Ranks.from_env(device)
    elif a.ranks > 1:
        port = a.rank_port
        if a.rank == 0:
            port = free_port()
            spawn("train.deepfilter.train", list(sys.argv[1:] if argv is None else argv), a.ranks, port)
        ranks = Ranks.join(a.rank, a.ranks, port, device)
    if ranks.parallel:
        device = ranks.device
    if a.batch % ranks.size:
        raise SystemExit(f"the batch of {a.batch} does not split evenly among {ranks.size} ranks")
    lead = ranks.leader
    p = replace(ModelParams(), emb_hidden_dim=a.hidden, conv_ch=a.conv_ch, df_order=a.df_order)
    w = loss_weights(a)
    tr = Trainer(p, w, a.lr, a.weight_decay, a.warmup, a.planned_steps, seed=a.seed, device=device)
    tr.ranks = ranks
    # a resumed run keeps the origin it started from (states written before it was kept: --init)
    tr.weights_from = a.init or "random-init"
    state_path = run / "state.pt"
    # Rank 0 owns the run directory; the other ranks resume from its state (on other hosts they
    # have none of their own).
    resumed = torch.load(state_path, map_location="cpu") if lead and state_path.exists() and not a.bench else None
    resumed = ranks.share(resumed)
    if resumed is not None:
        tr.load_state(resumed)
        if lead:
            print(f"resumed {state_path} at step {tr.step}", flush=True)
        if a.schedule_start is not None and a.schedule_start != tr.start:
            # a schedule of its own from there (warm-up, cosine to --planned-steps at this --lr), with
            # the optimiser's moments and the pool kept: a run resumed at another batch and rate
            tr.start = a.schedule_start
            if lead:
                print(f"schedule from step {tr.start}", flush=True)
    elif a.init:
        tr.load_weights(Path(a.init))
        tr.step = tr.opt_start = a.start_step
        tr.start = a.start_step if a.schedule_start is None else a.schedule_start
        resumed = {}
        if lead:
            print(f"initial weights from {a.init} at step {tr.step}", flush=True)
    else:
        resumed = {}
    params = [q for n in tr.nets.values() for q in n.parameters()]
    ranks.broadcast_params(params)

    tr.record = run_record(a, tr.weights_from, ranks.size)
    rng = np.random.default_rng([a.seed, tr.step] + ([ranks.rank] if ranks.rank else []))
    pool = Pool(Path(a.shards), a.pool, rng, shard_count=a.shard_count, stripe=(ranks.rank, ranks.size))
    if "pool" in resumed:
        pool.resume(resumed["pool"])
    else:
        pool.fill()
    # plain crop batches still to go before the next stream (checkpoints fall between streams)
    plain_left = int(resumed.get("plain_left", 0))
    del resumed
    samples = int(round(a.seconds * SR / 480)) * 480
    crops = a.batch // ranks.size  # this rank's share of the batch

    if a.bench:
        times = []
        for i in range(a.bench):
            r = tr.train_step(pool.batch(crops, samples, a.quiet_fraction))
            times.append(r["frames_per_s"])
            if lead:
                print(json.dumps({"bench_step": i, **r}), flush=True)
        fps = float(np.median(times[1:] or times))
        if lead:
            print(json.dumps({"threads": a.threads, "ranks": ranks.size, "hidden": a.hidden, "batch": a.batch,
                              "seconds": a.seconds, "median_frames_per_s": fps}), flush=True)
        ranks.close()
        return 0

    valid = valid_set(Path(a.corpus), Path(a.valid_cache), a.valid_count, 4.0) if lead else None
    log = open(run / "log.jsonl", "a") if lead else None
    stop = {"flag": False}

    def on_signal(signum, frame):  # noqa: ARG001
        stop["flag"] = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    wall0 = tr.wall_seconds  # the run's wall time before this process

    def checkpoint():
        tr.wall_seconds = wall0 + time.monotonic() - t_run
        if lead:  # the ranks hold the same weights and optimiser state; rank 0's pool position
            atomic_save({**tr.state(), "pool": pool.position(), "plain_left": plain_left}, state_path)
            save_weights(tr, run / "weights.pt")

    last_ckpt = last_valid = time.monotonic()
    acc: dict[str, float] = {}
    stop_now = False
    while not stop_now and (a.max_steps is None or tr.step < a.max_steps):
        if tr.step % a.refresh_steps == 0:
            pool.load_next(a.refresh_shards)
        if a.stream_segments and (tr.stream is not None or plain_left == 0):
            if tr.stream is None:
                tr.start_stream(*pool.streams(crops, a.stream_segments * samples, a.quiet_fraction,
                                                a.stream_faint, a.stream_level_jump))
                plain_left = a.plain_steps
            # the first few skipped segments are kept for replaying (python3 -m train.deepfilter.replay_nonfinite)
            r = tr.stream_step(samples // 480, run / "nonfinite" if tr.skipped < 3 else None)
            if tr.stream.done or r["skipped"]:
                tr.end_stream()
        else:
            r = tr.train_step(pool.batch(crops, samples, a.quiet_fraction))
            plain_left = max(plain_left - 1, 0)
        if tr.step % RESYNC_STEPS == 0:
            ranks.broadcast_params(params)
        if a.keep_every and tr.step % a.keep_every == 0 and lead:
            save_weights(tr, run / f"weights_{tr.step:05d}.pt")
        if lead:  # the log is rank 0's
            for k, v in r.items():
                acc[k] = acc.get(k, 0.0) + v
            acc["n"] = acc.get("n", 0) + 1
            acc["applied"] = acc.get("applied", 0) + (0 if r["skipped"] else 1)
        if tr.step % a.log_every == 0 and lead:
            count, applied = acc.pop("n"), acc.pop("applied")
            skipped = acc.pop("skipped", 0.0)
            # losses average over the applied steps; the skipped ones are counted
            entry = {k: v / (count if k in ("step_s", "lr") else max(applied, 1)) for k, v in acc.items()}
            entry["skipped"] = int(skipped)
            if skipped:
                entry["nonfinite"] = tr.last_bad
            entry["frames_per_s"] = a.batch * samples / 480 / entry["step_s"]  # over the whole interval
            # the curve's axes: steps, hours of mixtures seen, wall hours, cores
            tr.wall_seconds = wall0 + time.monotonic() - t_run
            entry.update(step=tr.step, hours=tr.frames * 480 / SR / 3600, wall_h=tr.wall_seconds / 3600,
                         cores=ranks.size * a.threads, batch=a.batch, pool=len(pool.items),
                         shards=len(pool.loaded), time=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
            log.write(json.dumps(entry) + "\n")
            log.flush()
            acc = {}
        if tr.stream is not None:
            stop_now = ranks.decide([stop["flag"]])[0]
            continue  # checkpoints and validation between streams (the carried state is not saved)
        now = time.monotonic()
        stop_now, due_ckpt, due_valid = ranks.decide(
            [stop["flag"], now - last_ckpt > a.ckpt_minutes * 60, now - last_valid > a.valid_minutes * 60])
        if due_ckpt:
            checkpoint()
            last_ckpt = time.monotonic()
        if due_valid and lead:  # the others wait for it in the next step's collectives
            v = tr.validate(valid)
            v.update(valid_step=tr.step, time=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
            if v["total"] < tr.best_valid:
                tr.best_valid = v["total"]
                save_weights(tr, run / "best.pt")
            log.write(json.dumps(v) + "\n")
            log.flush()
            last_valid = time.monotonic()
    tr.end_stream()
    checkpoint()
    ranks.close()
    if lead:
        print(f"stopped at step {tr.step}", flush=True)
    return 0


# glibc hands the large per-step buffers (spectra, their gradients) back to the kernel when they are
# freed and takes fresh pages for the next step, and faulting those pages in 4 KiB at a time cost a
# third of a step; on transparent huge pages the same training runs 1.6 times as many frames per
# second. glibc reads its tunables at start-up, hence the re-exec.
HUGE_PAGES = "glibc.malloc.hugetlb=1"


def with_huge_pages(module: str) -> None:
    """Runs `python3 -m module` again with malloc on transparent huge pages (unless already so)."""
    tunables = os.environ.get("GLIBC_TUNABLES", "")
    if "glibc.malloc.hugetlb" not in tunables and sys.platform.startswith("linux"):
        os.environ["GLIBC_TUNABLES"] = f"{tunables}:{HUGE_PAGES}" if tunables else HUGE_PAGES
        os.execv(sys.executable, [sys.executable, "-m", module, *sys.argv[1:]])


if __name__ == "__main__":
    with_huge_pages(__spec__.name)
    sys.exit(main())
