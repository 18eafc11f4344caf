#!/usr/bin/env python3
"""Runs the three networks of a model bundle with ONNX Runtime (CPU, one thread) as whole
sequences and prints the cost per frame, and the multiply-adds one frame of the three takes.

    ort_bench.py BUNDLE [FRAMES] [REPEATS]

The multiply-add count comes from the models themselves (shapes inferred with S = 1) when the
onnx package is present; it covers Conv, ConvTranspose, MatMul, Gemm, Einsum and GRU nodes, which
hold all but a vanishing share of the arithmetic.
"""
import sys
import tarfile
import time

import numpy as np
import onnxruntime as ort


def members(path):
    with tarfile.open(path, "r:gz") as tar:
        return {m.name.rsplit("/", 1)[-1]: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}


def random_tensor(shape, seed):
    return np.random.default_rng(seed).uniform(-1.0, 1.0, size=shape).astype(np.float32)


def macs_per_frame(model_bytes):
    """Multiply-adds of one time step (S = 1), or None without the onnx package."""
    try:
        import onnx
        from onnx import shape_inference
    except ImportError:
        return None
    model = onnx.load_from_string(model_bytes)
    for value in list(model.graph.input) + list(model.graph.output):
        for dim in value.type.tensor_type.shape.dim:
            if dim.dim_param == "S":
                dim.ClearField("dim_param")
                dim.dim_value = 1
    model = shape_inference.infer_shapes(model)
    shapes = {}
    for value in list(model.graph.value_info) + list(model.graph.input) + list(model.graph.output):
        dims = [d.dim_value for d in value.type.tensor_type.shape.dim]
        if dims and all(d > 0 for d in dims):
            shapes[value.name] = dims
    for init in model.graph.initializer:
        shapes[init.name] = list(init.dims)

    def numel(name):
        return int(np.prod(shapes[name])) if name in shapes else None

    total = 0
    for node in model.graph.node:
        attrs = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
        try:
            if node.op_type == "Conv":
                w = shapes[node.input[1]]
                total += numel(node.output[0]) * w[1] * int(np.prod(w[2:]))
            elif node.op_type == "ConvTranspose":
                w = shapes[node.input[1]]
                total += numel(node.input[0]) * w[1] * int(np.prod(w[2:]))
            elif node.op_type in ("MatMul", "Gemm"):
                a = shapes[node.input[0]]
                k = a[0] if node.op_type == "Gemm" and attrs.get("transA", 0) else a[-1]
                total += numel(node.output[0]) * k
            elif node.op_type == "Einsum":
                # Contracted letters: in the inputs, not in the output.
                lhs, out = attrs["equation"].decode().replace(" ", "").split("->")
                letters = {}
                for term, name in zip(lhs.split(","), node.input):
                    for letter, size in zip(term, shapes[name]):
                        letters[letter] = size
                k = int(np.prod([letters[c] for c in letters if c not in out]))
                total += numel(node.output[0]) * k
            elif node.op_type == "GRU":
                w = shapes[node.input[1]]  # [directions, 3H, I]
                r = shapes[node.input[2]]  # [directions, 3H, H]
                total += w[0] * w[1] * (w[2] + r[2])
        except KeyError:
            pass  # a shape the inference left open: the node is not counted
    return total


def main():
    bundle = sys.argv[1]
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    files = members(bundle)
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    providers = ["CPUExecutionProvider"]
    enc = ort.InferenceSession(files["enc.onnx"], options, providers=providers)
    erb = ort.InferenceSession(files["erb_dec.onnx"], options, providers=providers)
    df = ort.InferenceSession(files["df_dec.onnx"], options, providers=providers)

    feeds = {"feat_erb": random_tensor((1, 1, frames, 32), 1), "feat_spec": random_tensor((1, 2, frames, 96), 2)}
    enc_names = [o.name for o in enc.get_outputs()]
    best = {"enc": float("inf"), "erb": float("inf"), "df": float("inf"), "all": float("inf"), "cpu": float("inf")}
    for r in range(repeats + 1):
        c0 = time.process_time()
        t0 = time.perf_counter()
        e = dict(zip(enc_names, enc.run(None, feeds)))
        t1 = time.perf_counter()
        erb.run(None, {k: e[k] for k in ("emb", "e3", "e2", "e1", "e0")})
        t2 = time.perf_counter()
        df.run(["coefs"], {"emb": e["emb"], "c0": e["c0"]})
        t3 = time.perf_counter()
        cpu = time.process_time() - c0
        if r == 0:
            continue  # warm-up
        us = lambda a, b: (b - a) * 1e6 / frames
        best["enc"] = min(best["enc"], us(t0, t1))
        best["erb"] = min(best["erb"], us(t1, t2))
        best["df"] = min(best["df"], us(t2, t3))
        best["all"] = min(best["all"], us(t0, t3))
        best["cpu"] = min(best["cpu"], cpu * 1e6 / frames)
    print(f"onnxruntime {ort.__version__}, 1 thread, {frames}-frame sequences, best of {repeats}, per frame:")
    print(f"  encoder {best['enc']:.1f} us, ERB decoder {best['erb']:.1f} us, DF decoder {best['df']:.1f} us, "
          f"all three {best['all']:.1f} us (cpu {best['cpu']:.1f} us)")
    counts = [macs_per_frame(files[n]) for n in ("enc.onnx", "erb_dec.onnx", "df_dec.onnx")]
    if all(c is not None for c in counts):
        macs = sum(counts)
        print(f"  multiply-adds per frame: encoder {counts[0]}, ERB decoder {counts[1]}, DF decoder {counts[2]}, "
              f"all {macs}; ONNX Runtime at {2 * macs / (best['cpu'] * 1e3):.1f} GFLOP/s (cpu)")
        print(f"MACS_PER_FRAME={macs}")
    print(f"ORT_PER_FRAME_US={best['all']:.1f} ORT_CPU_PER_FRAME_US={best['cpu']:.1f}")


if __name__ == "__main__":
    main()
