import json
import os
from pathlib import Path

import numpy as np
import pytest

from train.eval import evaluate, oracle
from train.metrics import si_sdr


def test_erb_widths_are_the_engines_layout():
    assert oracle.erb_widths() == [2] * 13 + [5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67]


def test_oracle_is_transparent_on_clean_input_and_removes_noise():
    rng = np.random.default_rng(0)
    t = np.arange(48000) / 48000
    clean = (0.1 * np.sin(2 * np.pi * 220 * t) * (np.sin(2 * np.pi * 2 * t) > 0)).astype(np.float32)
    noise = (0.03 * rng.standard_normal(t.size)).astype(np.float32)
    for apply in (oracle.oracle_rnnoise, oracle.oracle_erb):
        same = apply(clean, clean)
        assert np.max(np.abs(same[960:-960] - clean[960:-960])) < 1e-3  # aligned, unity gain (nothing kept above 20 kHz)
        out = apply(clean + noise, clean)
        assert si_sdr(clean, out) > si_sdr(clean, clean + noise) + 6


def test_evaluation_runs_end_to_end_on_a_tiny_set(tmp_path):
    build = os.environ.get("HUSHWAVE_BUILD_DIR")
    if not build:
        pytest.skip("needs the built tools: run through ctest (HUSHWAVE_BUILD_DIR)")
    out = tmp_path / "eval"
    evaluate.main(["--synthetic", "--per-snr", "1", "--seconds", "2", "--bin-dir", str(Path(build) / "tools"),
                   "--only", "input", "RNNoise", "SpeexDSP", "oracle 22 bands", "RNNoise engine, ideal gains",
                   "--out", str(out)])
    result = json.loads((out / "results.json").read_text())
    table = result["table"]
    assert set(table) == {"input", "RNNoise", "SpeexDSP", "oracle 22 bands", "RNNoise engine, ideal gains"}
    for snr in ["-5", "0", "5", "10", "15", "20", "all"]:
        assert table["input"][snr]["si_sdr_i"] == pytest.approx(0.0, abs=1e-9)
        assert table["oracle 22 bands"][snr]["si_sdr_i"] > 0
    # The engine's own processing (input high-pass, pitch filter) costs more than ideal gains win
    # on nearly clean input, so only the noisier mixtures must improve.
    for snr in ["-5", "0", "5", "10"]:
        assert table["RNNoise engine, ideal gains"][snr]["si_sdr_i"] > 0
    assert "| RNNoise |" in (out / "results.md").read_text()
    assert (out / "improvement.png").stat().st_size > 0 and (out / "spectrograms.png").stat().st_size > 0
