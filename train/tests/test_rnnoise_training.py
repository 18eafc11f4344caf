import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
import soundfile
import torch

from train.rnnoise import train as trainer
from train.rnnoise.dataset import Split, band_log_energies, compact_silent, shard_paths
from train.rnnoise.export import export_bytes, import_bytes
from train.rnnoise.make_parity import read_parity, table_outputs
from train.rnnoise.model import NoiseNet, load_checkpoint, quantize
from train.rnnoise.targets import (FLAG_SILENT, FRAME_DTYPE, TargetExtractor, find_tool, read_targets,
                                   write_targets)

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def tool():
    try:
        return find_tool()
    except FileNotFoundError as e:
        pytest.skip(str(e))


def pair(seconds, seed):
    rng = np.random.default_rng(seed)
    n = int(seconds * 48000)
    t = np.arange(n) / 48000
    clean = 0.1 * np.sin(2 * np.pi * 200 * t) * (np.sin(2 * np.pi * 2 * t) > 0)
    noisy = clean + 0.01 * rng.standard_normal(n)
    return noisy.astype(np.float32), clean.astype(np.float32)


def test_file_and_batch_modes_give_the_same_mappable_records(tool, tmp_path):
    noisy, clean = pair(1.0, 1)
    soundfile.write(tmp_path / "noisy.wav", noisy, 48000, subtype="FLOAT")
    soundfile.write(tmp_path / "clean.wav", clean, 48000, subtype="FLOAT")
    subprocess.run([tool, "--band-hz", "8000", tmp_path / "noisy.wav", tmp_path / "clean.wav",
                    tmp_path / "t.bin"], check=True)
    from_file = read_targets(tmp_path / "t.bin")
    assert from_file.dtype == FRAME_DTYPE and len(from_file) == 100

    other_noisy, other_clean = pair(0.5, 2)
    with TargetExtractor(tool) as ex:  # one process, pairs of different lengths and bands
        first = ex.analyse(other_noisy, other_clean)
        batch = ex.analyse(noisy, clean, band_hz=8000)
    assert len(first) == 50
    assert batch.tobytes() == np.asarray(from_file).tobytes()
    gains = batch["gains"]
    assert np.all((gains == -1) | ((gains >= 0) & (gains <= 1)))
    assert np.all(gains[:, 17:] == -1)  # bands reaching above 8 kHz
    assert set(np.unique(batch["vad"])) <= {-1.0, 0.0, 1.0}


def test_tool_reports_bad_input(tool, tmp_path):
    r = subprocess.run([tool, tmp_path / "missing.wav", tmp_path / "missing.wav", tmp_path / "t.bin"],
                       capture_output=True, text=True)
    assert r.returncode != 0 and "hushwave-rnnoise-targets:" in r.stderr
    assert not (tmp_path / "t.bin").exists()


def test_silent_frames_move_behind_the_others_in_order():
    r = np.zeros(6, FRAME_DTYPE)
    r["vad"] = np.arange(6)
    r["flags"][[1, 4]] = FLAG_SILENT
    assert compact_silent(r)["vad"].tolist() == [0, 2, 3, 5, 1, 4]


def test_band_energies_recovered_from_the_features_follow_a_tone(tool):
    """A 1 kHz tone (centre of band 5) over faint noise, 20 dB louder in its second half, with a
    silent gap between: the energies the loss weighs by peak in the tone's band and rise by 2 (log10)."""
    rng = np.random.default_rng(4)
    t = np.arange(48000) / 48000
    tone = 0.01 * np.sin(2 * np.pi * 1000 * t)
    tone = tone + 1e-4 * rng.standard_normal(48000)
    noisy = np.concatenate([tone, np.zeros(9600), 10 * tone])
    with TargetExtractor(tool) as ex:
        r = compact_silent(ex.analyse(noisy, noisy))
    ly = band_log_energies(r[None])[0]
    live = (r["flags"] & FLAG_SILENT) == 0
    assert (~live).sum() > 10 and live.sum() > 180
    quiet, loud = ly[live][10:90], ly[live][-80:]
    assert (quiet.argmax(axis=1) == 5).all() and (loud.argmax(axis=1) == 5).all()
    assert loud[:, 5].mean() - quiet[:, 5].mean() == pytest.approx(2.0, abs=0.05)
    assert (ly[~live] == -20).all()


def test_loss_skips_undefined_targets_and_silent_frames():
    net = NoiseNet(seed=3)
    f = torch.randn(2, 30, 42)
    g = torch.rand(2, 30, 22)
    v = (torch.rand(2, 30, 1) > 0.5).float()
    m = torch.ones(2, 30, 1)
    g[0, 5:9, 3] = -1
    v[1, 10:12] = -1
    m[1, 25:] = 0
    base = trainer.losses(net, f, g, v, m)
    g2, v2 = g.clone(), v.clone()
    g2[1, 25:] = 0.0  # targets on masked frames change
    v2[1, 25:] = 1 - v2[1, 25:]
    assert [float(x) for x in trainer.losses(net, f, g2, v2, m)] == [float(x) for x in base]
    g3 = g.clone()
    g3[0, 5:9, 3] = 0.5  # an undefined target becomes defined
    assert float(trainer.losses(net, f, g3, v, m)[0]) != float(base[0])



def test_carried_lanes_run_as_one_stream_through_the_silent_frames_the_engine_skips():
    """Two steps with carried state give what the engine computes over the whole stream: the
    network stepped frame by frame over the valid frames only, its state kept across the joint.
    The first sequence's silent tail (at its end, as in the shards) is not carried; a lane whose
    second sequence is all silent keeps its state for the step after."""
    net = NoiseNet(seed=5)
    f = torch.randn(3, 2, 12, 42)  # lanes, steps, frames, features
    g, v = torch.rand(3, 2, 12, 22), torch.zeros(3, 2, 12, 1)
    m = torch.ones(3, 2, 12, 1)
    m[0, 0, 8:] = 0  # a silent tail
    m[1, 1, :] = 0   # an all-silent sequence
    lanes = trainer.Lanes(reset_chance=0.0, seed=1)
    for k in range(2):
        trainer.losses(net, f[:, k], g[:, k], v[:, k], m[:, k], lanes=lanes)
    with torch.no_grad():
        for lane in range(3):
            state = net.initial_state(1)
            for k in range(2):
                for t in range(12):
                    if m[lane, k, t, 0] > 0:
                        _, _, state = net.step(f[lane, k, t][None], state)
            for carried, stepped in zip(lanes.state, state):
                torch.testing.assert_close(carried[lane], stepped[0], rtol=1e-5, atol=1e-6)
    # Every lane starts afresh when told to.
    fresh = trainer.Lanes(reset_chance=1.0, seed=1)
    fresh.state = lanes.state
    assert all(float(s.abs().max()) == 0.0 for s in fresh.start(net, 3))


def test_under_weight_makes_suppressed_speech_cost_more_than_residual_noise():
    """The network's gains fixed at 0.25 (0.5 after the square root); targets 0.0625 and 0.5625 (0.25
    and 0.75) give equal errors of opposite sign, which pull equally until --under-weight favours
    the one where the gain is too low (speech suppressed)."""
    net = NoiseNet(seed=3)
    with torch.no_grad():
        net.gain_output.weight.zero_()
        net.gain_output.bias.fill_(float(np.log(0.25 / 0.75)))  # sigmoid -> 0.25
    f = torch.randn(1, 4, 42)
    v = torch.zeros(1, 4, 1)
    m = torch.ones(1, 4, 1)
    g = torch.cat([torch.full((1, 2, 22), 0.0625), torch.full((1, 2, 22), 0.5625)], dim=1)
    pulls = []
    for weight in (1.0, 3.0):
        net.zero_grad()
        loss = trainer.losses(net, f, g, v, m, under_weight=weight)[0]
        assert float(loss) == pytest.approx(0.0625, rel=1e-4)  # a weighted mean of equal errors
        loss.backward()
        pulls.append(float(net.gain_output.bias.grad.sum()))
    assert pulls[0] == pytest.approx(0.0, abs=1e-5)
    assert pulls[1] < -1e-3  # descending the gradient raises the gains



@pytest.mark.parametrize("option, vad, weighted", [
    ("speech_weight", (1, 1, 1), 0),  # the gain below a target of 0.95: nearly clean speech
    ("pause_weight", (1, 1, 0), 2),   # the gain above its target in a frame without speech
    ("pause_weight", (1, 1, -1), None),  # voice activity undefined: not a pause
    ("noise_weight", (1, 1, 1), 2),   # the gain above a target of 0.05, a band the noise fills
])
def test_speech_and_pause_weights_pick_out_their_frames(option, vad, weighted):
    """Gains fixed at 0.5, frames with targets 0.95, 0.7 and 0.05: the error of the frame the option
    is about counts `weight` times in the mean, the others once."""
    net = NoiseNet(seed=3)
    with torch.no_grad():
        net.gain_output.weight.zero_()
        net.gain_output.bias.zero_()  # sigmoid -> 0.5
    f, m = torch.randn(1, 3, 42), torch.ones(1, 3, 1)
    v = torch.tensor(vad, dtype=torch.float32)[None, :, None]
    g = torch.stack([torch.full((22,), t) for t in (0.95, 0.7, 0.05)])[None]
    d = (np.sqrt([0.95, 0.7, 0.05]) - np.sqrt(0.5)) ** 2
    for weight in (1.0, 4.0):
        w = np.ones(3)
        if weighted is not None:
            w[weighted] = weight
        assert float(trainer.losses(net, f, g, v, m, **{option: weight})[0]) == pytest.approx(
            (w * d).sum() / w.sum(), rel=1e-4)


def test_band_error_ratio_weighs_errors_by_band_energy():
    """One band 30 dB above the rest: a gain error there costs far more than the same error in a
    quiet band; errors on undefined targets cost nothing."""
    ly = torch.zeros(1, 10, 22)
    ly[..., 4] = 3.0
    t = torch.full((1, 10, 22), 0.8)
    w = torch.ones(1, 10, 22)

    def ratio(band, target=t):
        g = target.clamp_min(0).clone()
        g[..., band] -= 0.3
        return float(trainer.band_error_ratio(g, target, ly, (target >= 0).float() * w))

    assert ratio(4) - ratio(12) > 2.0  # log10: more than 20 dB apart
    undefined = t.clone()
    undefined[..., 12] = -1
    assert ratio(12, undefined) < -8


def fake_shards(data_dir, split, shards, mixtures, frames, seed):
    rng = np.random.default_rng(seed)
    for k in range(shards):
        r = np.zeros(mixtures * frames, FRAME_DTYPE)
        r["features"] = rng.standard_normal(r["features"].shape)
        r["gains"] = rng.uniform(0, 1, r["gains"].shape)
        r["gains"][rng.random(r["gains"].shape) < 0.1] = -1
        r["vad"] = rng.random(len(r)) < 0.5
        bin_path, json_path = shard_paths(data_dir, split, k)
        write_targets(bin_path, r)
        json_path.write_text(json.dumps({"seconds": frames / 100, "frames_per_mixture": frames,
                                         "mixtures": [{}] * mixtures}))


def run_args(data, run, *extra):
    return ["--data", str(data), "--run", str(run), "--epochs", "2", "--qat-steps", "2", "--batch", "2",
            "--log-every", "1", "--seed", "5", *extra]


def test_training_resumes_to_the_same_network_and_exports_the_quantised_result(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    fake_shards(data, "train", 2, 3, 40, 1)
    fake_shards(data, "valid", 1, 2, 40, 2)
    assert len(Split(data, "train")) == 6 and Split(data, "train").take([4])[0].shape == (40,)

    trainer.main(run_args(data, tmp_path / "whole"))
    trainer.main(run_args(data, tmp_path / "parts", "--stop-after-steps", "4"))  # inside epoch 2
    assert json.loads((tmp_path / "parts/history.json").read_text())[-1]["pass"] == "epoch 1"
    trainer.main(run_args(data, tmp_path / "parts"))

    whole = load_checkpoint(tmp_path / "whole/checkpoint.pt")
    parts = load_checkpoint(tmp_path / "parts/checkpoint.pt")
    for (name, a), b in zip(whole.named_parameters(), parts.parameters()):
        assert torch.equal(a, b), name
        assert torch.equal(a, quantize(a)), name  # the final pass leaves table values
    table = (tmp_path / "whole/weights.bin").read_bytes()
    assert table == export_bytes(whole) == (tmp_path / "parts/weights.bin").read_bytes()
    history = json.loads((tmp_path / "whole/history.json").read_text())
    assert [h["pass"] for h in history] == ["epoch 1", "epoch 2", "quantisation-aware pass"]
    assert all(np.isfinite(h["valid"]["gain"]) for h in history)

    # a further leg with the energy-weighted term continues the counters and history
    trainer.main(run_args(data, tmp_path / "leg2", "--continue-from", str(tmp_path / "whole/checkpoint.pt"),
                          "--epochs", "3", "--energy-weight", "0.1"))
    history = json.loads((tmp_path / "leg2/history.json").read_text())
    assert [h["pass"] for h in history][3:] == ["epoch 3", "quantisation-aware pass"]
    assert np.isfinite(history[-1]["train"]["gain"]) and history[-1]["frames_seen"] > history[2]["frames_seen"]


def test_parity_fixture_is_the_shipped_table():
    """The C++ network test checks the engine against these outputs; they must come from the
    table that is actually shipped (regenerate with train.rnnoise.make_parity)."""
    import hashlib
    table = (ROOT / "assets/rnnoise_weights.bin").read_bytes()
    digest, features, outputs = read_parity((ROOT / "tests/rnnoise/data/builtin_parity.bin").read_bytes())
    assert digest == hashlib.sha256(table).digest()
    # float32 sums in another order (the thread count, the processor's vector width) move outputs in
    # [0, 1] by about 1e-6; another table moves them by orders more.
    np.testing.assert_allclose(table_outputs(table, features), outputs, atol=1e-5, rtol=0)


def test_stream_mixtures_hold_their_events_in_the_noisy_input_only(tmp_path):
    from train.data.mixer import Mixer
    from train.data.synthetic_corpus import make_synthetic_corpus
    from train.rnnoise.dataset import stream_example

    mixer = Mixer(make_synthetic_corpus(tmp_path / "corpus", seed=0), "train", seed=5)
    kinds = set()
    for index in range(12):
        noisy, clean, noise, info = stream_example(mixer, index, 8.0)
        assert noisy.shape == clean.shape == noise.shape == (8 * 48000,) and np.abs(noisy).max() <= 1.0
        again = stream_example(mixer, index, 8.0)
        assert np.array_equal(noisy, again[0]) and info == again[3]  # mixture i whatever was drawn before
        added = np.zeros(noisy.size, bool)  # where DC or a click went into the input
        for e in info["events"]:
            added[e["at"]:e["at"] + e.get("dc_step", e.get("click", 0))] = True
        for e in info["events"]:
            kind = next(k for k in ("digital_silence", "faint_noise", "noise_db", "dc_step", "click") if k in e)
            kinds.add(kind)
            span = slice(e["at"], e["at"] + e.get(kind, 0))
            if kind == "digital_silence":
                assert not clean[span].any() and not noise[span].any() and not noisy[span][~added[span]].any()
            if kind == "dc_step":  # in the input only; speech and noise average out over 0.1 s or more
                assert abs(np.mean((noisy - noise)[span]) - e["dc"]) < 0.05 * abs(e["dc"]) + 0.02
                assert abs(np.mean(clean[span])) < 0.01
    assert kinds == {"digital_silence", "faint_noise", "noise_db", "dc_step", "click"}
