"""The numpy model of the RNNoise engine (train/rnnoise/engine_ref.py) against facts its formulas
imply, and the engine goldens in tests/rnnoise/data against what the model computes now."""

import hashlib

import numpy as np
import pytest

from train.deepfilter.golden import read_golden
from train.rnnoise import engine_ref as ref
from train.rnnoise import make_engine_golden as golden
from train.rnnoise.table import NoiseModel


def test_model_tables_and_band_helpers():
    w = ref.WINDOW_TABLE
    assert np.array_equal(w, w[::-1])
    np.testing.assert_allclose(w[:480] ** 2 + w[480:] ** 2, 1.0, atol=2e-7)
    assert ref.SPECTRUM_SCALE == pytest.approx(1 / 480, rel=1e-6)
    np.testing.assert_allclose(ref.band_dct(np.full(22, 2.5, np.float32)), [2.5 * np.sqrt(22)] + [0] * 21, atol=1e-5)
    assert not ref.spread_bands(np.ones(22))[400:].any()
    dc = np.zeros(481, np.complex64)
    dc[0] = 3
    assert ref.band_correlation(dc, dc).tolist() == [18.0] + [0.0] * 21


def test_model_edge_cases():
    pitch = ref.Pitch()
    assert pitch.estimate(np.zeros(ref.HISTORY, np.float32)) == 766 and pitch.last_gain == 0
    # Unchanged spectra overlap-added give the input one frame late.
    x = np.random.default_rng(1).standard_normal(8 * 480).astype(np.float32) * 1000
    history, overlap, out = np.zeros(ref.HISTORY, np.float32), np.zeros(480, np.float32), []
    for f in range(8):
        history = np.concatenate([history[480:], x[f * 480:(f + 1) * 480]])
        spectrum, _ = ref.windowed_spectrum(history, 0)
        frame, overlap = ref.synthesize(spectrum, overlap)
        out.append(frame)
    np.testing.assert_allclose(np.concatenate(out)[480:], x[:-480], atol=0.05)


def test_goldens_are_what_the_model_computes_from_the_stored_inputs():
    table = golden.TABLE.read_bytes()
    manifest = (golden.DATA / golden.MANIFEST).read_text().split()[0]
    assert manifest == hashlib.sha256(table).hexdigest(), \
        "the weight table changed: rerun /usr/bin/python3 -m train.rnnoise.make_engine_golden"
    model = NoiseModel.from_bytes(table)
    for stream, stored in golden.stored_goldens().items():
        fresh = golden.golden_tensors(model, golden.read_wav(golden.wav_path(stream)))
        assert fresh.keys() == stored.keys()
        assert np.array_equal(fresh["period"], stored["period"]), stream
        for key in fresh:
            # float32 sums round differently with the processor's vector width (a few ulps of the
            # tensor's largest value); a stale golden differs by far more
            atol = 1e-5 * max(1.0, float(np.abs(stored[key]).max()))
            np.testing.assert_allclose(fresh[key], stored[key], rtol=1e-5, atol=atol, err_msg=f"{stream} {key}")


def test_pitch_golden_is_what_the_model_computes():
    stored = read_golden(golden.DATA / golden.PITCH_GOLDEN)
    fresh = golden.pitch_tensors(golden.pitch_stress_signal())
    assert np.array_equal(fresh["period"], stored["period"])
    np.testing.assert_allclose(fresh["pitch_gain"], stored["pitch_gain"], rtol=1e-5, atol=1e-6)
