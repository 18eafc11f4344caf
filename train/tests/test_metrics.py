import math

import numpy as np
import pytest
import scipy.signal

from train.metrics import (estimate_delay, noise_attenuation_db, onset_level_change_db, si_sdr,
                           speech_level_change_db, stoi)

SR = 48000


def speech_like(seconds=3.0, sr=SR, seed=0):
    """Harmonic tone with syllable-rate envelope and gaps: speech-like for STOI's bands."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * sr)) / sr
    f0 = 140 * (1 + 0.1 * np.sin(2 * math.pi * 0.7 * t))
    ph = 2 * math.pi * np.cumsum(f0) / sr
    x = sum(np.sin(k * ph + rng.uniform(0, 6)) / k for k in range(1, 30) if k * 140 < 4500)
    env = np.clip(np.sin(2 * math.pi * 2.3 * t), 0, None) ** 0.5   # syllables with pauses
    return 0.1 * x * env


def test_si_sdr_published_example():
    target = [3.0, -0.5, 2.0, 7.0]
    estimate = [2.5, 0.0, 2.0, 8.0]
    assert si_sdr(target, estimate, zero_mean=False) == pytest.approx(18.4030, abs=5e-5)


def test_si_sdr_is_scale_invariant_and_mean_removal_ignores_offsets():
    rng = np.random.default_rng(1)
    s = rng.standard_normal(4000)
    e = s + 0.3 * rng.standard_normal(4000)
    ref = si_sdr(s, e)
    for gain in (1e-3, 0.5, 37.0, -2.0):
        assert si_sdr(s, gain * e) == pytest.approx(ref, abs=1e-6), gain
        assert si_sdr(s, gain * e, zero_mean=False) == pytest.approx(si_sdr(s, e, zero_mean=False), abs=1e-6)
    # a DC offset on the estimate is distortion only when means are kept
    assert si_sdr(s, e + 0.5) == pytest.approx(ref, abs=1e-9)
    assert si_sdr(s, e + 0.5, zero_mean=False) < ref - 1.0


def test_stoi_is_one_for_identical_signals_and_ignores_gain():
    x = speech_like()
    assert stoi(x, x, SR) == pytest.approx(1.0, abs=1e-6)
    assert stoi(x, 0.1 * x, SR) == pytest.approx(1.0, abs=1e-6)


def test_stoi_falls_as_noise_rises():
    x = speech_like()
    noise = np.random.default_rng(2).standard_normal(x.size)
    p = np.mean(x[np.abs(x) > 0] ** 2)
    scores = []
    for snr in (20, 10, 5, 0, -5, -10, -20):
        n = noise * math.sqrt(p / 10 ** (snr / 10))
        scores.append(stoi(x, x + n, SR))
    assert scores[0] > 0.95
    assert all(a > b for a, b in zip(scores, scores[1:])), scores
    assert scores[-1] < 0.5


def test_stoi_same_at_other_rates_and_rejects_short_input():
    x48 = speech_like(sr=SR)
    y48 = x48 + 0.03 * np.random.default_rng(3).standard_normal(x48.size)
    x16, y16 = (scipy.signal.resample_poly(s, 1, 3) for s in (x48, y48))
    assert stoi(x16, y16, 16000) == pytest.approx(stoi(x48, y48, SR), abs=0.01)
    with pytest.raises(ValueError):
        stoi(x48[: SR // 5], x48[: SR // 5], SR)


def test_level_metrics_from_clean_activity():
    clean = speech_like(seconds=4.0)
    clean[SR:2 * SR] = 0.0                                   # a one-second pause
    noise = 0.01 * np.random.default_rng(4).standard_normal(clean.size)
    noisy = clean + noise
    for g_db, reads in ((0.0, 0.0), (12.0, 12.0), (30.0, 30.0), (80.0, 60.0), (math.inf, 60.0)):
        enhanced = clean + noise * 10 ** (-g_db / 20)  # inf: pauses gated to exact zeros
        assert noise_attenuation_db(noisy, enhanced, clean) == pytest.approx(reads, abs=1e-6)
    assert speech_level_change_db(clean, 0.5 * clean) == pytest.approx(-6.0206, abs=1e-3)
    assert speech_level_change_db(clean, clean) == pytest.approx(0.0, abs=1e-9)
    assert math.isnan(noise_attenuation_db(noisy, noisy, speech_like(seconds=4.0) + 1.0))


def test_estimate_delay_finds_processing_latency():
    x = speech_like(seconds=1.0) + 0.01 * np.random.default_rng(5).standard_normal(SR)
    for lag in (0, 1, 480, 913):
        y = np.concatenate([np.zeros(lag), x[: x.size - lag]])
        assert estimate_delay(x, 0.7 * y, max_delay=1000) == lag


def test_onset_level_reads_the_first_100_ms_after_a_pause():
    t = np.arange(3 * SR) / SR
    clean = 0.1 * np.sin(2 * math.pi * 300 * t)
    clean[: SR // 2] = 0                       # 0.5 s pause, word 1 (0.5-1.2 s)
    clean[int(1.2 * SR): int(1.4 * SR)] = 0    # 0.2 s gap: no onset
    clean[int(1.8 * SR): int(2.2 * SR)] = 0    # 0.4 s pause, word 3 (2.2-3 s)
    assert onset_level_change_db(clean, clean) == pytest.approx(0.0, abs=1e-9)
    cut = clean.copy()
    for start in (0.5, 1.4, 2.2):              # the first 100 ms of every word 20 dB down
        cut[int(start * SR): int((start + 0.1) * SR)] *= 0.1
    # only words 1 and 3 follow a long enough pause; the cut at 1.4 s is not an onset
    assert onset_level_change_db(clean, cut) == pytest.approx(-20.0, abs=0.01)
    gone = clean.copy()
    gone[int(0.5 * SR): int(0.6 * SR)] = 0     # an onset zeroed counts as the floor, -40 dB
    assert onset_level_change_db(clean, gone) == pytest.approx(-20.0, abs=0.01)
    late = clean.copy()
    late[int(1.4 * SR): int(1.5 * SR)] *= 0.1
    assert onset_level_change_db(clean, late) == pytest.approx(0.0, abs=1e-9)
    assert math.isnan(onset_level_change_db(clean[SR // 2: int(1.2 * SR)], clean[SR // 2: int(1.2 * SR)]))
