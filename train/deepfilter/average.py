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

from .modules import NETWORKS


def _steps(state: dict) -> int:
    return int(state.get("training", {}).get("optim", {}).get("steps", -1))


def average_states(states: list[dict]) -> dict:
    """One checkpoint dict whose network tensors are the means of `states`' (same sizes)."""
    if not states:
        raise ValueError("nothing to average")
    newest = max(states, key=_steps)
    for s in states:
        if s.get("params") != newest.get("params"):
            raise ValueError("checkpoints of different network sizes cannot be averaged")
    out = {k: v for k, v in newest.items() if k not in NETWORKS}
    for key in NETWORKS:
        mean = {}
        for name, t in newest[key].items():
            if t.is_floating_point():
                mean[name] = (sum(s[key][name].to(torch.float64) for s in states) / len(states)).to(t.dtype)
            else:
                mean[name] = t.clone()
        out[key] = mean
    training = {section: dict(values) for section, values in newest.get("training", {}).items()}
    training.setdefault("train", {})["averaged_steps"] = ",".join(str(_steps(s)) for s in sorted(states, key=_steps))
    out["training"] = training
    return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m train.deepfilter.average", description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True, type=Path)
    ap.add_argument("checkpoints", nargs="+", type=Path)
    a = ap.parse_args(argv)
    states = [torch.load(p, map_location="cpu") for p in a.checkpoints]
    mean = average_states(states)
    torch.save(mean, a.out)
    print(f"{a.out}: mean of steps {mean['training']['train']['averaged_steps']}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
