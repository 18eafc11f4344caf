"""Checkpoint files that the exporter reads: a `torch.save`d dict

    {"params": ModelParams.to_dict(),           # network sizes
     "enc": state_dict, "erb_dec": state_dict, "df_dec": state_dict,
     "training": {section: {key: value}}}       # optional: training-side config.ini keys
"""

from __future__ import annotations

from pathlib import Path

import torch
from torch import nn

from .modules import NETWORKS, ModelParams, build_networks


def save_checkpoint(path: str | Path, nets: dict[str, nn.Module], p: ModelParams,
                    training: dict[str, dict[str, str]] | None = None) -> None:
    state = {"params": p.to_dict(), "training": training or {}}
    state.update({key: nets[key].state_dict() for key in NETWORKS})
    torch.save(state, path)


def load_checkpoint(path: str | Path) -> tuple[dict[str, nn.Module], ModelParams, dict]:
    """The three networks (eval mode), their sizes and the training-side config keys."""
    state = torch.load(path, map_location="cpu")
    p = ModelParams.from_dict(state.get("params", {}))
    nets = build_networks(p)
    for key, net in nets.items():
        net.load_state_dict(state[key])
        net.eval()
    return nets, p, state.get("training", {})
