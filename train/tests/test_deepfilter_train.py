"""DeepFilterNet training graph: front end against a frame-by-frame reference of the engine's
formulas, the enhancement's delays against the engine's two spectrum queues, causality, loss
masking of undefined target bands, and resuming a run."""

from __future__ import annotations

import threading
from collections import deque
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest
import torch

from train.deepfilter import frontend, losses, shards
from train.deepfilter.frontend import FrontEnd, Stft, delay_frames
from train.deepfilter.modules import ModelParams
from train.deepfilter.train import Trainer, lr_at, save_weights

HOP, N_FFT, F = 480, 960, 481


@pytest.fixture(autouse=True, scope="module")
def _threads():
    torch.set_num_threads(1)


def signal(frames: int, seed: int = 0) -> np.ndarray:
    """Speech-like test input: a gliding tone, noise and a silent stretch."""
    rng = np.random.default_rng(seed)
    n = frames * HOP
    t = np.arange(n) / 48000
    x = 0.1 * np.sin(2 * np.pi * (200 + 300 * t) * t) + 0.01 * rng.standard_normal(n)
    x[n // 3: n // 2] = 0
    return x.astype(np.float32)


class EngineFrontEnd:
    """The engine's per-channel state, one hop at a time, written from the formulas in float32."""

    def __init__(self, widths, nb_df=96, alpha=np.float32(0.99)):
        i = np.arange(N_FFT, dtype=np.float64)
        self.w = np.sin(np.pi / 2 * np.sin(np.pi * (i + 0.5) / N_FFT) ** 2).astype(np.float32)
        self.wnorm = np.float32(1) / (np.float32(N_FFT * N_FFT) / np.float32(2 * HOP))
        self.mem = np.zeros(HOP, np.float32)
        self.widths = widths
        n = len(widths)
        self.band_mean = np.array([np.float32(-60) - np.float32(k) * np.float32(np.float32(30) / np.float32(n - 1))
                                   for k in range(n)], np.float32)
        self.bin_scale = np.array([np.float32(0.001) - np.float32(k) * np.float32(np.float32(0.0009) / np.float32(nb_df - 1))
                                   for k in range(nb_df)], np.float32)
        self.nb_df, self.alpha = nb_df, alpha

    def analyse(self, hop):
        frame = np.concatenate([self.mem * self.w[:HOP], hop * self.w[HOP:]])
        self.mem = hop.copy()
        return (np.fft.rfft(frame.astype(np.float64)) * self.wnorm).astype(np.complex64)

    def erb_feature(self, spec):
        a, out, start = self.alpha, np.zeros(len(self.widths), np.float32), 0
        for b, wb in enumerate(self.widths):
            k = np.float32(1) / np.float32(wb)
            p = np.float32(0)
            for c in spec[start:start + wb]:
                p = np.float32(p + (c.real * c.real + c.imag * c.imag) * k)
            start += wb
            p = np.float32(10) * np.log10(p + np.float32(1e-10))
            self.band_mean[b] = self.band_mean[b] * a + p * (np.float32(1) - a)
            out[b] = (p - self.band_mean[b]) / np.float32(40)
        return out

    def complex_feature(self, spec):
        x = spec[:self.nb_df]
        m = np.hypot(x.real, x.imag).astype(np.float32)
        self.bin_scale = (self.bin_scale * self.alpha + m * (np.float32(1) - self.alpha)).astype(np.float32)
        return (x / np.sqrt(self.bin_scale)).astype(np.complex64)


def test_band_layout_window_and_constants():
    fe = FrontEnd()
    widths = frontend.erb_band_widths(48000, 960, 32, 2)
    assert widths == [2] * 13 + [5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67]
    assert frontend.erb_band_widths(48000, 960, 32, 2) and sum(widths) == 481
    w = frontend.window(960)
    assert torch.allclose(w[:480] ** 2 + w[480:] ** 2, torch.ones(480), atol=1e-6)
    assert w[0] == pytest.approx(4.2055e-6, rel=1e-3) and w[479] == 1.0
    assert frontend.wnorm(fe) == pytest.approx(1 / 960)
    assert frontend.norm_alpha_from_tau(48000, 480, 1.0) == pytest.approx(0.99)
    assert frontend.norm_alpha_from_tau(48000, 240, 1.0) == pytest.approx(0.995)
    assert fe.delay_samples == 1440


def test_features_equal_engine_formulas_frame_by_frame():
    stft = Stft()
    x = signal(40)
    spec = stft.analyse(torch.from_numpy(x)[None])
    feat_erb, feat_spec = frontend.features(stft, spec)
    ref = EngineFrontEnd(stft.widths)
    for t in range(40):
        s = ref.analyse(x[t * HOP:(t + 1) * HOP])
        np.testing.assert_allclose(spec[0, t].numpy(), s, atol=2e-7, rtol=1e-4)
        np.testing.assert_allclose(feat_erb[0, 0, t].numpy(), ref.erb_feature(s), atol=2e-4)
        c = ref.complex_feature(s)
        np.testing.assert_allclose(feat_spec[0, 0, t].numpy(), c.real, atol=1e-4, rtol=1e-3)
        np.testing.assert_allclose(feat_spec[0, 1, t].numpy(), c.imag, atol=1e-4, rtol=1e-3)


def test_front_end_edge_values():
    stft = Stft()
    # a zero hop after zero memories: every band at -100 dB; band 0 moves from -60 to -60.4
    feat_erb, _ = frontend.features(stft, stft.analyse(torch.zeros(1, HOP)))
    assert feat_erb[0, 0, 0, 0].item() == pytest.approx(-0.99, abs=1e-5)
    # constant 1 once the memory holds it: bin 0 = sum(w) * wnorm
    spec = stft.analyse(torch.ones(1, 2 * HOP))
    assert spec[0, 1, 0].real.item() == pytest.approx(578.107 / 960, rel=1e-4)
    # analysis then synthesis: the input one hop later
    x = torch.from_numpy(signal(12))[None]
    y = stft.synthesise(stft.analyse(x))
    torch.testing.assert_close(y[:, HOP:], x[:, :-HOP], atol=1e-6, rtol=0)


def engine_enhance(spec, mask, coefs, widths, fe=FrontEnd()):
    """DfTract::process's queue arithmetic per frame: gain_history of df_order + conv_lookahead
    spectra, filter_history of max(df_order, lookahead), zeros at start."""
    la = max(fe.conv_lookahead, fe.df_lookahead)
    hist = max(fe.df_order, la)
    gain_q = deque([np.zeros(F, np.complex64)] * (fe.df_order + fe.conv_lookahead))
    filt_q = deque([np.zeros(F, np.complex64)] * hist)
    band_of_bin = np.repeat(np.arange(len(widths)), widths)
    out = []
    for t in range(spec.shape[0]):
        gain_q.popleft(), filt_q.popleft()
        gain_q.append(spec[t].copy()), filt_q.append(spec[t].copy())
        y = gain_q[fe.df_order - 1] * mask[t][band_of_bin]
        s = y.copy()
        s[:fe.nb_df] = 0
        for i in range(fe.df_order):
            s[:fe.nb_df] += filt_q[i][:fe.nb_df] * coefs[t, :, i]
        out.append(s)
    return np.stack(out)


def test_enhancement_matches_engine_queues():
    stft = Stft()
    rng = np.random.default_rng(3)
    frames = 12
    spec = stft.analyse(torch.from_numpy(signal(frames))[None])
    mask = torch.from_numpy(rng.uniform(0, 1, (1, 1, frames, 32)).astype(np.float32))
    coefs = torch.from_numpy(rng.uniform(-1, 1, (1, frames, 96, 10)).astype(np.float32))
    got = frontend.enhance(stft, spec, mask, coefs)[0].numpy()
    k = coefs[0].numpy().reshape(frames, 96, 5, 2)
    want = engine_enhance(spec[0].numpy(), mask[0, 0].numpy(), k[..., 0] + 1j * k[..., 1], stft.widths)
    np.testing.assert_allclose(got, want, atol=1e-6)


def test_unit_gains_and_centre_tap_reproduce_input_delayed_1440():
    stft = Stft()
    frames = 20
    x = torch.from_numpy(signal(frames))[None]
    spec = stft.analyse(x)
    coefs = torch.zeros(1, frames, 96, 10)
    coefs[..., 2 * 2] = 1.0  # tap 2 of 5: the frame the band gains apply to
    out = stft.synthesise(frontend.enhance(stft, spec, torch.ones(1, 1, frames, 32), coefs))
    torch.testing.assert_close(out[:, 1440:], x[:, :-1440], atol=1e-6, rtol=0)
    assert out[:, :1440].abs().max() < 1e-6


def test_training_graph_is_causal():
    # random networks; a change in input hop k may change enhanced frames >= k only
    p = replace(ModelParams(), conv_ch=8, emb_hidden_dim=16)
    tr = Trainer(p, losses.LossWeights(), 1e-3, 0.0, 1, 10, seed=2)
    frames, k = 16, 9
    x = torch.from_numpy(signal(frames, seed=4))[None]
    x2 = x.clone()
    x2[:, k * HOP:(k + 1) * HOP] += 0.05
    with torch.no_grad():
        outs = [tr.forward(s, s, torch.zeros_like(s), torch.tensor([24000.0])).enhanced for s in (x, x2)]
        lsnrs = [tr.forward(s, s, torch.zeros_like(s), torch.tensor([24000.0])).lsnr for s in (x, x2)]
    changed = (outs[0] - outs[1]).abs().amax(-1)[0] > 0
    assert not changed[:k].any() and changed[k:].any()
    assert torch.equal(lsnrs[0][:, :k], lsnrs[1][:, :k])


def test_losses_ignore_bins_above_band_edge():
    stft = Stft()
    rng = np.random.default_rng(5)
    n = 30 * HOP
    clean = torch.from_numpy(signal(30))[None].repeat(2, 1)
    noise = torch.from_numpy((0.01 * rng.standard_normal((2, n))).astype(np.float32))
    band = torch.tensor([8000.0, 24000.0], dtype=torch.float64)
    b = losses.make_batch(stft, clean + noise, clean, noise, band)
    est = (b.spec * 0.5).requires_grad_()
    w = losses.LossWeights(multires=0.0, multires_complex=0.0)
    losses.total_loss(stft, b, est, torch.zeros(2, 30, 1), w)["spectral"].backward()
    above = stft.freqs_hz > 8000
    assert est.grad[0][:, above].abs().max() == 0 and est.grad[0][:, ~above].abs().max() > 0
    assert est.grad[1][:, above].abs().max() > 0
    # multi-resolution term: a 16 kHz tone added to the output does not count for the 8 kHz pair
    # (only the window's leakage does, which is small next to a noise floor)
    clean = clean + torch.from_numpy((0.003 * rng.standard_normal((2, n))).astype(np.float32))
    t = torch.arange(n) / 48000
    tone = 0.05 * torch.sin(2 * np.pi * 16000 * t)
    y = clean * 0.8
    base = losses.multires_loss(y, clean, band, 48000, losses.LossWeights())
    for i, moved in ((0, False), (1, True)):
        y2 = y.clone()
        y2[i] += tone
        l = losses.multires_loss(y2[i:i + 1], clean[i:i + 1], band[i:i + 1], 48000, losses.LossWeights())
        l0 = losses.multires_loss(y[i:i + 1], clean[i:i + 1], band[i:i + 1], 48000, losses.LossWeights())
        assert (abs(l - l0) / l0 > 0.01) == moved
    assert base > 0


def test_under_weight_makes_removed_speech_cost_more_than_residual_noise():
    """Magnitudes scaled by 0.7 and by 1.3 on a spectrum and on a signal: with `under` the
    shortfall costs that many times more than it does alone, the excess is unchanged."""
    rng = np.random.default_rng(6)
    target = torch.complex(torch.randn(1, 20, 481), torch.randn(1, 20, 481))
    mask = torch.ones(1, 481)
    x = torch.from_numpy(rng.standard_normal((1, 48000)).astype(np.float32))
    band = torch.tensor([24000.0], dtype=torch.float64)
    for scale, shortfall in ((0.7, True), (1.3, False)):
        plain, weighted = (losses.spectral_loss(target * scale, target, mask, 0.3, 1.0, 0.0, under)
                           for under in (1.0, 3.0))
        assert float(weighted / plain) == pytest.approx(3.0 if shortfall else 1.0, rel=1e-5)
        plain, weighted = (losses.multires_loss(x * scale, x, band, 48000, losses.LossWeights(under=under))
                           for under in (1.0, 3.0))
        assert (float(weighted / plain) > 1.5) == shortfall  # the complex term is not weighted


def test_si_sdr_term_matches_the_evaluation_metric_and_skips_silent_targets():
    """The loss is the evaluation's SI-SDR per pair (gain-invariant, capped), averaged over pairs
    with speech; its gradient moves the output towards the target."""
    from train.metrics import si_sdr

    rng = np.random.default_rng(3)
    clean = torch.from_numpy(rng.standard_normal((3, 4800)).astype(np.float32))
    est = 0.5 * clean + 0.3 * torch.from_numpy(rng.standard_normal((3, 4800)).astype(np.float32))
    want = [si_sdr(clean[j].numpy(), est[j].numpy()) for j in range(3)]
    assert float(losses.neg_si_sdr(est, clean)) == pytest.approx(-np.mean(want), abs=1e-3)
    assert float(losses.neg_si_sdr(4 * est, clean)) == pytest.approx(-np.mean(want), abs=1e-3)
    silent = clean.clone()
    silent[1] = 0
    assert float(losses.neg_si_sdr(est, silent)) == pytest.approx(-np.mean([want[0], want[2]]), abs=1e-3)
    assert float(losses.neg_si_sdr(clean, clean)) == pytest.approx(-50.0)
    x = est.clone().requires_grad_(True)
    losses.neg_si_sdr(x, clean).backward()
    assert torch.isfinite(x.grad).all()
    assert float(losses.neg_si_sdr(est - 100 * x.grad, clean)) < float(losses.neg_si_sdr(est, clean))


def test_onset_weight_counts_the_first_frames_after_a_pause_as_the_evaluation_finds_them():
    """Frame powers (dB below the loudest) laid out as speech and pauses: the onset frames are the
    first 10 speech frames after 30 or more quiet ones (a 20-frame pause is too short; speech 45 dB
    down is a pause; a pause inside the span ends it), and only their errors are scaled."""
    levels = np.full(160, -60.0)
    levels[0:20] = 0.0
    levels[50:70] = -30.0    # quiet speech after a 30-frame pause: onset 50..59
    levels[90:100] = 0.0     # after only 20 frames: none
    levels[100:140] = -45.0  # below the 40 dB range: still a pause
    levels[140:145] = -10.0  # after 40 quiet frames, 5 frames long: onset 140..144
    spec = torch.from_numpy(10 ** (levels / 20)).to(torch.complex64)[None, :, None].repeat(1, 1, 4)
    onset = losses.onset_frames(spec, span=10, pause=30)[0].numpy()
    assert np.flatnonzero(onset).tolist() == list(range(50, 60)) + list(range(140, 145))

    mask = torch.ones(1, 4)
    fw = 1.0 + 3.0 * torch.from_numpy(onset)[None].to(torch.float32)
    def loss(frames, weight):
        e = spec.clone()
        e[:, frames] *= 0.5
        return float(losses.spectral_loss(e, spec, mask, 0.3, 1.0, 1.0, 1.0, weight))
    assert loss([55], fw) == pytest.approx(4.0 * loss([55], None), rel=1e-5)  # an onset frame: 1 + 3
    assert loss([10], fw) == pytest.approx(loss([10], None), rel=1e-5)  # speech, but no onset


def test_local_snr_target_range_and_alignment():
    stft = Stft()
    n = 40 * HOP
    speech = torch.zeros(1, n)
    speech[:, 20 * HOP:30 * HOP] = torch.from_numpy(signal(10))[None] * 10
    noise = torch.from_numpy((1e-3 * np.random.default_rng(1).standard_normal((1, n))).astype(np.float32))
    b = losses.make_batch(stft, speech + noise, speech, noise, torch.tensor([24000.0], dtype=torch.float64))
    lt = b.lsnr_target[0]
    assert lt.min() == -15 and lt.max() == 35
    # the target of frame t describes frame t - conv_lookahead (the frame the outputs apply to)
    assert lt[:21].max() == -15 and lt[23] == 35
    # estimates below the target (speech frames the engine would gate out) cost lsnr_under times more
    for offset, factor in ((-5.0, 3.0), (5.0, 1.0)):
        est = (lt + offset)[None, :, None]
        plain, weighted = (losses.total_loss(stft, b, b.spec, est,
                                             losses.LossWeights(multires=0.0, lsnr_under=u))["lsnr"]
                           for u in (1.0, 3.0))
        assert float(weighted / plain) == pytest.approx(factor, rel=1e-6)
    # the gate closed on every frame: the speech frames of this target fall 12 dB short of -10 + 2 dB
    closed = torch.full((1, lt.shape[0], 1), -20.0)
    w = losses.LossWeights(multires=0.0, silenced_speech=3.0)
    assert float(losses.total_loss(stft, b, b.spec, closed, w)["silenced_speech"]) == pytest.approx(36.0)


def test_flip_term_counts_changes_of_the_zeroing_decision_on_noise_alone():
    # 12 frames: noise alone (target at the floor) but for frames 8-11 (speech)
    target = torch.full((1, 12), -15.0)
    target[:, 8:] = 20.0
    steady_lo, steady_hi = torch.full((1, 12), -14.0), torch.full((1, 12), -6.0)
    flutter = torch.tensor([[-14.0, -6.0] * 6])
    assert float(losses.lsnr_flips(steady_lo, target, 2.0)) == pytest.approx(0.0)
    assert float(losses.lsnr_flips(steady_hi, target, 2.0)) == pytest.approx(0.0)
    on_noise = float(losses.lsnr_flips(flutter, target, 2.0))  # each of the 7 noise pairs flips
    assert on_noise == pytest.approx(float(torch.sigmoid(torch.tensor(2.0)) - torch.sigmoid(torch.tensor(-2.0))),
                                     rel=1e-5)
    speech_flutter = steady_lo.clone()
    speech_flutter[:, 8:] = torch.tensor([-14.0, -6.0, -14.0, -6.0])
    assert float(losses.lsnr_flips(speech_flutter, target, 2.0)) == pytest.approx(0.0)  # not noise: free
    x = flutter.clone().requires_grad_(True)
    losses.lsnr_flips(x, target, 2.0).backward()
    assert float(losses.lsnr_flips(x - 5.0 * x.grad, target, 2.0)) < on_noise  # towards a steady decision


FLIP = float(torch.sigmoid(torch.tensor(2.0)) - torch.sigmoid(torch.tensor(-2.0)))  # -14 <-> -6 dB, 2 dB soft


@pytest.mark.parametrize("far,switch_at,expected", [
    (0, 8, FLIP / 17),   # 20 frames, speech at frame 10: 17 pairs of noise frames, all counted
    (1, 8, FLIP / 17),   # at least one frame away: every noise frame
    (3, 7, FLIP / 13),   # frames 6 and 7 lie 4 and 3 frames before the speech: far enough
    (3, 8, 0.0),         # frame 8 lies 2 frames before it: near, its change is free
    (3, 12, 0.0),        # the same after the speech (frames 11 and 12)
    (3, 14, FLIP / 13),  # frames 13 and 14 after it: far
])
def test_flip_term_limited_to_frames_far_from_speech(far, switch_at, expected):
    target = torch.full((1, 20), -15.0)
    target[:, 10] = 20.0
    lsnr = torch.full((1, 20), -14.0)  # the gate closed up to frame switch_at - 1, open from there
    lsnr[:, switch_at:] = -6.0
    assert float(losses.lsnr_flips(lsnr, target, 2.0, far)) == pytest.approx(expected, rel=1e-5)


def test_silenced_speech_term_counts_the_speech_frames_the_gate_would_zero():
    # (lsnr target, estimate, shortfall below -10 + 2 dB): speech frames with the gate open, within
    # the margin and closed, and frames without speech, which may be zeroed freely
    cases = [(5.0, 0.0, 0.0), (-9.0, -9.0, 1.0), (5.0, -14.0, 6.0), (30.0, -30.0, 22.0),
             (-15.0, -14.0, None), (-10.0, -30.0, None)]
    target = torch.tensor([[c[0] for c in cases]])
    est = torch.tensor([[c[1] for c in cases]], requires_grad=True)
    shortfalls = [c[2] for c in cases if c[2] is not None]
    term = losses.silenced_speech(est, target, 2.0)
    assert float(term) == pytest.approx(sum(shortfalls) / len(shortfalls))  # a mean over speech frames
    term.backward()
    pushed = [c[2] is not None and c[2] > 0 for c in cases]  # raised: speech frames below the margin only
    assert [bool(g < 0) for g in est.grad[0]] == pushed
    assert all(float(g) == 0.0 for g, p in zip(est.grad[0], pushed) if not p)
    assert float(losses.silenced_speech(torch.full((1, 3), -30.0), torch.full((1, 3), -15.0), 2.0)) == 0.0


def test_resume_continues_identically(tmp_path):
    p = replace(ModelParams(), conv_ch=8, emb_hidden_dim=16)
    rng = np.random.default_rng(0)

    def batch():
        x = (0.05 * rng.standard_normal((2, 10 * HOP))).astype(np.float32)
        return x, x * 0.5, x * 0.5, np.array([24000.0, 9000.0])

    batches = [batch() for _ in range(3)]
    a = Trainer(p, losses.LossWeights(), 1e-3, 0.05, 2, 10, seed=1)
    a.weights_from = "train/checkpoints/deepfilter.pt"
    for bt in batches[:2]:
        a.train_step(bt)
    torch.save(a.state(), tmp_path / "state.pt")
    a.train_step(batches[2])
    b = Trainer(p, losses.LossWeights(), 1e-3, 0.05, 2, 10, seed=9)
    b.load_state(torch.load(tmp_path / "state.pt"))
    b.train_step(batches[2])
    assert b.step == a.step == 3 and b.frames == a.frames
    assert b.weights_from == a.weights_from  # the bundle names the first weights, not the resume
    for k in a.nets:
        for (name, qa), qb in zip(a.nets[k].state_dict().items(), b.nets[k].state_dict().values()):
            torch.testing.assert_close(qa, qb, msg=name)


@pytest.mark.parametrize("order_from,order_to", [(5, 3), (3, 5)])
def test_another_filter_order_starts_from_the_newest_taps(tmp_path, order_from, order_to):
    small = replace(ModelParams(), conv_ch=8, emb_hidden_dim=16)
    src = Trainer(replace(small, df_order=order_from), losses.LossWeights(), 1e-3, 0.05, 2, 10, seed=1)
    with torch.no_grad():  # pathway off, so that the taps are the output layer's alone
        src.nets["df_dec"].pathway_pw.weight.zero_()
        src.nets["df_dec"].pathway_pw.bias.zero_()
    save_weights(src, tmp_path / "weights.pt")
    dst = Trainer(replace(small, df_order=order_to), losses.LossWeights(), 1e-3, 0.05, 2, 10, seed=2)
    dst.load_weights(tmp_path / "weights.pt")
    for k in ("enc", "erb_dec"):
        for (name, qa), qb in zip(src.nets[k].state_dict().items(), dst.nets[k].state_dict().values()):
            torch.testing.assert_close(qa, qb, msg=name)
    spec = Stft(src.fe).analyse(torch.from_numpy(signal(40)[None]))
    feats = frontend.features(Stft(src.fe), spec)
    with torch.no_grad():
        taps = [frontend.run_networks(t.nets, *feats)[1].unflatten(-1, (-1, 2)) for t in (src, dst)]
    n = min(order_from, order_to)
    torch.testing.assert_close(taps[1][..., -n:, :], taps[0][..., -n:, :])
    if order_to > order_from:  # the older taps the source lacks are the new network's own
        assert not torch.allclose(taps[1][..., 0, :], taps[0][..., 0, :])


def _rank_step(rank: int, port: int, batch, out) -> None:
    """One training step of rank `rank` of two on its half of `batch` (a process of its own)."""
    from train.deepfilter.ranks import Ranks

    torch.set_num_threads(1)
    tr = Trainer(replace(ModelParams(), conv_ch=8, emb_hidden_dim=16), losses.LossWeights(), 0.0, 0.05, 2, 10, seed=1)
    tr.ranks = Ranks.join(rank, 2, port)
    r = tr.train_step(tuple(x[rank:rank + 1] for x in batch))
    grads = [q.grad.clone() for n in tr.nets.values() for q in n.parameters() if q.grad is not None]
    torch.save({"loss": r["total"], "frames": tr.frames, "grads": grads}, out / f"rank{rank}.pt")
    tr.ranks.close()


def test_two_ranks_step_as_one_process_on_the_whole_batch(tmp_path):
    import multiprocessing

    from train.deepfilter.ranks import free_port

    rng = np.random.default_rng(5)
    x = (0.05 * rng.standard_normal((2, 12 * HOP))).astype(np.float32)
    batch = (x, x * 0.6, x * 0.4, np.array([24000.0, 24000.0]))
    one = Trainer(replace(ModelParams(), conv_ch=8, emb_hidden_dim=16), losses.LossWeights(), 0.0, 0.05, 2, 10, seed=1)
    r = one.train_step(batch)  # lr 0: the weights stay, the (clipped) gradients are what is compared
    want = [q.grad for n in one.nets.values() for q in n.parameters() if q.grad is not None]
    ctx, port = multiprocessing.get_context("spawn"), free_port()
    procs = [ctx.Process(target=_rank_step, args=(k, port, batch, tmp_path)) for k in range(2)]
    for pr in procs:
        pr.start()
    for pr in procs:
        pr.join(120)
        assert pr.exitcode == 0
    for k in range(2):
        got = torch.load(tmp_path / f"rank{k}.pt")
        assert got["loss"] == pytest.approx(r["total"], rel=1e-5) and got["frames"] == one.frames
        for a, b in zip(got["grads"], want, strict=True):
            torch.testing.assert_close(a, b, rtol=1e-4, atol=1e-7)


def two_hosts(module_args: list[list[str]]) -> None:
    """Two "hosts" on loopback: a launcher for each (`--nnodes 2`, one rank each), meeting over TCP
    as the launcher's static rendezvous has them; module_args[k]: `-m MODULE ARGS` of host k."""
    import os
    import subprocess
    import sys

    from train.deepfilter.ranks import free_port

    port = free_port()
    env = {**os.environ, "OMP_NUM_THREADS": "1"}
    procs = [subprocess.Popen([sys.executable, "-m", "train.deepfilter.torchrun", "--nnodes", "2", "--nproc_per_node",
                               "1", "--node_rank", str(k), "--master_addr", "127.0.0.1", "--master_port", str(port),
                               *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
             for k, args in enumerate(module_args)]
    for pr in procs:
        out, _ = pr.communicate(timeout=300)
        assert pr.returncode == 0, out.decode(errors="replace")[-3000:]


def test_two_hosts_through_torchrun_train_as_one_process_on_the_whole_batch(tmp_path):
    # both ranks must end with the same weights, those of one process on the whole batches
    from train.tests import torchrun_worker

    two_hosts([["-m", "train.tests.torchrun_worker", str(tmp_path)]] * 2)
    one = torchrun_worker.train(torchrun_worker.trainer())
    got = [torch.load(tmp_path / f"rank{k}.pt") for k in range(2)]
    assert [g["size"] for g in got] == [2, 2] and [g["local_rank"] for g in got] == [0, 0]
    for g in got:
        assert g["step"] == one.step == 4 and g["frames"] == one.frames
    for k, net in one.nets.items():
        for name, want in net.state_dict().items():
            assert torch.equal(got[0]["weights"][k][name], got[1]["weights"][k][name]), name
            torch.testing.assert_close(got[0]["weights"][k][name], want, rtol=1e-4, atol=2e-6, msg=name)


def test_a_run_on_two_hosts_resumes_from_the_first_hosts_state(tmp_path):
    # The trainer itself under the launcher: rank 0 owns the run directory, the second host has
    # none, and a resumed run must go on there from rank 0's state (weights, optimiser, step) as it
    # does when both hosts hold a copy of it.
    import shutil

    from train.data.synthetic_corpus import make_synthetic_corpus

    rng = np.random.default_rng(2)
    for k in range(4):
        pairs = []
        for _ in range(2):
            speech = (0.05 * rng.standard_normal(48000)).astype(np.float32)
            noise = (0.02 * rng.standard_normal(48000)).astype(np.float32)
            pairs.append((speech + noise, speech, noise, 24000.0))
        shards.write_shard(tmp_path / f"shard_{k:07d}.npz", pairs)
    corpus = make_synthetic_corpus(tmp_path / "corpus", seed=0)

    def args(run: Path, steps: int) -> list[str]:
        return ["-m", "train.deepfilter.train", "--run", str(run), "--shards", str(tmp_path), "--shard-count", "4",
                "--pool", "4", "--batch", "2", "--seconds", "0.5", "--hidden", "16", "--conv-ch", "8",
                "--lr", "1e-3", "--warmup", "2", "--planned-steps", "10", "--corpus", str(corpus),
                "--valid-cache", str(tmp_path / "valid.npz"), "--valid-count", "2", "--valid-minutes", "1000",
                "--max-steps", str(steps), "--device", "cpu"]

    first, second = tmp_path / "host0", tmp_path / "host1"
    two_hosts([args(first, 2), args(second, 2)])
    assert (first / "state.pt").exists() and not (second / "state.pt").exists()  # rank 0 alone writes
    both0, both1 = tmp_path / "both0", tmp_path / "both1"
    shutil.copytree(first, both0)
    shutil.copytree(first, both1)
    two_hosts([args(first, 4), args(second, 4)])
    two_hosts([args(both0, 4), args(both1, 4)])
    a, b = (torch.load(d / "state.pt") for d in (first, both0))
    assert a["step"] == b["step"] == 4
    for k in a["nets"]:
        for name, q in a["nets"][k].items():
            torch.testing.assert_close(q, b["nets"][k][name], rtol=0, atol=0, msg=f"{k}.{name}")


def test_learning_rate_schedule():
    assert lr_at(0, 1.0, 10, 100) == pytest.approx(0.1)
    assert lr_at(9, 1.0, 10, 100) == pytest.approx(1.0)
    assert lr_at(55, 1.0, 10, 100) == pytest.approx(0.51, abs=0.01)
    assert lr_at(100, 1.0, 10, 100) == lr_at(500, 1.0, 10, 100) == pytest.approx(0.02)
    # a schedule resumed from weights at step 40: warm-up from there, the same end
    assert lr_at(40, 1.0, 10, 100, start=40) == pytest.approx(0.1)
    assert lr_at(50, 1.0, 10, 100, start=40) == pytest.approx(1.0)
    assert lr_at(100, 1.0, 10, 100, start=40) == pytest.approx(0.02)


def test_ordered_pool_does_not_depend_on_timing_and_restores(tmp_path):
    def pair(k, i):
        x = np.full(4 * HOP, k * 100 + i, np.float32)
        return x, x, x, 24000.0

    # shards 0..4 of 3 pairs; shard 2 arrives late, while the pool waits for it
    for k in (0, 1, 3, 4):
        shards.write_shard(tmp_path / f"shard_{k:07d}.npz", [pair(k, i) for i in range(3)])
    late = threading.Timer(0.3, lambda: shards.write_shard(tmp_path / "shard_0000002.npz",
                                                           [pair(2, i) for i in range(3)]))
    late.start()
    pool = shards.Pool(tmp_path, 7, np.random.default_rng(0), shard_count=5)
    pool.poll_s = 0.05
    pool.fill()
    assert [int(it[0][0]) for it in pool.items] == [0, 1, 2, 100, 101, 102, 200, 201, 202]
    pool.load_next(4)  # shards 3, 4, then 0 and 1 again (cycling); whole shards, the newest kept
    ids = [int(it[0][0]) for it in pool.items]
    assert ids == [400, 401, 402, 0, 1, 2, 100, 101, 102]
    other = shards.Pool(tmp_path, 7, np.random.default_rng(0), shard_count=5)
    other.restore(pool.position())
    assert [int(it[0][0]) for it in other.items] == ids
    # a run that cycled over shards 0..2, resumed after shards 3 and 4 were added: the new ones next
    three = shards.Pool(tmp_path, 7, np.random.default_rng(0), shard_count=3)
    three.fill()
    grown = shards.Pool(tmp_path, 7, np.random.default_rng(0), shard_count=5)
    grown.resume(three.position())
    assert [int(it[0][0]) for it in grown.items] == [300, 301, 302, 400, 401, 402, 0, 1, 2]
    same = shards.Pool(tmp_path, 7, np.random.default_rng(0), shard_count=3)
    same.resume(three.position())
    assert [int(it[0][0]) for it in same.items] == [int(it[0][0]) for it in three.items]
    # two ranks' stripes hold together what one pool holds, and a stripe restores from rank 0's position
    single = shards.Pool(tmp_path, 6, np.random.default_rng(0), shard_count=5)
    stripes = [shards.Pool(tmp_path, 6, np.random.default_rng(0), shard_count=5, stripe=(r, 2)) for r in range(2)]
    for pl in (single, *stripes):
        pl.fill()
        pl.load_next(3)
    assert sorted(int(it[0][0]) for pl in stripes for it in pl.items) == sorted(int(it[0][0]) for it in single.items)
    assert all(pl.cursor == single.cursor for pl in stripes)
    again = shards.Pool(tmp_path, 6, np.random.default_rng(0), shard_count=5, stripe=(1, 2))
    again.restore(stripes[0].position())
    assert [int(it[0][0]) for it in again.items] == [int(it[0][0]) for it in stripes[1].items]
    # near-clean crops: the noise turned down, the speech kept
    q = shards.Pool(tmp_path, 7, np.random.default_rng(1), shard_count=5)
    q.items = [(np.ones(4 * HOP, np.float32) * 0.2, np.ones(4 * HOP, np.float32) * 0.1,
                np.ones(4 * HOP, np.float32) * 0.1, 24000.0)]
    noisy, clean, noise, _ = q.batch(4, 2 * HOP, quiet_fraction=1.0)
    np.testing.assert_allclose(noisy - noise, clean, rtol=1e-5)
    assert np.all(noise < clean * 10 ** (-19 / 20))


def test_low_band_terms_cover_the_deep_filter_bins_only():
    """The band-gains-only output (what the engine plays when it skips the deep filter) and, with
    df_band, the output itself are scored once more below nb_df; above, the main terms judge them."""
    stft = Stft()
    rng = np.random.default_rng(6)
    n = 30 * HOP
    clean = torch.from_numpy(signal(30))[None]
    noise = torch.from_numpy((0.01 * rng.standard_normal((1, n))).astype(np.float32))
    b = losses.make_batch(stft, clean + noise, clean, noise, torch.tensor([24000.0], dtype=torch.float64))
    w = losses.LossWeights(multires=0.0, multires_complex=0.0, df_band=2.0)
    target = delay_frames(b.clean_spec, stft.fe.conv_lookahead)
    assert "gains_only" not in losses.total_loss(stft, b, target, torch.zeros(1, 30, 1), w)
    assert "df_band" not in losses.total_loss(stft, b, target, torch.zeros(1, 30, 1),
                                              losses.LossWeights(multires=0.0))
    perfect = losses.total_loss(stft, b, target, torch.zeros(1, 30, 1), w, gains_only=target)
    assert float(perfect["gains_only"]) < 1e-6 and float(perfect["df_band"]) < 1e-6
    low = torch.arange(target.shape[-1]) < stft.fe.nb_df
    for term in ("gains_only", "df_band"):
        est = (b.spec * 0.5).requires_grad_()
        out = losses.total_loss(stft, b, est if term == "df_band" else target, torch.zeros(1, 30, 1), w,
                                gains_only=est if term == "gains_only" else target)
        assert float(out[term]) > 0 and float(out["total"]) >= float(out[term])
        out[term].backward()
        assert est.grad[..., ~low].abs().max() == 0 and est.grad[..., low].abs().max() > 0, term


def test_stage_gate_follows_lsnr_and_its_soft_form_trains_the_lsnr_head():
    """Per frame: zero below -10 dB, band gains and deep filter up to 20, band gains alone up to
    30, the unchanged (delayed) spectrum above; a NaN lsnr runs both stages. The blended form
    tends to the same outputs and passes the loss's gradient to lsnr."""
    stft = Stft()
    rng = np.random.default_rng(8)
    frames = 8  # the first two hold no delayed spectrum yet
    spec = stft.analyse(torch.from_numpy(signal(frames))[None])
    mask = torch.from_numpy(rng.uniform(0.2, 0.8, (1, 1, frames, 32)).astype(np.float32))
    coefs = torch.from_numpy(rng.uniform(-1, 1, (1, frames, 96, 10)).astype(np.float32))
    full = frontend.enhance(stft, spec, mask, coefs)
    gains_only = frontend.enhance(stft, spec, mask, None)
    plain = delay_frames(spec, stft.fe.conv_lookahead)
    cases = [(0.0, full), (0.0, full), (-12.0, 0 * full), (-10.0, full), (20.0, full),
             (25.0, gains_only), (35.0, plain), (float("nan"), full)]
    lsnr = torch.tensor([c[0] for c in cases]).reshape(1, frames, 1)
    want = torch.stack([c[1][0, t] for t, c in enumerate(cases)])[None]
    assert torch.equal(frontend.gate(stft, spec, mask, coefs, lsnr), want)
    soft = frontend.gate(stft, spec, mask, coefs, lsnr.nan_to_num(0.0), softness_db=0.05)
    away = [0, 1, 2, 5, 6, 7]  # frames not on a threshold, where the blend is half and half
    torch.testing.assert_close(soft[:, away], want[:, away], atol=1e-4, rtol=0)

    # a frame with speech near the noise-only threshold: zeroing it costs, so the loss pulls its
    # lsnr up; a noise-only frame whose target is silence is pulled down
    target = plain.clone()
    target[:, 4] = 0.0
    l = torch.full((1, frames, 1), -10.0, requires_grad=True)
    out = frontend.gate(stft, spec, torch.ones_like(mask), None, l, softness_db=1.0)
    losses.spectral_loss(out, target, torch.ones(1, 481), 0.3, 1.0, 1.0).backward()
    g = l.grad[0, :, 0]
    assert g[4] > 0 and (g[[2, 3, 5, 6, 7]] < 0).all()


def test_segments_with_carried_state_run_as_the_whole_sequence():
    p = replace(ModelParams(), conv_ch=8, emb_hidden_dim=16)
    tr = Trainer(p, losses.LossWeights(), 1e-3, 0.05, 2, 10, seed=3)
    x = np.stack([signal(41, seed=1), signal(41, seed=2)])
    noise = (0.3 * x).astype(np.float32)
    band = np.array([24000.0, 9000.0])
    with torch.no_grad():
        whole = tr.forward(*(torch.from_numpy(v) for v in (x, x - noise, noise, band)))
        tr.start_stream(x, x - noise, noise, band)
        segs = [tr.stream_outputs(n) for n in (7, 1, 20, 13)]
        assert tr.stream.done
        tr.end_stream()
    cat = lambda f: torch.cat([f(o) for o in segs], dim=1)  # noqa: E731
    for name in ("enhanced", "gains_only", "lsnr"):
        torch.testing.assert_close(cat(lambda o: getattr(o, name)), getattr(whole, name), atol=2e-5, rtol=1e-4, msg=name)
    b = whole.batch
    torch.testing.assert_close(cat(lambda o: o.batch.target_spec), delay_frames(b.clean_spec, 2))
    torch.testing.assert_close(cat(lambda o: o.batch.lsnr_target), b.lsnr_target)
    stft = tr.stft
    est = torch.cat([stft.synthesise(torch.cat([o.batch.prev_frame, o.enhanced], 1))[:, HOP:]
                     if o.batch.prev_frame is not None else stft.synthesise(o.enhanced) for o in segs], 1)
    torch.testing.assert_close(est, stft.synthesise(whole.enhanced), atol=1e-6, rtol=1e-4)
    torch.testing.assert_close(cat(lambda o: o.batch.target_signal)[:, 1440:], b.clean[:, :-1440])
    # without carrying, the networks start from zeros again: the next call differs
    with torch.no_grad():
        tr.start_stream(x, x - noise, noise, band)
        first = tr.stream_outputs(20).lsnr
        tr.end_stream()
        fresh = tr.forward(*(torch.from_numpy(v[:, 20 * HOP:40 * HOP]) for v in (x, x - noise, noise)),
                           torch.from_numpy(band)).lsnr
        tr.start_stream(x, x - noise, noise, band)
        tr.stream_outputs(20)
        carried = tr.stream_outputs(20).lsnr
        tr.end_stream()
    assert first.shape == carried.shape and not torch.allclose(fresh, carried, atol=1e-3)


def test_long_sequences_hold_silences_and_train(tmp_path):
    rng = np.random.default_rng(0)
    pool = shards.Pool(tmp_path, 4, np.random.default_rng(5))
    for _ in range(4):
        clean = (0.1 * rng.standard_normal(4 * 48000)).astype(np.float32)
        noise = (0.05 * rng.standard_normal(4 * 48000)).astype(np.float32)
        pool.items.append((clean + noise, clean, noise, 20000.0))
    noisy, clean, noise, band = pool.streams(2, 20 * 48000)
    assert noisy.shape == (2, 20 * 48000) and np.all(band == 20000.0)
    np.testing.assert_allclose(noisy - noise, clean, atol=1e-6)  # dry pairs: speech = clean
    assert np.abs(noisy).max() <= 0.99 + 1e-6
    zero_runs = [np.convolve(noisy[j] == 0, np.ones(2400), "valid").max() for j in range(2)]
    assert max(zero_runs) == 2400  # 50 ms of digital silence somewhere
    # faint noise alone: noise with nothing to keep; none when a stream is asked for none
    assert np.sum((clean == 0) & (noise != 0)) > 0
    _, clean0, noise0, _ = pool.streams(2, 20 * 48000, faint=0.0)
    assert np.sum((clean0 == 0) & (noise0 != 0)) == 0 and np.sum(noise0 != 0) > 0
    # the level jumps between pieces, or stays put (speech of one level throughout, quiet enough
    # that the peak limiter never acts)
    quiet = shards.Pool(tmp_path, 4, np.random.default_rng(6))
    quiet.items = [(n * 0.05, c * 0.05, z * 0.05, b) for n, c, z, b in pool.items]

    def level_spread_db(c):
        frames = np.sqrt((c.reshape(2, -1, 480) ** 2).mean(-1))
        return max(np.ptp(20 * np.log10(f[f > 0])) for f in frames)
    assert level_spread_db(quiet.streams(2, 20 * 48000)[1]) > 6
    assert level_spread_db(quiet.streams(2, 20 * 48000, level_jump_db=0.0)[1]) < 3
    p = replace(ModelParams(), conv_ch=8, emb_hidden_dim=16)
    tr = Trainer(p, losses.LossWeights(), 1e-3, 0.05, 2, 10, seed=3)
    tr.start_stream(noisy[:, :12 * HOP], clean[:, :12 * HOP], noise[:, :12 * HOP], band)
    before = [q.clone() for q in tr.nets["enc"].parameters()]
    r = [tr.stream_step(4) for _ in range(3)]
    assert tr.stream.done and tr.step == 3 and all(np.isfinite(x["total"]) for x in r)
    assert any(not torch.equal(a, b) for a, b in zip(before, tr.nets["enc"].parameters()))


def test_bundle_keys_come_from_the_run(tmp_path):
    from train.data.mixer import MixConfig
    from train.deepfilter import bundle
    from train.deepfilter.train import loss_weights, parse_args, run_record

    class FakeMixer:
        config = MixConfig()

    (tmp_path / "mixer.json").write_text(__import__("json").dumps(shards.mixer_record(FakeMixer, 1, 16, 4.0)))
    a = parse_args(["--run", str(tmp_path / "run"), "--shards", str(tmp_path), "--batch", "8", "--lr", "3e-4",
                    "--init", "w.pt", "--start-step", "6174", "--planned-steps", "20000", "--quiet-fraction", "0.1",
                    "--under-weight", "2", "--sisdr-weight", "0.5", "--lsnr-flip-weight", "1.5",
                    "--lsnr-flip-far-frames", "10", "--silenced-speech-weight", "3"])
    p = replace(ModelParams(), conv_ch=8, emb_hidden_dim=16)
    tr = Trainer(p, loss_weights(a), a.lr, a.weight_decay, a.warmup, a.planned_steps)
    tr.record, tr.step, tr.start = run_record(a, a.init), 6200, 6174
    cfg = bundle.make_config(p, tr.training_keys())
    want = {("train", "batch_size"): "8", ("train", "seed"): "0", ("train", "weights_from"): "w.pt",
            ("optim", "weight_decay"): "0.05", ("optim", "lr"): "0.0003", ("optim", "steps"): "6200",
            ("optim", "schedule_start_step"): "6174", ("optim", "planned_steps"): "20000",
            ("distortion", "p_reverb"): "0.3", ("distortion", "snr_range_db"): "-5.0,25.0",
            ("distortion", "quiet_fraction"): "0.1", ("spectralloss", "factor_under"): "2.0",
            ("sdrloss", "factor"): "0.5", ("localsnrloss", "factor_flip"): "1.5",
            ("localsnrloss", "flip_far_frames"): "10", ("localsnrloss", "factor_silenced_speech"): "3.0",
            ("localsnrloss", "silenced_speech_margin_db"): "2.0"}
    assert {k: cfg[k[0]].get(k[1]) for k in want} == want
    assert "mixtures" not in cfg["distortion"] and cfg["maskloss"]["factor"] == "0"
    # weights from the middle of the schedule: its rate, warmed up again for the new optimiser
    tr.opt_start = tr.step
    assert tr._set_lr() == pytest.approx(lr_at(6200, 3e-4, a.warmup, 20000, start=6174) / 20)
    # an untrained bundle claims no training: loss factors 0, no optimiser
    blank = bundle.make_config(p, {})
    assert blank["optim"]["optimizer"] == "none" and blank["spectralloss"]["factor_magnitude"] == "0"
    assert "batch_size" not in blank["train"] and blank.sections() == list(bundle.SECTION_ORDER)


def test_a_non_finite_step_is_skipped_and_never_saved(tmp_path):
    p = replace(ModelParams(), conv_ch=8, emb_hidden_dim=16)
    rng = np.random.default_rng(3)
    x = (0.05 * rng.standard_normal((2, 10 * HOP))).astype(np.float32)
    bad = x.copy()
    bad[0, 100] = np.nan
    tr = Trainer(p, losses.LossWeights(), 1e-3, 0.05, 2, 10, seed=1)
    before = {k: {n: q.clone() for n, q in net.state_dict().items()} for k, net in tr.nets.items()}
    r = tr.train_step((bad, x * 0.5, x * 0.5, np.array([24000.0, 9000.0])))
    assert r["skipped"] == 1.0 and tr.skipped == 1 and tr.step == 1
    for k, net in tr.nets.items():
        for n, q in net.state_dict().items():
            torch.testing.assert_close(q, before[k][n], msg=n)
    assert tr.train_step((x, x * 0.5, x * 0.5, np.array([24000.0, 9000.0])))["skipped"] == 0.0
    with torch.no_grad():
        next(tr.nets["enc"].parameters()).fill_(float("nan"))
    with pytest.raises(RuntimeError, match="non-finite weights"):
        save_weights(tr, tmp_path / "weights.pt")
    assert not (tmp_path / "weights.pt").exists()


def test_a_skipped_stream_segment_is_kept_and_replays(tmp_path):
    from train.deepfilter.replay_nonfinite import replay
    p = replace(ModelParams(), conv_ch=8, emb_hidden_dim=16)
    rng = np.random.default_rng(4)
    x = (0.05 * rng.standard_normal((2, 30 * HOP))).astype(np.float32)
    noisy = x.copy()
    noisy[1, 20 * HOP + 7] = np.nan  # in the second segment
    tr = Trainer(p, losses.LossWeights(), 1e-3, 0.05, 2, 10, seed=1)
    tr.start_stream(noisy, x * 0.5, x * 0.5, np.array([24000.0, 9000.0]))
    assert tr.stream_step(15, tmp_path)["skipped"] == 0.0
    assert not list(tmp_path.iterdir())
    assert tr.stream_step(15, tmp_path)["skipped"] == 1.0
    (kept,) = tmp_path.iterdir()
    r = replay(str(kept))
    assert r["step"] == 1 and r["anomaly"] and r["bad"] == []  # anomaly detection stops the backward pass


def test_compressed_magnitude_has_finite_gradients_down_to_the_smallest_values():
    x = torch.tensor([complex(v, -v) for v in (0.0, 1e-44, 1e-38, 1e-30, 1e-20, 1e-8, 0.3)],
                     dtype=torch.complex64, requires_grad=True)
    cmag, cval = losses.compress(x, 0.3)
    (cmag.sum() + torch.view_as_real(cval).sum()).backward()
    assert torch.isfinite(torch.view_as_real(x.grad)).all()
    expected = np.maximum(np.abs(x.detach().numpy().astype(np.complex128)), losses.MAG_FLOOR) ** 0.3  # the floor as before
    np.testing.assert_allclose(cmag.detach().numpy(), expected, rtol=1e-5)
