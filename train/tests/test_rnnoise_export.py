from pathlib import Path

import numpy as np
import pytest
import torch

from train.rnnoise import reference
from train.rnnoise.export import export_bytes, import_bytes, main as export_main
from train.rnnoise.make_fixture import fixture_bytes, fixture_network, read_fixture
from train.rnnoise.model import NoiseNet, quantize, save_checkpoint
from train.rnnoise.table import TABLE_SIZE, DenseLayer, NoiseModel

ROOT = Path(__file__).resolve().parents[2]

# (name, header bytes, byte offset of the layer)
LAYOUT = [
    ("input", (42, 24, 0), 0),
    ("vad_gru", (24, 24, 2), 1035),
    ("noise_gru", (90, 48, 2), 1035 + 3531),
    ("denoise_gru", (114, 96, 2), 1035 + 3531 + 20019),
    ("gain_output", (96, 22, 1), 1035 + 3531 + 20019 + 60771),
    ("vad_output", (24, 1, 1), 1035 + 3531 + 20019 + 60771 + 2137),
]
OFFSET = {name: offset for name, _, offset in LAYOUT}

# Torch (exact tanh/sigmoid, its own summation order) against the quantised reference on the
# same 8-bit weights. Measured: at most 2e-6 over 60 frames on both nets (7e-6 over 400 frames).
TORCH_REFERENCE_TOLERANCE = 2e-5


def random_features(frames, seed):
    return (np.random.default_rng(seed).standard_normal((frames, 42)) * 2).astype(np.float32)


def test_export_import_round_trip_keeps_quantised_weights():
    net = NoiseNet(seed=3)
    with torch.no_grad():  # values off the 1/256 grid and beyond the byte range
        net.noise_gru.bias.uniform_(-0.7, 0.7, generator=torch.Generator().manual_seed(3))
    data = export_bytes(net)
    back = import_bytes(data)
    for (name, p), q in zip(net.named_parameters(), back.parameters()):
        assert torch.equal(q, quantize(p)), name
    assert [m.activation for m in back.layers()] == [m.activation for m in net.layers()]
    assert export_bytes(back) == data


def test_table_size_headers_and_weight_positions():
    net = NoiseNet(seed=None)  # all zero, then a few marked weights
    marks = [  # (parameter, index, byte, offset in the table)
        (net.input.weight, (5, 3), 9, OFFSET["input"] + 3 + 5 * 24 + 3),
        (net.input.bias, (23,), -128, OFFSET["input"] + 3 + 42 * 24 + 23),
        (net.noise_gru.input_weight, (5, 48 + 7), 3, OFFSET["noise_gru"] + 3 + 5 * 144 + 48 + 7),
        (net.noise_gru.recurrent_weight, (2, 96 + 4), -5, OFFSET["noise_gru"] + 3 + 90 * 144 + 2 * 144 + 96 + 4),
        (net.noise_gru.bias, (48 + 1,), 127, OFFSET["noise_gru"] + 3 + 90 * 144 + 48 * 144 + 48 + 1),
        (net.gain_output.weight, (10, 21), -1, OFFSET["gain_output"] + 3 + 10 * 22 + 21),
        (net.vad_output.bias, (0,), -50, TABLE_SIZE - 1),
    ]
    with torch.no_grad():
        for param, index, byte, _ in marks:
            param[index] = byte / 256
    data = export_bytes(net)
    assert len(data) == TABLE_SIZE
    for name, header, offset in LAYOUT:
        assert tuple(data[offset: offset + 3]) == header, name
    table = np.frombuffer(data, np.int8)
    expected = np.zeros(TABLE_SIZE, np.int8)
    for name, header, offset in LAYOUT:
        expected[offset: offset + 3] = header
    for _, _, byte, offset in marks:
        expected[offset] = byte
    np.testing.assert_array_equal(table, expected)


def test_built_in_table_is_the_trained_one_its_model_card_describes():
    import hashlib
    data = (ROOT / "assets/rnnoise_weights.bin").read_bytes()
    assert len(data) == TABLE_SIZE and data[:3] == bytes((42, 24, 0))
    NoiseModel.from_bytes(data)
    assert data != export_bytes(NoiseNet(seed=1))  # not the untrained initialisation
    card = (ROOT / "assets/rnnoise_weights.md").read_text()
    assert hashlib.sha256(data).hexdigest() in card


def test_checkpoint_export_writes_the_quantised_network(tmp_path):
    net = NoiseNet(seed=4)
    save_checkpoint(net, tmp_path / "net.pt", step=10)
    export_main(["--checkpoint", str(tmp_path / "net.pt"), "--out", str(tmp_path / "w.bin")])
    assert (tmp_path / "w.bin").read_bytes() == export_bytes(net)


def test_average_of_tables_is_the_rounded_mean_of_their_weights(tmp_path):
    a, b = export_bytes(NoiseNet(seed=4)), export_bytes(NoiseNet(seed=5))
    (tmp_path / "a.bin").write_bytes(a)
    (tmp_path / "b.bin").write_bytes(b)
    export_main(["--average", str(tmp_path / "a.bin"), str(tmp_path / "b.bin"), "--out", str(tmp_path / "m.bin")])
    mean = import_bytes((tmp_path / "m.bin").read_bytes())
    for m, pa, pb in zip(mean.parameters(), import_bytes(a).parameters(), import_bytes(b).parameters()):
        assert torch.equal(m, quantize((pa + pb) / 2))
    export_main(["--average", str(tmp_path / "a.bin"), str(tmp_path / "a.bin"), "--out", str(tmp_path / "a2.bin")])
    assert (tmp_path / "a2.bin").read_bytes() == a


def _gain_layer_21_neurons(good: bytes) -> bytes:
    model = NoiseModel.from_bytes(good)
    g = model.gain_output
    model.gain_output = DenseLayer(g.activation, g.weights[:, :21], g.bias[:21])
    return model.to_bytes()


@pytest.mark.parametrize("make_bad, reason", [
    (lambda good: b"", "truncated header"),
    (lambda good: good[:-1], "past the end"),
    (lambda good: good + b"\0", "after the last layer"),
    (lambda good: bytes((200,)) + good[1:], "negative"),
    (lambda good: good[:2] + bytes((3,)) + good[3:], "activation 3"),
    (lambda good: good[:OFFSET["noise_gru"] + 2] + bytes((3,)) + good[OFFSET["noise_gru"] + 3:], "activation 3"),
    (_gain_layer_21_neurons, "22 neurons"),
], ids=["empty", "one_short", "one_long", "count_200", "input_activation_3", "gru_activation_3", "gain_21"])
def test_importer_rejects_invalid_tables(make_bad, reason):
    good = export_bytes(NoiseNet(seed=2))
    with pytest.raises(ValueError, match=reason):
        import_bytes(make_bad(good))


def test_sequence_forward_equals_frame_by_frame_steps():
    net = fixture_network()
    x = torch.from_numpy(np.stack([random_features(25, 11), random_features(25, 12)]))
    with torch.no_grad():
        gains, vad, final = net(x)
        state = net.initial_state(2)
        for t in range(x.shape[1]):
            g, v, state = net.step(x[:, t], state)
            torch.testing.assert_close(g, gains[:, t], atol=1e-5, rtol=0)
            torch.testing.assert_close(v, vad[:, t], atol=1e-5, rtol=0)
    for a, b in zip(state, final):
        torch.testing.assert_close(a, b, atol=1e-5, rtol=0)


@pytest.mark.parametrize("make_net", [lambda: NoiseNet(seed=1), fixture_network], ids=["untrained", "fixture"])
def test_torch_network_matches_quantised_reference(make_net):
    net = make_net()
    net.quantize_()
    features = random_features(60, 21)
    with torch.no_grad():
        gains, vad, _ = net(torch.from_numpy(features)[None])
    expected = reference.run_sequence(NoiseModel.from_bytes(export_bytes(net)), features)
    got = torch.cat([gains, vad], dim=-1)[0].numpy()
    np.testing.assert_allclose(got, expected, atol=TORCH_REFERENCE_TOLERANCE, rtol=0)


def test_activation_approximations():
    f = reference.tansig_approx
    for x, want in [(0, 0), (8, 1), (-8, -1), (7.99, 1), (100, 1), (np.nan, 1)]:
        assert f(x) == want, x
    for x, want in [(0, 0.5), (16, 1), (-16, 0), (15.99, 1)]:
        assert reference.sigmoid_approx(x) == want, x
    assert reference.TANH_TABLE.shape == (201,)
    assert reference.TANH_TABLE[[1, 70, 170, 190, 191, 200]].tolist() == pytest.approx(
        [0.039979, 0.992631, 0.999997, 1.0, 1.0, 1.0], abs=1e-7)
    xs = np.linspace(-9, 9, 90001, dtype=np.float32)
    np.testing.assert_array_equal(f(-xs), -f(xs))
    np.testing.assert_allclose(f(xs), np.tanh(xs.astype(np.float64)), atol=5e-6, rtol=0)


def test_golden_fixture_is_current():
    data = (ROOT / "tests/rnnoise/data/network_golden.bin").read_bytes()
    assert data == fixture_bytes()  # regenerate with train.rnnoise.make_fixture after a change
    table, features, outputs = read_fixture(data)
    assert features.shape == (30, 42) and outputs.shape == (30, 23)
    assert len(table) == TABLE_SIZE
