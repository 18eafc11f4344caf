"""Writes the golden files of the streaming ONNX executor tests into tests/nn/data/.

    /usr/bin/python3 -m train.deepfilter.make_goldens --random-init --seed 1
    /usr/bin/python3 -m train.deepfilter.make_goldens --checkpoint PATH     (after a trained export)

Two small test networks built from the same blocks as the real ones, stored as ONNX with their
goldens (seeded random inputs and PyTorch's whole-sequence outputs), and a golden of the three
real networks, which the C++ test loads from assets/deepfilter_bundle.tar.gz. The networks given
here must be the bundle's: the command stops if their export differs from the bundle's members,
and records the members' SHA-256 so a later bundle without fresh goldens is noticed.

Every golden is checked before it is written by stepping the stored ONNX graph one frame at a
time with the numpy reference executor (onnx_ref.StreamingGraph).
"""

from __future__ import annotations

import argparse
import hashlib
import sys
from pathlib import Path

import numpy as np
import onnx
import torch
import torch.nn.functional as F
from torch import Tensor, nn

from . import bundle, onnx_ref
from .export import TIME, add_source_args, export_all, export_network, io_shapes, networks_from_args
from .golden import write_golden
from .modules import (CausalConv, GroupedLinear, Gru, SeparableConv, SkipPathway, from_time_major,
                      init_weights, reshape_keep, to_time_major)

REPO = Path(__file__).resolve().parents[2]
DATA_DIR = REPO / "tests" / "nn" / "data"
DEFAULT_BUNDLE = REPO / "assets" / "deepfilter_bundle.tar.gz"
TEST_NET_FRAMES = 48
FULL_NET_FRAMES = 40
FULL_GOLDEN = "deepfilter_golden.bin"
FULL_MANIFEST = "deepfilter_golden.sha256"
STREAMING_TOLERANCE = 1e-4  # numpy frame-by-frame vs PyTorch whole-sequence, absolute


class ConvStack(nn.Module):
    """Convolution operators of the networks: causal 3 x 3 convolutions behind a two-frame Pad
    (plain with bias, and grouped without), depthwise 1 x 3 + pointwise (strided and not),
    depthwise transposed convolution with output padding, 1 x 1 depthwise skip pathways, a
    grouped 5 x 1 convolution behind a four-frame Pad, and the permutation to [batch, time,
    freq, taps]."""

    input_names = ("x",)
    output_names = ("y", "down", "taps")
    shapes = {"x": [1, 2, TIME, 12], "y": [1, 1, TIME, 12], "down": [1, 6, TIME, 6],
              "taps": [1, TIME, 12, 4]}
    head_modules = ()

    def __init__(self):
        super().__init__()
        self.plain = CausalConv(2, 6, (3, 3))
        self.grouped = CausalConv(2, 6, (3, 3), groups=2, bias=False)
        self.grouped_pw = nn.Conv2d(6, 6, 1)
        self.down = SeparableConv(6, freq_stride=2)
        self.level = SeparableConv(6)
        self.down_skip = SkipPathway(6)
        self.up = SeparableConv(6, freq_stride=2, transposed=True)
        self.up_skip = SkipPathway(6)
        self.out = nn.Conv2d(6, 1, (1, 3), padding=(0, 1))
        self.taps = CausalConv(6, 4, (5, 1), groups=2, bias=False)
        self.taps_pw = nn.Conv2d(4, 4, 1)

    def forward(self, x: Tensor):
        s = F.relu(self.plain(x)) + F.relu(self.grouped_pw(self.grouped(x)))
        d = self.down(s)
        u = self.up(self.level(d) + self.down_skip(d))
        y = torch.sigmoid(self.out(u + self.up_skip(s)))
        taps = F.relu(self.taps_pw(self.taps(s))).permute(0, 2, 3, 1)
        return y, d, taps


class Recurrent(nn.Module):
    """Recurrent and dense operators, with the time axis moving between 4-D maps (axis 2) and
    3-D sequences (axis 1): a causal convolution, transpose + reshape to [batch, time, features],
    grouped linear layers (Einsum), two stacked GRUs and a single one, a dense layer (MatMul +
    Add), sigmoid scaled like lsnr, tanh, and the reshape + transpose back to a 4-D map."""

    input_names = ("x", "f")
    output_names = ("o", "v", "z")
    shapes = {"x": [1, TIME, 16], "f": [1, 4, TIME, 4], "o": [1, TIME, 4, 3], "v": [1, TIME, 1],
              "z": [1, 4, TIME, 4]}
    head_modules = ()

    def __init__(self):
        super().__init__()
        self.conv = CausalConv(4, 4, (3, 3))
        self.lin_in = GroupedLinear(16, 8, 4)
        self.gru2 = Gru(8, 6, 2)
        self.skip = GroupedLinear(16, 6, 2)
        self.lin_out = GroupedLinear(6, 12, 3)
        self.dense = nn.Linear(6, 1)
        self.mix = GroupedLinear(16, 16, 4)
        self.gru1 = Gru(16, 16, 1)

    def forward(self, x: Tensor, f: Tensor):
        h = self.gru2(F.relu(self.lin_in(x)))
        v = torch.sigmoid(self.dense(h)) * 50.0 + (-15.0)
        o = reshape_keep(torch.tanh(self.lin_out(h + self.skip(x))), 2, (4, 3))
        t = to_time_major(F.relu(self.conv(f))) + x
        z = from_time_major(F.relu(self.gru1(F.relu(self.mix(t)))), 4, 4)
        return o, v, z


TEST_NETS = {"conv_stack": ConvStack, "recurrent": Recurrent}


def build_test_net(name: str, seed: int = 7) -> nn.Module:
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        net = TEST_NETS[name]()
        init_weights(net)
    return net.eval()


def seeded_inputs(names, shapes: dict[str, list], frames: int, seed: int,
                  scale: dict[str, float] | None = None) -> dict[str, np.ndarray]:
    gen = torch.Generator().manual_seed(seed)
    out = {}
    for n in names:
        shape = [frames if d == TIME else d for d in shapes[n]]
        out[n] = (torch.randn(shape, generator=gen) * (scale or {}).get(n, 1.0)).numpy()
    return out


def torch_outputs(net: nn.Module, inputs: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    with torch.no_grad():
        outs = net(*(torch.from_numpy(inputs[n]) for n in net.input_names))
    if isinstance(outs, Tensor):
        outs = (outs,)
    return {n: o.numpy() for n, o in zip(net.output_names, outs)}


def streaming_error(model_bytes: bytes, shapes: dict[str, list], tensors: dict[str, np.ndarray]) -> float:
    """Largest absolute difference between the numpy streaming run of the ONNX model and the
    expected outputs in `tensors` (which also hold its inputs)."""
    model = onnx.load_from_string(model_bytes)
    ins = {i.name: tensors[i.name] for i in model.graph.input}
    axes = {n: s.index(TIME) for n, s in shapes.items()}
    got = onnx_ref.run_streaming(model, ins, axes)
    return max(float(np.abs(got[n] - tensors[n]).max()) for n in got)


def full_net_tensors(nets: dict[str, nn.Module], frames: int = FULL_NET_FRAMES, seed: int = 11) -> dict[str, np.ndarray]:
    """Encoder inputs (feature-like ranges) and the outputs of all three networks."""
    shapes = io_shapes(nets["enc"].p)
    tensors = seeded_inputs(nets["enc"].input_names, shapes, frames, seed, scale={"feat_erb": 0.5})
    tensors.update(torch_outputs(nets["enc"], tensors))
    tensors.update(torch_outputs(nets["erb_dec"], tensors))
    tensors.update(torch_outputs(nets["df_dec"], tensors))
    return tensors


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m train.deepfilter.make_goldens",
                                     description="Write the executor golden files.")
    add_source_args(parser)
    parser.add_argument("--bundle", default=str(DEFAULT_BUNDLE), help="bundle the networks must match")
    parser.add_argument("--out", default=str(DATA_DIR), help="output folder")
    args = parser.parse_args(argv)
    torch.set_num_threads(min(2, torch.get_num_threads()))
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    for name in TEST_NETS:
        net = build_test_net(name)
        model = export_network(net, net.shapes)
        tensors = seeded_inputs(net.input_names, net.shapes, TEST_NET_FRAMES, seed=3)
        tensors.update(torch_outputs(net, tensors))
        err = streaming_error(model, net.shapes, tensors)
        if err > STREAMING_TOLERANCE:
            raise SystemExit(f"{name}: streaming run differs by {err:g}")
        (out / f"{name}.onnx").write_bytes(model)
        size = write_golden(out / f"{name}_golden.bin", tensors)
        print(f"{name}.onnx: {len(model)} bytes, {name}_golden.bin: {size} bytes, streaming error {err:.2e}")

    nets, p, _ = networks_from_args(args)
    models = export_all(nets, p)
    members, _ = bundle.read_bundle(args.bundle)
    for key, data in models.items():
        if members.get(f"{key}.onnx") != data:
            raise SystemExit(f"{args.bundle}: {key}.onnx is not the export of the given networks")
    tensors = full_net_tensors(nets)
    shapes = io_shapes(p)
    err = max(streaming_error(models[k], shapes, tensors) for k in models)
    if err > STREAMING_TOLERANCE:
        raise SystemExit(f"full networks: streaming run differs by {err:g}")
    size = write_golden(out / FULL_GOLDEN, tensors)
    manifest = "".join(f"{sha256(models[k])}  {k}.onnx\n" for k in models)
    (out / FULL_MANIFEST).write_text(manifest)
    print(f"{FULL_GOLDEN}: {size} bytes, streaming error {err:.2e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
