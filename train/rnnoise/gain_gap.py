"""Where a weight table's band gains fall short of the ideal ones, on the validation frames (or,
with --split train, on the first training shards, the frames it learnt from): per
input SNR of the mixtures, the band bins that hold nearly clean speech (ideal gain 0.9 or more: the
noise at least 7 dB below the speech) and those the noise fills (ideal gain 0.1 or less), each
mixture run from a zero state through the network as the engine runs it (silent frames skipped).

    /usr/bin/python3 -m train.rnnoise.gain_gap assets/rnnoise_weights.bin [more tables...] \
        [--data train/runs/data] [--split train]

Prints, per table and SNR: the share of bins of each kind, the mean gain the network gives them,
the share of speech bins it cuts below 0.8 (-1.9 dB), the noise bins' mean gain in dB, and the
gain loss (squared error of the square-rooted gains, as the trainer's validation).
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np
import torch

from .dataset import Split
from .export import import_bytes
from .model import load_checkpoint
from .train import NOISE_GAIN, SPEECH_GAIN, tensors

SNR_EDGES = [-np.inf, -2.5, 2.5, 7.5, 12.5, 17.5, 22.5, np.inf]
SNR_NAMES = ["-5", "0", "5", "10", "15", "20", "25"]


def load(path: str):
    return load_checkpoint(path) if path.endswith(".pt") else import_bytes(Path(path).read_bytes())


@torch.no_grad()
def gaps(net, split: Split, batch: int = 32) -> dict:
    """SNR name -> sums over the bins of each kind (see the module's description)."""
    snrs = np.array([m["snr_db"] for m in split.infos])
    out = {name: np.zeros(8) for name in SNR_NAMES + ["all"]}
    for i in range(0, len(split), batch):
        idx = range(i, min(i + batch, len(split)))
        f, g, v, m = tensors(split.take(idx))
        pred, _, _ = net(f, None, m[..., 0] > 0)
        defined = (g >= 0) & (m > 0)
        err = (torch.sqrt(pred.clamp_min(0)) - torch.sqrt(g.clamp_min(0))).square()
        for k, j in enumerate(idx):
            mixture = j // split.pieces
            bucket = SNR_NAMES[int(np.searchsorted(SNR_EDGES, snrs[mixture])) - 1]
            d, t, p, e = defined[k], g[k], pred[k], err[k]
            speech = d & (t >= SPEECH_GAIN)
            noise = d & (t <= NOISE_GAIN)
            row = np.array([float(d.sum()), float(speech.sum()), float(p[speech].sum()),
                            float(((p < 0.8) & speech).sum()), float(noise.sum()), float(p[noise].sum()),
                            float(e[d].sum()), 1.0])
            out[bucket] += row
            out["all"] += row
    return out


def table(name: str, sums: dict) -> list[str]:
    lines = [f"### {name}", "",
             "| SNR | speech bins | their mean gain | cut below 0.8 | noise bins | their mean gain (dB) | gain loss |",
             "|---|---|---|---|---|---|---|"]
    for snr, (n, ns, gs, cut, nn_, gn, e, _) in sums.items():
        if n == 0:
            continue
        lines.append(f"| {snr} | {ns / n:.0%} | {gs / max(ns, 1):.3f} | {cut / max(ns, 1):.1%} | {nn_ / n:.0%} | "
                     f"{gn / max(nn_, 1):.3f} ({20 * np.log10(max(gn / max(nn_, 1), 1e-6)):.1f}) | {e / n:.4f} |")
    return lines + [""]


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("tables", nargs="+", help="weight tables (.bin) or trainer checkpoints (.pt)")
    p.add_argument("--data", default="train/runs/data", help="the folder whose shards are used")
    p.add_argument("--split", default="valid", choices=("valid", "train"),
                   help="train: the first --max-shards training shards (how far validation falls behind)")
    p.add_argument("--max-shards", type=int, default=3)
    a = p.parse_args(argv)
    torch.set_num_threads(1)
    split = Split(a.data, a.split, a.max_shards if a.split == "train" else None)
    for path in a.tables:
        print("\n".join(table(path, gaps(load(path), split))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
