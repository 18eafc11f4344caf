"""A small numpy interpreter for the ONNX operators our exported networks use, in two modes:

- `run_graph`: the whole sequence at once (ONNX opset 12 semantics);
- `StreamingGraph`: one frame at a time with persistent state, the way the engine's executor runs
  the networks: a Pad that prepends p frames along time keeps the last p frames it saw, a GRU
  keeps its hidden state, every other node sees a time axis of length 1.

It is the executable description of what the C++ streaming executor must do, used to check the
exported graphs and the golden files. It is a reference, not fast.
"""

from __future__ import annotations

import numpy as np
import onnx
from onnx import numpy_helper

TIME_AXIS_4D = 2  # [batch, channels, time, freq]


def _attrs(node: onnx.NodeProto) -> dict:
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def _sigmoid(x: np.ndarray) -> np.ndarray:
    return 1.0 / (1.0 + np.exp(-x))


def _pads_2d(a: dict) -> tuple[int, int, int, int]:
    pads = a.get("pads", [0, 0, 0, 0])
    return pads[0], pads[1], pads[2], pads[3]  # top, left, bottom, right


def conv(x, w, b, a):
    assert a.get("auto_pad", b"NOTSET") in (b"NOTSET", "NOTSET")
    assert all(d == 1 for d in a.get("dilations", [1, 1]))
    group = a.get("group", 1)
    sy, sx = a.get("strides", [1, 1])
    pt, pl, pb, pr = _pads_2d(a)
    x = np.pad(x, ((0, 0), (0, 0), (pt, pb), (pl, pr)))
    n, cin, h, wd = x.shape
    cout, cin_g, kh, kw = w.shape
    assert cin == cin_g * group
    oh, ow = (h - kh) // sy + 1, (wd - kw) // sx + 1
    cout_g = cout // group
    y = np.zeros((n, cout, oh, ow), dtype=np.float32)
    for g in range(group):
        xg = x[:, g * cin_g:(g + 1) * cin_g]
        wg = w[g * cout_g:(g + 1) * cout_g]
        for ky in range(kh):
            for kx in range(kw):
                patch = xg[:, :, ky:ky + sy * (oh - 1) + 1:sy, kx:kx + sx * (ow - 1) + 1:sx]
                y[:, g * cout_g:(g + 1) * cout_g] += np.einsum("ncyx,oc->noyx", patch, wg[:, :, ky, kx])
    if b is not None:
        y += b.reshape(1, -1, 1, 1)
    return y


def conv_transpose(x, w, b, a):
    assert all(d == 1 for d in a.get("dilations", [1, 1]))
    assert "output_shape" not in a
    group = a.get("group", 1)
    sy, sx = a.get("strides", [1, 1])
    pt, pl, pb, pr = _pads_2d(a)
    opy, opx = a.get("output_padding", [0, 0])
    n, cin, h, wd = x.shape
    cin_w, cout_g, kh, kw = w.shape
    assert cin == cin_w
    cin_g = cin // group
    full = np.zeros((n, cout_g * group, (h - 1) * sy + kh, (wd - 1) * sx + kw), dtype=np.float32)
    for g in range(group):
        xg = x[:, g * cin_g:(g + 1) * cin_g]
        wg = w[g * cin_g:(g + 1) * cin_g]
        for ky in range(kh):
            for kx in range(kw):
                full[:, g * cout_g:(g + 1) * cout_g, ky:ky + sy * (h - 1) + 1:sy, kx:kx + sx * (wd - 1) + 1:sx] += \
                    np.einsum("ncyx,co->noyx", xg, wg[:, :, ky, kx])
    oh = (h - 1) * sy + kh - pt - pb + opy
    ow = (wd - 1) * sx + kw - pl - pr + opx
    # Output padding extends the result past the last input contribution with zeros.
    full = np.pad(full, ((0, 0), (0, 0), (0, max(0, pt + oh - full.shape[2])), (0, max(0, pl + ow - full.shape[3]))))
    y = full[:, :, pt:pt + oh, pl:pl + ow]
    if b is not None:
        y = y + b.reshape(1, -1, 1, 1)
    return np.ascontiguousarray(y)


def gru(x, w, r, b, h0, a):
    """ONNX GRU, forward direction, gates (z, r, h); returns Y [T, 1, B, H] and the last state."""
    assert a.get("direction", b"forward") in (b"forward", "forward")
    assert "activations" not in a and "clip" not in a
    hs = a["hidden_size"]
    lbr = a.get("linear_before_reset", 0)
    w, r = w[0], r[0]
    bias = b[0] if b is not None else np.zeros(6 * hs, np.float32)
    wb, rb = bias[:3 * hs], bias[3 * hs:]
    t_len, batch, _ = x.shape
    h = np.zeros((batch, hs), np.float32) if h0 is None else h0[0]
    ys = []
    for t in range(t_len):
        gx = x[t] @ w.T + wb
        gh = h @ r.T
        z = _sigmoid(gx[:, :hs] + gh[:, :hs] + rb[:hs])
        rr = _sigmoid(gx[:, hs:2 * hs] + gh[:, hs:2 * hs] + rb[hs:2 * hs])
        if lbr:
            c = np.tanh(gx[:, 2 * hs:] + rr * (gh[:, 2 * hs:] + rb[2 * hs:]))
        else:
            c = np.tanh(gx[:, 2 * hs:] + (rr * h) @ r[2 * hs:].T + rb[2 * hs:])
        h = ((1.0 - z) * c + z * h).astype(np.float32)
        ys.append(h)
    return np.stack(ys)[:, None], h[None]


def reshape(x, shape):
    shape = [int(s) for s in shape]
    shape = [x.shape[i] if s == 0 else s for i, s in enumerate(shape)]
    return x.reshape(shape)


def pad(x, pads, a):
    mode = a.get("mode", b"constant")
    assert mode in (b"constant", "constant"), mode
    rank = x.ndim
    return np.pad(x, [(int(pads[i]), int(pads[i + rank])) for i in range(rank)])


def eval_node(node: onnx.NodeProto, ins: list, state=None):
    """Outputs of one node; `state` is the GRU's initial hidden state when streaming."""
    a = _attrs(node)
    op = node.op_type
    if op == "Conv":
        return [conv(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a)]
    if op == "ConvTranspose":
        return [conv_transpose(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a)]
    if op == "GRU":
        x, w, r = ins[:3]
        b = ins[3] if len(ins) > 3 else None
        assert len(ins) <= 4 or ins[4] is None  # sequence_lens unused
        h0 = state if state is not None else (ins[5] if len(ins) > 5 else None)
        y, h = gru(x, w, r, b, h0, a)
        return [y, h][:len(node.output)]
    if op == "Pad":
        return [pad(ins[0], ins[1], a)]
    if op == "Relu":
        return [np.maximum(ins[0], 0)]
    if op == "Sigmoid":
        return [_sigmoid(ins[0]).astype(np.float32)]
    if op == "Tanh":
        return [np.tanh(ins[0])]
    if op == "Add":
        return [ins[0] + ins[1]]
    if op == "Mul":
        return [ins[0] * ins[1]]
    if op == "MatMul":
        return [np.matmul(ins[0], ins[1])]
    if op == "Einsum":
        return [np.einsum(a["equation"].decode(), *ins).astype(np.float32)]
    if op == "Reshape":
        return [reshape(ins[0], ins[1])]
    if op == "Transpose":
        return [np.transpose(ins[0], a["perm"])]
    if op == "Squeeze":
        return [np.squeeze(ins[0], axis=tuple(a["axes"]))]
    if op == "Unsqueeze":
        return [np.expand_dims(ins[0], axis=tuple(a["axes"]))]
    if op == "Identity":
        return [ins[0]]
    if op == "Constant":
        return [numpy_helper.to_array(a["value"])]
    if op == "Concat":
        return [np.concatenate(ins, axis=a["axis"])]
    if op == "Split":
        axis = a.get("axis", 0)
        idx = np.cumsum(a["split"])[:-1] if "split" in a else len(node.output)
        return list(np.split(ins[0], idx, axis=axis))
    raise NotImplementedError(f"operator {op}")


def _initializers(model: onnx.ModelProto) -> dict[str, np.ndarray]:
    return {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}


def run_graph(model: onnx.ModelProto, inputs: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """All graph outputs for whole-sequence inputs."""
    env = _initializers(model)
    env.update({k: np.asarray(v, np.float32) for k, v in inputs.items()})
    for node in model.graph.node:
        outs = eval_node(node, [env[i] if i else None for i in node.input])
        env.update(zip(node.output, outs))
    return {o.name: env[o.name] for o in model.graph.output}


def time_pad_frames(node: onnx.NodeProto, consts: dict[str, np.ndarray]) -> int:
    """Frames a Pad node prepends along time; it must pad nothing else."""
    pads = consts[node.input[1]]
    rank = len(pads) // 2
    assert rank == 4, "time pads are 4-D"
    others = [int(p) for i, p in enumerate(pads) if i != TIME_AXIS_4D]
    assert not any(others), f"{node.name}: pads other than past frames: {list(pads)}"
    return int(pads[TIME_AXIS_4D])


class StreamingGraph:
    """Runs a causal graph one time step per call with persistent state (time pads, GRU states)."""

    def __init__(self, model: onnx.ModelProto):
        self.model = model
        self.consts = _initializers(model)
        self.pad_history: dict[str, np.ndarray | None] = {}
        self.gru_state: dict[str, np.ndarray | None] = {}
        for node in model.graph.node:
            if node.op_type == "Pad":
                self.pad_history[node.name] = None
            elif node.op_type == "GRU":
                self.gru_state[node.name] = None

    def step(self, inputs: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        env = dict(self.consts)
        env.update({k: np.asarray(v, np.float32) for k, v in inputs.items()})
        for node in self.model.graph.node:
            ins = [env[i] if i else None for i in node.input]
            if node.op_type == "Pad":
                frames = time_pad_frames(node, self.consts)
                x = ins[0]
                assert x.shape[TIME_AXIS_4D] == 1
                hist = self.pad_history[node.name]
                if hist is None:
                    hist = np.zeros(x.shape[:2] + (frames,) + x.shape[3:], np.float32)
                y = np.concatenate([hist, x], axis=TIME_AXIS_4D)
                self.pad_history[node.name] = y[:, :, 1:]
                outs = [y]
            elif node.op_type == "GRU":
                y, h = gru(ins[0], ins[1], ins[2], ins[3] if len(ins) > 3 else None,
                           self.gru_state[node.name], _attrs(node))
                self.gru_state[node.name] = h
                outs = [y, h][:len(node.output)]
            else:
                outs = eval_node(node, ins)
            env.update(zip(node.output, outs))
        return {o.name: env[o.name] for o in self.model.graph.output}


def run_streaming(model: onnx.ModelProto, inputs: dict[str, np.ndarray],
                  time_axes: dict[str, int]) -> dict[str, np.ndarray]:
    """Steps a fresh StreamingGraph over every frame of whole-sequence inputs and joins the
    outputs along their time axes (`time_axes` maps each tensor name to its time axis)."""
    net = StreamingGraph(model)
    n_frames = {v.shape[time_axes[k]] for k, v in inputs.items()}
    assert len(n_frames) == 1
    frames: dict[str, list] = {}
    for t in range(n_frames.pop()):
        step_in = {k: np.take(v, [t], axis=time_axes[k]) for k, v in inputs.items()}
        for k, v in net.step(step_in).items():
            frames.setdefault(k, []).append(v)
    return {k: np.concatenate(v, axis=time_axes[k]) for k, v in frames.items()}
