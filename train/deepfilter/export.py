"""ONNX export of the three networks and the model bundle command.

    /usr/bin/python3 -m train.deepfilter.export --random-init --seed 1 --out assets/deepfilter_bundle.tar.gz
    /usr/bin/python3 -m train.deepfilter.export --checkpoint PATH --out assets/deepfilter_bundle.tar.gz

Each network becomes an opset-12 graph whose inputs and outputs carry the engine's tensor names,
batch (audio channels) 1 and the symbolic time axis "S". After PyTorch's exporter the graph is
tidied: everything computable from weights alone is folded into initializers (no Constant,
Identity, Split or Concat nodes remain), initializers get readable names, and the output shapes
are declared in full.
"""

from __future__ import annotations

import argparse
import io
import sys
import warnings
from pathlib import Path

import numpy as np
import onnx
import torch
from onnx import numpy_helper

from . import bundle, onnx_ref
from .checkpoint import load_checkpoint
from .modules import ModelParams, build_networks

OPSET = 12
TIME = "S"
EXPORT_FRAMES = 4  # length of the dummy sequence traced during export


def io_shapes(p: ModelParams, ch: int = 1) -> dict[str, list]:
    """Every network tensor's shape, time axis as "S"."""
    c, e, d = p.conv_ch, p.nb_erb, p.nb_df
    return {
        "feat_erb": [ch, 1, TIME, e],
        "feat_spec": [ch, 2, TIME, d],
        "e0": [ch, c, TIME, e],
        "e1": [ch, c, TIME, e // 2],
        "e2": [ch, c, TIME, e // 4],
        "e3": [ch, c, TIME, e // 4],
        "emb": [ch, TIME, p.emb_dim],
        "c0": [ch, c, TIME, d],
        "lsnr": [ch, TIME, 1],
        "m": [ch, 1, TIME, e],
        "coefs": [ch, TIME, d, 2 * p.df_order],
        "df_alpha": [ch, TIME, 1],
    }


def time_axis(shape: list) -> int:
    return shape.index(TIME)


def example_inputs(net: torch.nn.Module, shapes: dict[str, list], frames: int,
                   generator: torch.Generator | None = None) -> tuple[torch.Tensor, ...]:
    """Random inputs with `frames` time steps for each of `net.input_names`."""
    return tuple(
        torch.randn([frames if d == TIME else d for d in shapes[n]], generator=generator)
        for n in net.input_names
    )


_FOLDABLE = {"Constant", "Identity", "Split", "Concat", "Unsqueeze", "Squeeze", "Transpose", "Reshape"}


def tidy_graph(model: onnx.ModelProto) -> onnx.ModelProto:
    """Folds weight-only subgraphs into initializers, names initializers after their users and
    drops unused ones."""
    g = model.graph
    consts = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    graph_inputs = {i.name for i in g.input}
    kept = []
    for node in g.node:
        if node.op_type in _FOLDABLE and all(i in consts for i in node.input if i):
            outs = onnx_ref.eval_node(node, [consts[i] for i in node.input])
            consts.update(zip(node.output, outs))
        else:
            kept.append(node)

    # Readable names: "<module path>.<role>", e.g. "emb_gru.GRU_1.R", "lsnr_fc.MatMul.B".
    roles = {"Conv": ("X", "W", "B"), "ConvTranspose": ("X", "W", "B"), "GRU": ("X", "W", "R", "B"),
             "Pad": ("data", "pads"), "Reshape": ("data", "shape"), "Einsum": ("A", "W"),
             "MatMul": ("A", "B"), "Add": ("A", "B"), "Mul": ("A", "B")}
    rename: dict[str, str] = {}
    used: set[str] = set()
    for node in kept:
        stem = node.name.strip("/").replace("/", ".") or node.op_type
        for idx, name in enumerate(node.input):
            if name not in consts or name in rename:
                continue
            if not (name.startswith("/") or name.startswith("onnx::")):
                continue  # PyTorch's own parameter names ("erb_conv0.1.weight") are already readable
            role = roles.get(node.op_type, ())
            new = f"{stem}.{role[idx] if idx < len(role) else idx}"
            while new in used or new in consts:
                new += "_"
            rename[name] = new
            used.add(new)
    for node in kept:
        for idx, name in enumerate(node.input):
            node.input[idx] = rename.get(name, name)

    needed = {i for n in kept for i in n.input}
    initializers = []
    for name, value in consts.items():
        new = rename.get(name, name)
        if new in needed and new not in graph_inputs:
            initializers.append(numpy_helper.from_array(np.ascontiguousarray(value), new))
    del g.node[:]
    g.node.extend(kept)
    del g.initializer[:]
    g.initializer.extend(initializers)
    del g.value_info[:]
    return model


def _set_shape(value: onnx.ValueInfoProto, shape: list) -> None:
    dims = value.type.tensor_type.shape.dim
    del dims[:]
    for d in shape:
        dim = dims.add()
        if isinstance(d, str):
            dim.dim_param = d
        else:
            dim.dim_value = d


def export_network(net: torch.nn.Module, shapes: dict[str, list]) -> bytes:
    """The network as a tidied, checked opset-12 ONNX model (serialised). `net` names its
    tensors in `input_names` and `output_names`; `shapes` gives each one's shape with "S"."""
    names = list(net.input_names) + list(net.output_names)
    dynamic_axes = {n: {time_axis(shapes[n]): TIME} for n in names}
    gen = torch.Generator().manual_seed(0)
    buf = io.BytesIO()
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(
            net.eval(), example_inputs(net, shapes, EXPORT_FRAMES, gen), buf,
            opset_version=OPSET, input_names=list(net.input_names),
            output_names=list(net.output_names), dynamic_axes=dynamic_axes,
            do_constant_folding=True,
        )
    model = tidy_graph(onnx.load_from_string(buf.getvalue()))
    for value in list(model.graph.input) + list(model.graph.output):
        _set_shape(value, shapes[value.name])
    model.producer_name = "hushwave-train"
    model.producer_version = "1"
    onnx.checker.check_model(model, full_check=True)
    return model.SerializeToString()


def export_all(nets: dict[str, torch.nn.Module], p: ModelParams) -> dict[str, bytes]:
    shapes = io_shapes(p)
    return {key: export_network(net, shapes) for key, net in nets.items()}


def build_bundle(nets: dict[str, torch.nn.Module], p: ModelParams,
                 training: dict[str, dict[str, str]] | None = None) -> tuple[dict[str, bytes], bytes]:
    """ONNX bytes of the three networks and the config.ini text."""
    return export_all(nets, p), bundle.config_text(bundle.make_config(p, training))


def networks_from_args(args: argparse.Namespace) -> tuple[dict, ModelParams, dict]:
    if args.checkpoint:
        nets, p, training = load_checkpoint(args.checkpoint)
        training = {**training, "train": {"weights": f"checkpoint {Path(args.checkpoint).name}",
                                          **training.get("train", {})}}
        return nets, p, training
    p = ModelParams()
    training = {"train": {"weights": "random-init", "seed": str(args.seed)}}
    return build_networks(p, seed=args.seed), p, training


def add_source_args(parser: argparse.ArgumentParser) -> None:
    src = parser.add_mutually_exclusive_group(required=True)
    src.add_argument("--random-init", action="store_true", help="untrained networks from --seed")
    src.add_argument("--checkpoint", help="trained weights (see train/deepfilter/checkpoint.py)")
    parser.add_argument("--seed", type=int, default=1, help="seed of --random-init (default 1)")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m train.deepfilter.export",
                                     description="Export the DeepFilterNet networks as a model bundle.")
    add_source_args(parser)
    parser.add_argument("--out", required=True, help="bundle to write (.tar.gz)")
    parser.add_argument("--onnx-dir", help="also write the three .onnx files and config.ini here")
    args = parser.parse_args(argv)

    torch.set_num_threads(min(2, torch.get_num_threads()))
    nets, p, training = networks_from_args(args)
    networks, config = build_bundle(nets, p, training)
    size = bundle.write_bundle(args.out, networks, config)
    for key, data in networks.items():
        print(f"{key}.onnx: {len(data)} bytes")
    print(f"config.ini: {len(config)} bytes")
    print(f"{args.out}: {size} bytes")
    if args.onnx_dir:
        out_dir = Path(args.onnx_dir)
        out_dir.mkdir(parents=True, exist_ok=True)
        for key, data in networks.items():
            (out_dir / f"{key}.onnx").write_bytes(data)
        (out_dir / bundle.CONFIG_MEMBER).write_bytes(config)
    return 0


if __name__ == "__main__":
    sys.exit(main())
