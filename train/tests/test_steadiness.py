import numpy as np
import pytest

from train.metrics.steadiness import gated_speech, pause_steadiness

SR = 48000
F = SR // 100


def test_pause_steadiness_tells_steady_residual_from_flutter_and_silence():
    rng = np.random.default_rng(0)
    frames = 300
    clean = np.zeros(frames * F)
    clean[: 50 * F] = 0.1 * np.sin(2 * np.pi * 200 * np.arange(50 * F) / SR)  # speech, then 2.5 s of pause
    noise = 1e-3 * rng.standard_normal(clean.size)
    flutter = (clean + noise).reshape(frames, F).copy()
    flutter[1::2] = 0.0                        # every other frame gated to silence
    silent = clean.copy()
    cases = {  # zero share, switch share, whether the level spread is defined
        "steady": (clean + noise, 0.0, 0.0, True),
        "flutter": (flutter.reshape(-1), 0.5, 1.0, True),
        "silent": (silent, 1.0, 0.0, False),
    }
    for name, (out, zeros, switches, spread_defined) in cases.items():
        m = pause_steadiness(out, clean, SR)
        assert m["zero_share"] == pytest.approx(zeros, abs=0.01), name
        assert m["switch_share"] == pytest.approx(switches, abs=0.01), name
        assert np.isnan(m["level_spread_db"]) != spread_defined, name
    assert pause_steadiness(clean + noise, clean, SR)["level_spread_db"] < 1.0
    pumping = (clean + noise) * np.repeat(np.tile([1.0, 0.1], frames // 2), F)  # 20 dB up and down
    assert pause_steadiness(pumping, clean, SR)["level_spread_db"] > 9.0
    tiny = (clean + noise).reshape(frames, F).copy()
    tiny[1::2] *= 1e-12            # -300 dB: inaudible, counted at the -100 dB floor, 40 dB under the noise
    assert pause_steadiness(tiny.reshape(-1), clean, SR)["level_spread_db"] == pytest.approx(40.0 / 2, abs=0.5)
    assert np.isnan(pause_steadiness(clean + noise, np.ones_like(clean), SR)["zero_share"])  # no pause


def test_gated_speech_counts_the_speech_frames_output_as_silence_and_their_energy():
    t = np.arange(200 * F) / SR
    clean = 0.1 * np.sin(2 * np.pi * 200 * t) * np.repeat(np.r_[np.full(100, 1.0), np.full(100, 0.1)], F)
    out = clean.copy()
    assert gated_speech(out, clean, SR) == {"speech_zero_share": 0.0, "speech_energy_zeroed": 0.0}
    out[150 * F:160 * F] = 0.0      # 10 of the 200 speech frames, in the quiet half (1 % of its power)
    m = gated_speech(out, clean, SR)
    assert m["speech_zero_share"] == pytest.approx(0.05)
    assert m["speech_energy_zeroed"] == pytest.approx(10 * 0.01 / (100 + 100 * 0.01), rel=1e-3)
    assert np.isnan(gated_speech(out, np.zeros_like(clean), SR)["speech_zero_share"])
