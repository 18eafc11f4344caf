"""DeepFilterNet networks: ONNX interface, streaming behaviour, bundle layout and golden files."""

from __future__ import annotations

import configparser
import gzip
import hashlib
from pathlib import Path

import numpy as np
import onnx
import pytest
import torch
from onnx import numpy_helper

from train.deepfilter import bundle, export, make_goldens, onnx_ref
from train.deepfilter.checkpoint import load_checkpoint, save_checkpoint
from train.deepfilter.golden import golden_bytes, read_golden
from train.deepfilter.modules import ModelParams, build_networks

REPO = Path(__file__).resolve().parents[2]
ASSET = REPO / "assets" / "deepfilter_bundle.tar.gz"
DATA = REPO / "tests" / "nn" / "data"
S = "S"

# The engine's tensor interface, written out rather than derived from the code under test.
INTERFACE = {
    "enc": (
        [("feat_erb", [1, 1, S, 32]), ("feat_spec", [1, 2, S, 96])],
        [("e0", [1, 64, S, 32]), ("e1", [1, 64, S, 16]), ("e2", [1, 64, S, 8]), ("e3", [1, 64, S, 8]),
         ("emb", [1, S, 512]), ("c0", [1, 64, S, 96]), ("lsnr", [1, S, 1])],
    ),
    "erb_dec": (
        [("emb", [1, S, 512]), ("e3", [1, 64, S, 8]), ("e2", [1, 64, S, 8]), ("e1", [1, 64, S, 16]),
         ("e0", [1, 64, S, 32])],
        [("m", [1, 1, S, 32])],
    ),
    "df_dec": (
        [("emb", [1, S, 512]), ("c0", [1, 64, S, 96])],
        [("coefs", [1, S, 96, 10]), ("df_alpha", [1, S, 1])],
    ),
}

GRU_256 = [[1, 768, 256], [1, 768, 256], [1, 1536]]
SEPARABLE = [[64, 1, 1, 3], [64, 64, 1, 1], [64]]
PATHWAY = [[64, 1, 1, 1], [64]]
# Float initializers per network, from the architecture tables ([1]-shaped scalars included).
WEIGHT_SHAPES = {
    "enc": [[64, 1, 3, 3], [64], *SEPARABLE * 3, [64, 1, 3, 3], [64, 64, 1, 1], [64], *SEPARABLE,
            [32, 96, 16], [16, 32, 16], *GRU_256, [16, 16, 32],
            [512, 1], [1], [1], [1]],  # lsnr: W, b, scale 50, offset -15
    "erb_dec": [[16, 32, 16], *GRU_256 * 2, [16, 16, 32], *PATHWAY * 4, *SEPARABLE * 3,
                [1, 64, 1, 3], [1]],
    "df_dec": [[8, 64, 32], *GRU_256 * 2, [16, 32, 16], [16, 16, 60], [10, 32, 5, 1],
               [10, 10, 1, 1], [10],
               [256, 1], [1]],  # df_alpha: W, b
}


def dims(value: onnx.ValueInfoProto) -> list:
    return [d.dim_param or d.dim_value for d in value.type.tensor_type.shape.dim]


@pytest.fixture(scope="module")
def nets():
    torch.set_num_threads(min(2, torch.get_num_threads()))
    return build_networks(ModelParams(), seed=1)


@pytest.fixture(scope="module")
def models(nets) -> dict[str, bytes]:
    return export.export_all(nets, ModelParams())


@pytest.mark.parametrize("key", INTERFACE)
def test_exported_graph_has_engine_interface(models, key):
    model = onnx.load_from_string(models[key])
    onnx.checker.check_model(model, full_check=True)
    assert [(o.domain, o.version) for o in model.opset_import] == [("", 12)]
    inputs, outputs = INTERFACE[key]
    assert [(v.name, dims(v)) for v in model.graph.input] == inputs
    assert [(v.name, dims(v)) for v in model.graph.output] == outputs
    for v in list(model.graph.input) + list(model.graph.output):
        assert v.type.tensor_type.elem_type == onnx.TensorProto.FLOAT
    floats = [list(i.dims) for i in model.graph.initializer if i.data_type == onnx.TensorProto.FLOAT]
    assert sorted(floats) == sorted(WEIGHT_SHAPES[key])
    assert not {n.op_type for n in model.graph.node} & {"Constant", "Identity", "Shape", "Gather"}


def _seq_inputs(net, frames, batch=1, seed=0):
    shapes = export.io_shapes(net.p, ch=batch)
    gen = torch.Generator().manual_seed(seed)
    return [torch.randn([frames if d == S else d for d in shapes[n]], generator=gen) for n in net.input_names]


def _time_axes(p=ModelParams()):
    return {n: export.time_axis(s) for n, s in export.io_shapes(p).items()}


@pytest.mark.parametrize("key", INTERFACE)
@pytest.mark.parametrize("batch", [1, 2])
def test_onnx_graph_matches_pytorch_whole_and_streamed(nets, models, key, batch):
    """The numpy reference runs the exported graph over the whole sequence and one frame at a time;
    a second audio channel (batch 2) must work although the declared batch is 1."""
    net, model = nets[key], onnx.load_from_string(models[key])
    xs = _seq_inputs(net, frames=9, batch=batch)
    with torch.no_grad():
        expected = net(*xs)
    expected = expected if isinstance(expected, tuple) else (expected,)
    feeds = {n: x.numpy() for n, x in zip(net.input_names, xs)}
    whole = onnx_ref.run_graph(model, feeds)
    streamed = onnx_ref.run_streaming(model, feeds, _time_axes())
    for name, want in zip(net.output_names, expected):
        np.testing.assert_allclose(whole[name], want.numpy(), atol=2e-5, rtol=1e-5, err_msg=name)
        np.testing.assert_allclose(streamed[name], want.numpy(), atol=2e-5, rtol=1e-5, err_msg=name)


@pytest.mark.parametrize("key", INTERFACE)
def test_outputs_are_causal(nets, key):
    """Output frame t depends only on input frames <= t; the first frame equals a one-frame run
    (zero history and zero recurrent state)."""
    net, t, frames, axes = nets[key], 6, 12, _time_axes()
    xs = _seq_inputs(net, frames, seed=1)
    changed = [x.clone() for x in xs]
    for name, x, y in zip(net.input_names, changed, _seq_inputs(net, frames, seed=2)):
        ax = axes[name]
        x.narrow(ax, t + 1, frames - t - 1).copy_(y.narrow(ax, t + 1, frames - t - 1))
    with torch.no_grad():
        before, after = net(*xs), net(*changed)
        single = net(*(x.narrow(axes[n], 0, 1) for n, x in zip(net.input_names, xs)))
    wrap = lambda o: o if isinstance(o, tuple) else (o,)  # noqa: E731
    for name, a, b, one in zip(net.output_names, wrap(before), wrap(after), wrap(single)):
        ax = axes[name]
        torch.testing.assert_close(a.narrow(ax, 0, t + 1), b.narrow(ax, 0, t + 1), atol=1e-6, rtol=0,
                                   msg=name)
        assert not torch.allclose(a.narrow(ax, t + 1, 1), b.narrow(ax, t + 1, 1)), name
        torch.testing.assert_close(a.narrow(ax, 0, 1), one, atol=1e-6, rtol=1e-6, msg=name)


def test_untrained_outputs_are_in_working_ranges(nets):
    xs = _seq_inputs(nets["enc"], frames=20)
    with torch.no_grad():
        e0, e1, e2, e3, emb, c0, lsnr = nets["enc"](xs[0] * 0.5, xs[1])
        m = nets["erb_dec"](emb, e3, e2, e1, e0)
        coefs, alpha = nets["df_dec"](emb, c0)
    assert lsnr.min() > -15 and lsnr.max() < 35 and lsnr.std() > 0.01
    assert 0.05 < m.min() and m.max() < 0.95 and m.std() > 1e-3
    assert coefs.abs().max() < 5 and coefs.std() > 1e-2
    assert 0 < alpha.min() and alpha.max() < 1


def _check_bundle_layout(data: bytes) -> configparser.ConfigParser:
    # gzip header: FNAME flag and the archive's name
    assert data[:3] == b"\x1f\x8b\x08" and data[3] & 0x08
    assert data[10:10 + len(bundle.GZIP_NAME) + 1] == bundle.GZIP_NAME.encode() + b"\0"
    raw = gzip.decompress(data)
    blocks, pos = [], 0
    while raw[pos:pos + 512] != bytes(512):
        header = raw[pos:pos + 512]
        size = int(header[124:136].rstrip(b"\0 "), 8)
        blocks.append((header[156:157], header[:100].rstrip(b"\0").decode(), header[257:263],
                       raw[pos + 512:pos + 512 + size]))
        pos += 512 + (size + 511) // 512 * 512
    assert not any(raw[pos:])
    names = [f"tmp/export/{m}" for m in bundle.MEMBER_ORDER]
    assert [(t, n) for t, n, _, _ in blocks[1::2]] == [(b"0", n) for n in names]
    for typ, _, magic, body in blocks[0::2]:
        assert typ == b"x" and magic == b"ustar\0"
        assert [line.split(b" ", 1)[1].split(b"=")[0] for line in body.splitlines()] == [b"mtime"]
        assert b"." in body
    cfg = configparser.ConfigParser(interpolation=None)
    cfg.read_string(blocks[-1][3].decode())
    return cfg


def _check_config(cfg: configparser.ConfigParser, p: ModelParams) -> None:
    assert cfg.sections() == list(bundle.SECTION_ORDER)
    want_uint = {"df": {"sr": 48000, "hop_size": 480, "fft_size": 960, "min_nb_erb_freqs": 2,
                        "nb_erb": p.nb_erb, "nb_df": p.nb_df, "df_order": p.df_order, "df_lookahead": 2},
                 "deepfilternet": {"conv_lookahead": 2, "conv_ch": p.conv_ch}}
    for section, keys in want_uint.items():
        for key, value in keys.items():
            assert cfg[section][key].isdigit() and int(cfg[section][key]) == value, key
    assert float(cfg["df"]["norm_tau"]) == 1.0 and "norm_alpha" not in cfg["df"]
    assert cfg["train"]["model"] == "deepfilternet3"
    assert bundle.params_from_config(cfg) == p


def test_export_command_writes_bundle(tmp_path, models):
    out = tmp_path / "bundle.tar.gz"
    assert export.main(["--random-init", "--seed", "1", "--out", str(out)]) == 0
    data = out.read_bytes()
    cfg = _check_bundle_layout(data)
    _check_config(cfg, ModelParams())
    assert cfg["train"]["seed"] == "1" and cfg["train"]["weights"] == "random-init"
    members, _ = bundle.read_bundle(out)
    assert {k: members[f"{k}.onnx"] for k in models} == models  # reproducible export


def test_checkpoint_exports_the_same_networks(tmp_path, nets, models):
    path = tmp_path / "ckpt.pt"
    save_checkpoint(path, nets, ModelParams(), {"optim": {"lr": "0.0005"}})
    loaded, p, training = load_checkpoint(path)
    assert export.export_all(loaded, p) == models
    out = tmp_path / "b.tar.gz"
    assert export.main(["--checkpoint", str(path), "--out", str(out)]) == 0
    _, cfg = bundle.read_bundle(out)
    assert cfg["optim"]["lr"] == "0.0005" and cfg["train"]["weights"] == "checkpoint ckpt.pt"


def test_averaged_checkpoint_is_the_mean_and_says_so(tmp_path):
    from dataclasses import replace

    from train.deepfilter import average

    small = replace(ModelParams(), conv_ch=8, emb_hidden_dim=16)
    paths = []
    for seed, steps in ((1, 200), (2, 100)):
        paths.append(tmp_path / f"w{steps}.pt")
        save_checkpoint(paths[-1], build_networks(small, seed=seed), small,
                        {"optim": {"steps": str(steps), "lr": f"{steps}e-6"}})
    out = tmp_path / "avg.pt"
    assert average.main(["--out", str(out), *map(str, paths)]) == 0
    loaded, p, training = load_checkpoint(out)
    a, b = (load_checkpoint(x)[0] for x in paths)
    assert p == small
    for key in loaded:
        for name, t in loaded[key].state_dict().items():
            torch.testing.assert_close(t, (a[key].state_dict()[name] + b[key].state_dict()[name]) / 2)
    # the newest input's keys, whatever the order given, and the steps that went in
    assert training["optim"] == {"steps": "200", "lr": "200e-6"}
    assert training["train"]["averaged_steps"] == "100,200"
    bundle_path = tmp_path / "b.tar.gz"
    assert export.main(["--checkpoint", str(out), "--out", str(bundle_path)]) == 0
    assert bundle.read_bundle(bundle_path)[1]["train"]["averaged_steps"] == "100,200"
    # a chain's origin in place of the scratch path its last leg recorded
    assert average.main(["--out", str(out), "--weights-from", "step 11891 of the long leg", str(paths[0])]) == 0
    assert load_checkpoint(out)[2]["train"] == {"averaged_steps": "200", "weights_from": "step 11891 of the long leg"}

    other = replace(small, emb_hidden_dim=32)
    save_checkpoint(tmp_path / "other.pt", build_networks(other, seed=1), other)
    with pytest.raises(ValueError, match="sizes"):
        average.main(["--out", str(out), str(paths[0]), str(tmp_path / "other.pt")])


def test_shipped_bundle_layout_and_config():
    data = ASSET.read_bytes()
    cfg = _check_bundle_layout(data)
    _check_config(cfg, ModelParams())
    members, _ = bundle.read_bundle(ASSET)
    for key, (inputs, outputs) in INTERFACE.items():
        model = onnx.load_from_string(members[f"{key}.onnx"])
        assert [v.name for v in model.graph.input] == [n for n, _ in inputs]
        assert [v.name for v in model.graph.output] == [n for n, _ in outputs]


def test_golden_format_round_trip(tmp_path):
    tensors = {"a": np.arange(6, dtype=np.float32).reshape(2, 3), "ümlaut": np.zeros((1, 2, 0, 4), np.float32)}
    data = golden_bytes(tensors)
    le = lambda *v: np.array(v, "<u4").tobytes()  # noqa: E731
    first = b"HWGT" + le(1, 2) + le(1) + b"a" + le(2, 2, 3) + np.arange(6, dtype="<f4").tobytes()
    assert data.startswith(first)
    (tmp_path / "g.bin").write_bytes(data)
    back = read_golden(tmp_path / "g.bin")
    assert list(back) == list(tensors)
    for k in tensors:
        np.testing.assert_array_equal(back[k], tensors[k])


@pytest.mark.parametrize("name", make_goldens.TEST_NETS)
def test_test_net_golden_replays_frame_by_frame(name):
    model = onnx.load(DATA / f"{name}.onnx")
    tensors = read_golden(DATA / f"{name}_golden.bin")
    shapes = make_goldens.TEST_NETS[name].shapes
    feeds = {i.name: tensors[i.name] for i in model.graph.input}
    assert all(v.shape[shapes[k].index(S)] >= 40 for k, v in feeds.items())
    got = onnx_ref.run_streaming(model, feeds, {n: s.index(S) for n, s in shapes.items()})
    assert set(got) | set(feeds) == set(tensors)
    for k, v in got.items():
        np.testing.assert_allclose(v, tensors[k], atol=make_goldens.STREAMING_TOLERANCE, err_msg=k)


def test_full_network_golden_belongs_to_shipped_bundle():
    """A new bundle needs fresh goldens: `python3 -m train.deepfilter.make_goldens ...`."""
    members, _ = bundle.read_bundle(ASSET)
    manifest = (DATA / make_goldens.FULL_MANIFEST).read_text().split()
    recorded = dict(zip(manifest[1::2], manifest[0::2]))
    assert recorded == {f"{k}.onnx": hashlib.sha256(members[f"{k}.onnx"]).hexdigest() for k in INTERFACE}
    tensors = read_golden(DATA / make_goldens.FULL_GOLDEN)
    assert tensors["feat_erb"].shape[2] >= 40
    model = onnx.load_from_string(members["df_dec.onnx"])  # the smallest per-frame cost of the three
    feeds = {i.name: tensors[i.name] for i in model.graph.input}
    got = onnx_ref.run_streaming(model, feeds, _time_axes())
    for k, v in got.items():
        np.testing.assert_allclose(v, tensors[k], atol=make_goldens.STREAMING_TOLERANCE, err_msg=k)


def _op_signatures(model: onnx.ModelProto) -> set[tuple]:
    """Operator variants an executor must support: type plus the attributes that change the code
    path (grouping, stride, output padding, time padding)."""
    consts = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    sigs = set()
    for node in model.graph.node:
        a = {x.name: onnx.helper.get_attribute_value(x) for x in node.attribute}
        if node.op_type in ("Conv", "ConvTranspose"):
            w = consts[node.input[1]]
            group = a.get("group", 1)
            if group == 1:
                kind = "plain"
            else:
                kind = "depthwise" if group == w.shape[0] and w.shape[1] == 1 else "grouped"
            sigs.add((node.op_type, kind, tuple(a.get("strides", [1, 1])), len(node.input) > 2,
                      w.shape[2] > 1))
        elif node.op_type == "Pad":
            sigs.add(("Pad", int(consts[node.input[1]][2]) > 0))
        else:
            sigs.add((node.op_type,))
    return sigs


def test_test_nets_cover_every_operator_variant_of_the_networks():
    members, _ = bundle.read_bundle(ASSET)
    needed = set().union(*(_op_signatures(onnx.load_from_string(members[f"{k}.onnx"])) for k in INTERFACE))
    covered = set().union(*(_op_signatures(onnx.load(DATA / f"{n}.onnx")) for n in make_goldens.TEST_NETS))
    assert needed <= covered, sorted(needed - covered)


def test_operator_goldens_are_what_make_op_goldens_writes():
    """tests/nn/data/ops_*: the stored networks and goldens come from the generator as it is now."""
    from train.deepfilter import make_op_goldens
    from train.deepfilter.golden import read_golden

    for group in make_op_goldens.GROUPS:
        model, tensors = make_op_goldens.build(group)
        stored = make_op_goldens.DATA_DIR / f"ops_{group}"
        assert (stored.with_suffix(".onnx")).read_bytes() == model, group
        golden = read_golden(f"{stored}_golden.bin")
        assert golden.keys() == tensors.keys(), group
        for name, value in tensors.items():
            np.testing.assert_allclose(golden[name], value, rtol=1e-6, atol=1e-6, err_msg=f"{group} {name}")
