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


def _mix(snr, seed, seconds=2.0):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * 48000)) / 48000
    clean = (0.1 * np.sin(2 * np.pi * 220 * t) * (np.sin(2 * np.pi * 1.5 * t) > 0)).astype(np.float32)
    noise = (0.1 * 10 ** (-snr / 20) * rng.standard_normal(t.size)).astype(np.float32)
    return snr, clean + noise, clean, noise


def test_long_stream_cuts_and_events_line_up():
    from train.eval import long_stream

    mix = [_mix(snr, i) for i, snr in enumerate((5, 10, 5, 10))]
    # a memoryless suppressor loses nothing in a stream or after any event
    gate = lambda noisy, clean, workdir: 0.1 * noisy  # noqa: E731
    rows = long_stream.one_stream(gate, mix, None)
    assert len(rows) == 4
    for r in rows:
        assert r["si_sdr_i_fresh"] == pytest.approx(r["si_sdr_i_stream"], abs=1e-6)
        assert r["pause_atten_fresh"] == pytest.approx(r["pause_atten_stream"], abs=1e-6)
    rec = long_stream.recovery(gate, long_stream.event_pairs(mix, 2), None)
    assert set(rec) == set(long_stream.EVENTS)
    for ev in rec.values():
        assert ev["si_sdr_i_lost"] == pytest.approx(0.0, abs=1e-6) and ev["pause_atten_lost"] == pytest.approx(0.0, abs=1e-6)

    # one that stops suppressing for good once it has seen 50 ms of digital silence
    def broken_by_silence(noisy, clean, workdir):
        zeros = np.convolve(noisy == 0, np.ones(2400), "full")[: noisy.size] >= 2400
        return np.where(np.maximum.accumulate(zeros), noisy, gate(noisy, clean, workdir))

    rec = long_stream.recovery(broken_by_silence, long_stream.event_pairs(mix, 2), None)
    assert rec["digital silence 0.1 s"]["pause_atten_lost"] > 10
    assert all(rec[ev]["pause_atten_lost"] == pytest.approx(0.0, abs=1e-6)
               for ev in long_stream.EVENTS if ev != "digital silence 0.1 s")
    stream, yn, yc, start = long_stream.with_event("digital silence 0.1 s", mix[0], mix[1])
    assert start == mix[0][1].size + 4800 and np.array_equal(stream[start:], yn)


def test_pesq_ranks_outputs_and_its_column_goes_without_the_package(monkeypatch):
    from train.eval import pesq_wb

    _, noisy, clean, _ = _mix(0, 3, seconds=3.0)
    if pesq_wb.available():
        same, worse = pesq_wb.pesq_wb(clean, clean), pesq_wb.pesq_wb(clean, noisy)
        assert same > 4.0 and 1.0 <= worse < same - 1.0
        assert np.isnan(pesq_wb.pesq_wb(np.zeros(48000), np.zeros(48000)))  # no speech: undefined, not a crash
        rows = [{"method": "input", "snr": s, "index": 0, **evaluate.score(noisy, noisy, clean)} for s in evaluate.SNRS]
        text = evaluate.markdown(evaluate.summarise(rows), {}, 1, 3.0)
        assert "PESQ, wide band" in text and f"| input | {worse:.2f} |" in text
    monkeypatch.setattr(pesq_wb, "_pesq", None)
    rows = [{"method": "input", "snr": s, "index": 0, **evaluate.score(noisy, noisy, clean)} for s in evaluate.SNRS]
    assert "pesq" not in rows[0]
    text = evaluate.markdown(evaluate.summarise(rows), {}, 1, 3.0)
    assert "PESQ, wide band" not in text and pesq_wb.MISSING in text and "| input | 0.00 |" in text
