"""Averages the weights of several checkpoints of one run into one checkpoint.

    /usr/bin/python3 -m train.deepfilter.average --out avg.pt RUN/weights_10000.pt RUN/weights_10250.pt ...

Neighbouring checkpoints of the long schedule score up to half a dB apart on held-out mixtures;
the mean of their weights scores like the best of them without choosing one on those mixtures.
Every floating-point tensor is the plain mean over the inputs; the sizes and the training-side
keys come from the newest input ([optim] `steps` decides which), with [train] `averaged_steps`
naming the steps that went in, so a bundle exported from the result says what it is.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import torch
from torch import nn

from .checkpoint import load_checkpoint, save_checkpoint
from .modules import ModelParams

Checkpoint = tuple[dict[str, nn.Module], ModelParams, dict]


def _steps(ck: Checkpoint) -> int:
    return int(ck[2].get("optim", {}).get("steps", -1))


def average_checkpoints(cks: list[Checkpoint]) -> Checkpoint:
    """The networks whose floating-point tensors are the means of `cks`' (as `load_checkpoint`
    returns them; same sizes), with the newest one's sizes and training keys."""
    if not cks:
        raise ValueError("nothing to average")
    nets, p, training = max(cks, key=_steps)
    if any(ck[1] != p for ck in cks):
        raise ValueError("checkpoints of different network sizes cannot be averaged")
    for key, net in nets.items():
        states = [ck[0][key].state_dict() for ck in cks]
        mean = {name: (sum(s[name].to(torch.float64) for s in states) / len(states)).to(t.dtype)
                if t.is_floating_point() else t for name, t in net.state_dict().items()}
        net.load_state_dict(mean)
    training = {section: dict(values) for section, values in training.items()}
    training.setdefault("train", {})["averaged_steps"] = ",".join(str(_steps(ck)) for ck in sorted(cks, key=_steps))
    return nets, p, training


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m train.deepfilter.average", description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("--weights-from", metavar="TEXT",
                    help="[train] weights_from of the result: what the chain started from (a run records "
                         "the path of its --init, which for a leg of a chain is a scratch file)")
    ap.add_argument("checkpoints", nargs="+", type=Path)
    a = ap.parse_args(argv)
    nets, p, training = average_checkpoints([load_checkpoint(path) for path in a.checkpoints])
    if a.weights_from:
        training["train"]["weights_from"] = a.weights_from
    save_checkpoint(a.out, nets, p, training)
    print(f"{a.out}: mean of steps {training['train']['averaged_steps']}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
