"""One rank of the two-host training test (test_deepfilter_train.py), started by torchrun: joins
the other ranks through env://, trains a small model for a few steps on its share of fixed
batches (crops, then segments of a stream with the state carried) and writes its weights."""

from __future__ import annotations

import sys
from dataclasses import replace
from pathlib import Path

import numpy as np
import torch

from train.deepfilter import losses
from train.deepfilter.modules import ModelParams
from train.deepfilter.ranks import Ranks
from train.deepfilter.train import Trainer

HOP = 480
SMALL = replace(ModelParams(), conv_ch=8, emb_hidden_dim=16)


def trainer() -> Trainer:
    return Trainer(SMALL, losses.LossWeights(sisdr=1.0), 1e-3, 0.05, 2, 10, seed=1)


def data(batch: int = 2):
    """Two crop batches and one stream of two segments of 12 frames, [batch, samples] each."""
    rng = np.random.default_rng(5)

    def pair(frames):
        speech = (0.05 * rng.standard_normal((batch, frames * HOP))).astype(np.float32)
        noise = (0.02 * rng.standard_normal((batch, frames * HOP))).astype(np.float32)
        return speech + noise, speech, noise, np.full(batch, 24000.0)

    return [pair(12), pair(12)], pair(24)


def train(tr: Trainer, share=slice(None)) -> Trainer:
    crops, stream = data()
    for b in crops:
        tr.train_step(tuple(x[share] for x in b))
    tr.start_stream(*(x[share] for x in stream))
    while not tr.stream.done:
        tr.stream_step(12)
    tr.end_stream()
    return tr


def main(out: str) -> int:
    torch.set_num_threads(1)
    ranks = Ranks.from_env()
    tr = trainer()
    tr.ranks = ranks
    train(tr, slice(ranks.rank, None, ranks.size))
    torch.save({"weights": {k: n.state_dict() for k, n in tr.nets.items()}, "step": tr.step, "frames": tr.frames,
                "size": ranks.size, "local_rank": ranks.local_rank}, Path(out) / f"rank{ranks.rank}.pt")
    ranks.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
