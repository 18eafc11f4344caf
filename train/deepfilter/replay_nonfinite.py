"""Replays a training segment whose step had a non-finite gradient, under autograd's anomaly
detection, which names the operation whose backward first produced NaN or infinity.

The long leg keeps its first few such segments as RUN/nonfinite/nonfinite_STEP.pt (the whole
stream's arrays, the position, the carried states and the weights before that step):

    /usr/bin/python3 -m train.deepfilter.replay_nonfinite RUN/nonfinite/nonfinite_06380.pt
"""

from __future__ import annotations

import argparse
import sys

import torch

from .losses import LossWeights, total_loss
from .modules import ModelParams
from .train import Trainer


def replay(path: str) -> dict:
    """Runs the segment again; returns the losses, the tensors with non-finite gradients and
    the anomaly message (empty when the backward pass stayed finite)."""
    rec = torch.load(path, map_location="cpu")
    w = LossWeights(**{k: tuple(v) if isinstance(v, list) else v for k, v in rec["loss_weights"].items()})
    tr = Trainer(ModelParams.from_dict(rec["params"]), w, 1e-9, 0.0, 1, 10)
    for key, net in tr.nets.items():
        net.load_state_dict(rec["nets"][key])
    tr.start_stream(*rec["inputs"])
    tr.stream.pos, tr.stream.prev_frame = rec["pos"], rec["prev_frame"]
    layers = [m for net in tr.nets.values() for m in net.modules() if hasattr(m, "carried")]
    for m, c in zip(layers, rec["carried"]):
        m.carried = c
    anomaly = ""
    with torch.autograd.detect_anomaly():
        o = tr.stream_outputs(rec["frames"])
        losses = total_loss(tr.stft, o.batch, o.enhanced, o.lsnr, tr.w, o.gains_only)
        try:
            losses["total"].backward()
        except RuntimeError as e:  # anomaly detection raises at the first non-finite backward
            anomaly = str(e)
    bad = [f"{key}.{name}" for key, net in tr.nets.items() for name, q in net.named_parameters()
           if q.grad is not None and not bool(torch.isfinite(q.grad).all())]
    return {"step": rec["step"], "losses": {k: float(v) for k, v in losses.items()}, "bad": bad, "anomaly": anomaly}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("file")
    r = replay(ap.parse_args().file)
    print(f"step {r['step']}: losses {r['losses']}")
    print(f"non-finite gradients in {len(r['bad'])} tensors: {', '.join(r['bad'][:6])}")
    print(r["anomaly"] or "backward stayed finite (the failure needs state this replay lacks)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
