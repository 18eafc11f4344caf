"""Writes one small ONNX network per group of executor operators, with its golden, into
tests/nn/data/ops_<group>.onnx and ops_<group>_golden.bin (format of golden.py).

    /usr/bin/python3 -m train.deepfilter.make_op_goldens [--out DIR]

The networks are written node by node with onnx.helper, so each operator appears with exactly the
attributes and input forms chosen here (an exporter would pick its own). Their expected outputs
come from PyTorch on the whole sequence (FRAMES frames of seeded random inputs); the C++ test
steps the executor one frame at a time and must reproduce them. Every output follows the time
axis ("S"), as a streamed network's must.
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np
import onnx
import torch
import torch.nn.functional as F
from onnx import TensorProto, helper, numpy_helper

from .golden import write_golden

REPO = Path(__file__).resolve().parents[2]
DATA_DIR = REPO / "tests" / "nn" / "data"
FRAMES = 12
T = "S"


@dataclass
class OpNet:
    """A network under construction: nodes, constants, declared inputs and outputs."""

    opset: int
    inputs: dict[str, list] = field(default_factory=dict)
    outputs: dict[str, list] = field(default_factory=dict)
    nodes: list = field(default_factory=list)
    inits: dict[str, np.ndarray] = field(default_factory=dict)
    count: int = 0

    def const(self, value, dtype=np.float32) -> str:
        self.count += 1
        name = f"c{self.count}"
        self.inits[name] = np.asarray(value, dtype=dtype)
        return name

    def op(self, op_type: str, inputs: list[str], outputs: int | list[str] = 1, **attrs):
        if isinstance(outputs, int):
            names = []
            for _ in range(outputs):
                self.count += 1
                names.append(f"{op_type.lower()}{self.count}")
        else:
            names = outputs
        self.nodes.append(helper.make_node(op_type, inputs, names, name=names[0], **attrs))
        return names[0] if len(names) == 1 else names

    def output(self, name: str, shape: list, value: str) -> None:
        self.nodes.append(helper.make_node("Identity", [value], [name], name=name))
        self.outputs[name] = shape

    def model(self) -> bytes:
        def info(name, shape):
            return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)

        graph = helper.make_graph(self.nodes, "ops", [info(n, s) for n, s in self.inputs.items()],
                                  [info(n, s) for n, s in self.outputs.items()],
                                  [numpy_helper.from_array(v, n) for n, v in self.inits.items()])
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", self.opset)],
                                  producer_name="make_op_goldens")
        model.ir_version = 7
        onnx.checker.check_model(model)
        return model.SerializeToString()


# ---- Groups: (network, PyTorch function of the whole-sequence inputs) ----

def elementwise() -> tuple[OpNet, Callable]:
    n = OpNet(opset=12, inputs={"x": [1, 2, T, 6], "y": [1, 2, T, 6]})
    shift = np.linspace(-1, 1, 6)
    scale = np.array([0.5, -2.0]).reshape(2, 1, 1)
    expo = np.linspace(0.5, 2.5, 6)
    n.output("add_sub", [1, 2, T, 6], n.op("Sub", [n.op("Add", ["x", "y"]), n.const(shift)]))
    n.output("mul", [1, 2, T, 6], n.op("Mul", ["x", n.const(scale)]))
    n.output("div", [1, 2, T, 6], n.op("Div", ["x", n.op("Add", [n.op("Abs", ["y"]), n.const(1.0)])]))
    n.output("pow", [1, 2, T, 6], n.op("Pow", [n.op("Add", [n.op("Abs", ["x"]), n.const(0.25)]), n.const(expo)]))
    n.output("pow_runtime", [1, 2, T, 6], n.op("Pow", [n.op("Add", [n.op("Abs", ["x"]), n.const(0.5)]), "y"]))
    n.output("max", [1, 2, T, 6], n.op("Max", ["x", "y"]))
    n.output("min", [1, 2, T, 6], n.op("Min", ["x", n.const(0.3)]))
    mean_y = n.op("ReduceMean", ["y"], axes=[1], keepdims=1)  # [1, 1, S, 6], both operands computed
    n.output("broadcast", [1, 2, T, 6], n.op("Mul", ["x", mean_y]))
    n.output("scalar_first", [1, 2, T, 6], n.op("Sub", [n.const(2.0), "x"]))
    big = n.op("Mul", ["x", n.const(40.0)])  # beyond exp's float range on both sides
    unary = {
        "relu": n.op("Relu", ["x"]), "sigmoid": n.op("Sigmoid", [big]), "tanh": n.op("Tanh", [big]),
        "neg": n.op("Neg", ["x"]), "abs": n.op("Abs", ["x"]), "exp": n.op("Exp", ["x"]),
        "log": n.op("Log", [n.op("Add", [n.op("Abs", ["x"]), n.const(0.1)])]),
        "sqrt": n.op("Sqrt", [n.op("Abs", ["x"])]),
        "reciprocal": n.op("Reciprocal", [n.op("Add", [n.op("Abs", ["x"]), n.const(0.5)])]),
        "softplus": n.op("Softplus", [big]), "leaky_relu": n.op("LeakyRelu", ["x"], alpha=0.2),
        "clip": n.op("Clip", ["x", n.const(-0.5), n.const(0.7)]), "clip_low": n.op("Clip", ["x", n.const(-0.2)]),
        "erf": n.op("Erf", ["x"]),
    }
    for name, value in unary.items():
        n.output(name, [1, 2, T, 6], value)
    n.output("reduce_max", [1, 2, T, 1], n.op("ReduceMax", ["x"], axes=[3], keepdims=1))
    n.output("reduce_min", [1, T, 6], n.op("ReduceMin", ["x"], axes=[1], keepdims=0))
    n.output("reduce_sum", [1, 1, T, 1], n.op("ReduceSum", ["x"], axes=[1, -1], keepdims=1))
    n.output("reduce_mean", [1, 2, T], n.op("ReduceMean", ["x"], axes=[-1], keepdims=0))

    def run(x, y):
        b = x * 40
        return {
            "add_sub": x + y - torch.tensor(shift, dtype=torch.float32), "mul": x * torch.tensor(scale, dtype=torch.float32),
            "div": x / (y.abs() + 1), "pow": torch.pow(x.abs() + 0.25, torch.tensor(expo, dtype=torch.float32)),
            "pow_runtime": torch.pow(x.abs() + 0.5, y), "max": torch.maximum(x, y), "min": torch.clamp(x, max=0.3),
            "broadcast": x * y.mean(dim=1, keepdim=True), "scalar_first": 2 - x,
            "relu": F.relu(x), "sigmoid": torch.sigmoid(b), "tanh": torch.tanh(b), "neg": -x, "abs": x.abs(),
            "exp": torch.exp(x), "log": torch.log(x.abs() + 0.1), "sqrt": torch.sqrt(x.abs()),
            "reciprocal": 1 / (x.abs() + 0.5), "softplus": F.softplus(b), "leaky_relu": F.leaky_relu(x, 0.2),
            "clip": torch.clamp(x, -0.5, 0.7), "clip_low": torch.clamp(x, min=-0.2), "erf": torch.erf(x),
            "reduce_max": x.amax(dim=3, keepdim=True), "reduce_min": x.amin(dim=1),
            "reduce_sum": x.sum(dim=(1, 3), keepdim=True), "reduce_mean": x.mean(dim=-1),
        }

    return n, run


def shape() -> tuple[OpNet, Callable]:
    n = OpNet(opset=12, inputs={"x": [1, 4, T, 6]})
    i64 = np.int64
    t = n.op("Transpose", ["x"], perm=[0, 2, 3, 1])  # [1, S, 6, 4]
    n.output("transpose", [1, T, 6, 4], t)
    # Target shape computed from Shape: [1, -1, 6 * 4].
    dims = n.op("Shape", [t])
    inner = n.op("Mul", [n.op("Gather", [dims, n.const([2], i64)], axis=0), n.const([4], i64)])
    target = n.op("Concat", [n.const([1], i64), n.const([-1], i64), inner], axis=0)
    flat = n.op("Reshape", [t, target])  # [1, S, 24]
    n.output("reshape", [1, T, 24], flat)
    n.output("slice_step", [1, T, 6], n.op("Slice", [flat, n.const([2], i64), n.const([20], i64), n.const([2], i64),
                                                    n.const([3], i64)]))
    n.output("slice_reverse", [1, 4, T, 3], n.op("Slice", ["x", n.const([-1], i64), n.const([-1000], i64),
                                                          n.const([3], i64), n.const([-2], i64)]))
    n.output("slice_reverse_to_start", [1, 4, T, 5], n.op("Slice", ["x", n.const([4], i64), n.const([-2**63], i64),
                                                                   n.const([-1], i64), n.const([-1], i64)]))
    n.output("slice_two_axes", [1, 2, T, 5], n.op("Slice", ["x", n.const([1, -5], i64), n.const([3, 100], i64),
                                                           n.const([1, 3], i64)]))
    n.output("gather", [1, 3, T, 6], n.op("Gather", ["x", n.const([2, 0, -1], i64)], axis=1))
    n.output("gather_2d", [1, 4, T, 2, 2], n.op("Gather", ["x", n.const([[0, 5], [2, 2]], i64)], axis=3))
    n.output("gather_scalar", [1, 4, T], n.op("Gather", ["x", n.const(4, i64)], axis=-1))
    g = n.op("Gather", ["x", n.const([3, 1], i64)], axis=1)
    n.output("concat", [1, 6, T, 6], n.op("Concat", ["x", g], axis=1))
    parts = n.op("Split", ["x"], 3, axis=3, split=[1, 2, 3])
    for k, (p, w) in enumerate(zip(parts, (1, 2, 3))):
        n.output(f"split{k}", [1, 4, T, w], p)
    halves = n.op("Split", ["x"], 2, axis=1)
    n.output("split_even", [1, 2, T, 6], n.op("Sub", halves))
    up = n.op("Unsqueeze", ["x"], axes=[-1])  # [1, 4, S, 6, 1]
    n.output("squeeze", [1, 4, T, 6], n.op("Squeeze", [n.op("Mul", [up, n.const(np.full((1, 1, 1, 1, 1), 2.0))])], axes=[4]))
    n.output("flatten", [T, 24], n.op("Flatten", [t], axis=2))
    n.output("pad_constant", [1, 5, T, 9], n.op("Pad", ["x", n.const([0, 1, 0, 2, 0, 0, 0, 1], i64), n.const(0.5)]))
    n.output("pad_crop", [1, 4, T, 3], n.op("Pad", ["x", n.const([0, 0, 0, -2, 0, 0, 0, -1], i64)]))
    n.output("pad_reflect", [1, 4, T, 10], n.op("Pad", ["x", n.const([0, 0, 0, 3, 0, 0, 0, 1], i64)], mode="reflect"))
    n.output("pad_edge", [1, 6, T, 8], n.op("Pad", ["x", n.const([0, 1, 0, 1, 0, 1, 0, 1], i64)], mode="edge"))
    n.output("cast", [1, 4, T, 6], n.op("Cast", [n.op("Identity", ["x"])], to=TensorProto.FLOAT))
    fill = n.op("ConstantOfShape", [n.const([1, 1, 1, 6], i64)], value=numpy_helper.from_array(np.array([0.25], np.float32)))
    n.output("constant_of_shape", [1, 4, T, 6], n.op("Add", ["x", fill]))
    weights = n.op("Constant", [], value=numpy_helper.from_array(np.linspace(-1, 1, 6).astype(np.float32)))
    n.output("constant", [1, 4, T, 6], n.op("Mul", ["x", weights]))

    def run(x):
        t = x.permute(0, 2, 3, 1)
        flat = t.reshape(1, -1, 24)
        return {
            "transpose": t, "reshape": flat, "slice_step": flat[:, :, 2:20:3], "slice_reverse": x.flip(3)[..., ::2],
            "slice_reverse_to_start": x.flip(3)[..., 1:],
            "slice_two_axes": x[:, 1:3, :, 1:], "gather": x[:, [2, 0, 3]],
            "gather_2d": x[..., torch.tensor([[0, 5], [2, 2]])], "gather_scalar": x[..., 4],
            "concat": torch.cat([x, x[:, [3, 1]]], dim=1),
            "split0": x[..., :1], "split1": x[..., 1:3], "split2": x[..., 3:], "split_even": x[:, :2] - x[:, 2:],
            "squeeze": x * 2, "flatten": t.reshape(-1, 24),
            "pad_constant": F.pad(x, (2, 1, 0, 0, 1, 0), value=0.5), "pad_crop": x[..., 2:5],
            "pad_reflect": F.pad(x.reshape(1, -1, 6), (3, 1), mode="reflect").reshape(1, 4, -1, 10),
            "pad_edge": F.pad(x.transpose(1, 2), (1, 1, 1, 1), mode="replicate").transpose(1, 2),
            "cast": x, "constant_of_shape": x + 0.25, "constant": x * torch.linspace(-1, 1, 6),
        }

    return n, run


def shape13() -> tuple[OpNet, Callable]:
    """The input forms that replaced attributes in opset 13."""
    n = OpNet(opset=13, inputs={"x": [1, 4, T, 6]})
    i64 = np.int64
    parts = n.op("Split", ["x", n.const([4, 2], i64)], 2, axis=-1)
    n.output("split_input", [1, 4, T, 4], parts[0])
    n.output("split_rest", [1, 4, T, 2], parts[1])
    up = n.op("Unsqueeze", ["x", n.const([1], i64)])  # [1, 1, 4, S, 6]
    n.output("unsqueeze_input", [1, 1, 4, T, 6], up)
    n.output("squeeze_input", [1, 4, T, 6], n.op("Squeeze", [n.op("Neg", [up]), n.const([1], i64)]))
    n.output("reduce_sum_input", [1, 4, T, 1], n.op("ReduceSum", ["x", n.const([3], i64)], keepdims=1))

    def run(x):
        return {"split_input": x[..., :4], "split_rest": x[..., 4:], "unsqueeze_input": x[:, None],
                "squeeze_input": -x, "reduce_sum_input": x.sum(dim=3, keepdim=True)}

    return n, run


def linear() -> tuple[OpNet, Callable]:
    n = OpNet(opset=12, inputs={"x": [1, T, 8]})
    rng = np.random.default_rng(4)
    w, w2, w3 = rng.standard_normal((8, 5)), rng.standard_normal((4, 3)), rng.standard_normal((8, 8))
    b, c = rng.standard_normal((5, 8)), rng.standard_normal(5)
    b2, e, g = rng.standard_normal((8, 3)), rng.standard_normal((8, 4)), rng.standard_normal((2, 4, 3))
    m6 = rng.standard_normal((8, 6))
    i64 = np.int64
    n.output("matmul", [1, T, 5], n.op("MatMul", ["x", n.const(w)]))
    x4 = n.op("Reshape", ["x", n.const([1, -1, 2, 4], i64)])  # [1, S, 2, 4]
    n.output("matmul_batched", [1, T, 2, 3], n.op("MatMul", [x4, n.const(w2)]))
    other = n.op("Reshape", [n.op("MatMul", ["x", n.const(w3)]), n.const([1, -1, 4, 2], i64)])
    n.output("matmul_computed", [1, T, 2, 2], n.op("MatMul", [x4, other]))
    xs = n.op("Squeeze", ["x"], axes=[0])  # [S, 8], time on axis 0
    n.output("gemm", [T, 5], n.op("Gemm", [xs, n.const(b), n.const(c)], transB=1, alpha=0.7, beta=1.3))
    n.output("gemm_trans_a", [T, 3], n.op("Gemm", [n.op("Transpose", [xs], perm=[1, 0]), n.const(b2)], transA=1))
    n.output("gemm_row_c", [T, 3], n.op("Gemm", [xs, n.const(b2), n.const(np.full((1, 3), 0.5))], alpha=2.0))
    n.output("gemm_computed_c", [T, 5], n.op("Gemm", [xs, n.const(b), n.op("MatMul", [xs, n.const(w)])], transB=1, beta=-0.5))
    n.output("matmul_vector", [1, T], n.op("MatMul", ["x", n.const(w[:, 0])]))
    n.output("einsum", [1, T, 4], n.op("Einsum", ["x", n.const(e)], equation="bti,io->bto"))
    n.output("einsum_transposed_b", [1, T, 4], n.op("Einsum", ["x", n.const(e.T)], equation="bti,oi->bto"))
    n.output("einsum_grouped", [1, T, 2, 3], n.op("Einsum", [x4, n.const(g)], equation="btgi,gio->btgo"))
    x3 = n.op("Reshape", [n.op("MatMul", ["x", n.const(m6)]), n.const([1, -1, 2, 3], i64)])  # [1, S, 2, 3]
    n.output("einsum_computed", [1, T, 4, 3], n.op("Einsum", [x4, x3], equation="btgi,btgj->btij"))
    n.output("einsum_implicit", [1, 4, T], n.op("Einsum", ["x", n.const(e)], equation="bti, io"))  # output "bot"

    f32 = lambda a: torch.tensor(np.asarray(a, np.float32))  # noqa: E731

    def run(x):
        x4 = x.reshape(1, -1, 2, 4)
        other = (x @ f32(w3)).reshape(1, -1, 4, 2)
        xs = x[0]
        x3 = (x @ f32(m6)).reshape(1, -1, 2, 3)
        return {
            "matmul": x @ f32(w), "matmul_batched": x4 @ f32(w2), "matmul_computed": x4 @ other,
            "gemm": 0.7 * xs @ f32(b).T + 1.3 * f32(c), "gemm_trans_a": xs @ f32(b2),
            "gemm_row_c": 2.0 * xs @ f32(b2) + 0.5, "einsum": torch.einsum("bti,io->bto", x, f32(e)),
            "gemm_computed_c": xs @ f32(b).T - 0.5 * (xs @ f32(w)), "matmul_vector": x @ f32(w[:, 0]),
            "einsum_transposed_b": torch.einsum("bti,oi->bto", x, f32(e.T)),
            "einsum_grouped": torch.einsum("btgi,gio->btgo", x4, f32(g)),
            "einsum_computed": torch.einsum("btgi,btgj->btij", x4, x3),
            "einsum_implicit": torch.einsum("bti,io", x, f32(e)),
        }

    return n, run


def conv() -> tuple[OpNet, Callable]:
    n = OpNet(opset=12, inputs={"x": [1, 2, T, 10], "s": [1, 4, T]})
    rng = np.random.default_rng(5)
    i64 = np.int64
    w_dil, b_dil = rng.standard_normal((4, 2, 1, 3)) * 0.5, rng.standard_normal(4)
    w_time = rng.standard_normal((4, 1, 3, 2)) * 0.5   # grouped (2 groups of 1 -> 2), time kernel 3
    w_tdil = rng.standard_normal((3, 2, 2, 3)) * 0.5   # time kernel 2 with time dilation 2
    w_1d, b_1d = rng.standard_normal((3, 4, 3)) * 0.5, rng.standard_normal(3)
    w_tr, b_tr = rng.standard_normal((2, 2, 1, 4)) * 0.5, rng.standard_normal(4)  # groups 2: 2 -> 4 channels
    n.output("conv_dilated", [1, 4, T, 7], n.op("Conv", ["x", n.const(w_dil), n.const(b_dil)], dilations=[1, 2],
                                                strides=[1, 1], pads=[0, 1, 0, 0]))
    past2 = n.op("Pad", ["x", n.const([0, 0, 2, 0, 0, 0, 0, 0], i64)])
    n.output("conv_time", [1, 4, T, 5], n.op("Conv", [past2, n.const(w_time)], group=2, strides=[1, 2], pads=[0, 0, 0, 1]))
    n.output("conv_time_dilated", [1, 3, T, 10], n.op("Conv", [past2, n.const(w_tdil)], dilations=[2, 1], pads=[0, 1, 0, 1]))
    past_s = n.op("Pad", ["s", n.const([0, 0, 2, 0, 0, 0], i64)])
    n.output("conv_1d", [1, 3, T], n.op("Conv", [past_s, n.const(w_1d), n.const(b_1d)]))
    w_same = rng.standard_normal((3, 2, 1, 4)) * 0.5
    n.output("conv_same_upper", [1, 3, T, 10], n.op("Conv", ["x", n.const(w_same)], auto_pad="SAME_UPPER"))
    n.output("conv_valid", [1, 3, T, 4], n.op("Conv", ["x", n.const(w_same)], auto_pad="VALID", strides=[1, 2]))
    n.output("conv_transpose", [1, 4, T, 21], n.op("ConvTranspose", ["x", n.const(w_tr), n.const(b_tr)], group=2,
                                                   strides=[1, 2], pads=[0, 1, 0, 1], output_padding=[0, 1]))

    f32 = lambda a: torch.tensor(np.asarray(a, np.float32))  # noqa: E731

    def run(x, s):
        p = F.pad(x, (0, 0, 2, 0))
        return {
            "conv_dilated": F.conv2d(F.pad(x, (1, 0)), f32(w_dil), f32(b_dil), dilation=(1, 2)),
            "conv_time": F.conv2d(F.pad(p, (0, 1)), f32(w_time), groups=2, stride=(1, 2)),
            "conv_time_dilated": F.conv2d(p, f32(w_tdil), dilation=(2, 1), padding=(0, 1)),
            "conv_1d": F.conv1d(F.pad(s, (2, 0)), f32(w_1d), f32(b_1d)),
            "conv_same_upper": F.conv2d(F.pad(x, (1, 2)), f32(w_same)),
            "conv_valid": F.conv2d(x, f32(w_same), stride=(1, 2)),
            "conv_transpose": F.conv_transpose2d(x, f32(w_tr), f32(b_tr), stride=(1, 2), padding=(0, 1),
                                                 output_padding=(0, 1), groups=2),
        }

    return n, run


def recurrent() -> tuple[OpNet, Callable]:
    """ONNX GRU in the form PyTorch does not export: reset applied before the recurrent product
    (linear_before_reset = 0), a constant initial state, and one without any bias."""
    n = OpNet(opset=12, inputs={"x": [T, 1, 5]})
    rng = np.random.default_rng(6)
    h = 4
    w, r, b = rng.standard_normal((1, 3 * h, 5)) * 0.5, rng.standard_normal((1, 3 * h, h)) * 0.5, rng.standard_normal((1, 6 * h)) * 0.3
    h0 = rng.standard_normal((1, 1, h)) * 0.5
    w2, r2 = rng.standard_normal((1, 3 * h, 5)) * 0.5, rng.standard_normal((1, 3 * h, h)) * 0.5
    y, y_last = n.op("GRU", ["x", n.const(w), n.const(r), n.const(b), "", n.const(h0)], 2, hidden_size=h,
                     linear_before_reset=0)
    n.output("gru", [T, 1, 1, h], y)
    y2 = n.op("GRU", ["x", n.const(w2), n.const(r2)], 1, hidden_size=h, linear_before_reset=1)
    n.output("gru_no_bias", [T, 1, 1, h], y2)

    def gru(x, w, r, b, h0, before_reset):
        w, r = torch.tensor(w[0], dtype=torch.float32), torch.tensor(r[0], dtype=torch.float32)
        b = torch.zeros(6 * h) if b is None else torch.tensor(b[0], dtype=torch.float32)
        wz, wr, wh = w.split(h)
        rz, rr, rh = r.split(h)
        bwz, bwr, bwh, brz, brr, brh = b.split(h)
        state = torch.zeros(h) if h0 is None else torch.tensor(h0[0, 0], dtype=torch.float32)
        out = []
        for t in range(x.shape[0]):
            xt = x[t, 0]
            z = torch.sigmoid(wz @ xt + rz @ state + bwz + brz)
            rg = torch.sigmoid(wr @ xt + rr @ state + bwr + brr)
            if before_reset:
                cand = torch.tanh(wh @ xt + rg * (rh @ state + brh) + bwh)
            else:
                cand = torch.tanh(wh @ xt + rh @ (rg * state) + brh + bwh)
            state = (1 - z) * cand + z * state
            out.append(state)
        return torch.stack(out)[:, None, None, :]

    def run(x):
        return {"gru": gru(x, w, r, b, h0, False), "gru_no_bias": gru(x, w2, r2, None, None, True)}

    return n, run


GROUPS = {"elementwise": elementwise, "shape": shape, "shape13": shape13, "linear": linear, "conv": conv,
          "recurrent": recurrent}


def build(group: str, seed: int = 1) -> tuple[bytes, dict[str, np.ndarray]]:
    net, run = GROUPS[group]()
    gen = torch.Generator().manual_seed(seed)
    inputs = {}
    for name, shape in net.inputs.items():
        inputs[name] = torch.randn([FRAMES if d == T else d for d in shape], generator=gen)
    with torch.no_grad():
        outs = run(*inputs.values())
    assert set(outs) == set(net.outputs), set(outs) ^ set(net.outputs)
    tensors = {k: v.numpy() for k, v in inputs.items()}
    for name, shape in net.outputs.items():
        value = outs[name].numpy().astype(np.float32)
        want = tuple(FRAMES if d == T else d for d in shape)
        assert value.shape == want, (group, name, value.shape, want)
        tensors[name] = value
    return net.model(), tensors


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Write the executor's per-operator golden networks.")
    parser.add_argument("--out", default=str(DATA_DIR))
    args = parser.parse_args(argv)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(1)
    for group in GROUPS:
        model, tensors = build(group)
        (out / f"ops_{group}.onnx").write_bytes(model)
        size = write_golden(out / f"ops_{group}_golden.bin", tensors)
        ops = sorted({n.op_type for n in onnx.load_from_string(model).graph.node})
        print(f"ops_{group}: {len(model)} + {size} bytes: {', '.join(ops)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
