"""The quantised network exactly as the C++ engine runs it, for parity checks.

All arithmetic is float32 and each sum is accumulated in the engine's order (bias first, then
inputs in ascending order, then state values), so results should agree with the engine to the
last bit unless its compiler fuses multiply-adds or reorders the sums.
"""

from __future__ import annotations

import numpy as np

from .table import FEATURE_COUNT, Activation, DenseLayer, GruLayer, NoiseModel

F32 = np.float32


def _tanh_table() -> np.ndarray:
    table = [round(float(np.tanh(0.04 * i)), 6) for i in range(201)]
    # The engine's table differs from plain rounding in three entries.
    table[70] = 0.992631
    table[170] = 0.999997
    table[190] = 1.0
    return np.array(table, dtype=F32)


TANH_TABLE = _tanh_table()


def tansig_approx(x) -> np.ndarray:
    """Table-based tanh on float32 values (scalar or array)."""
    x = np.asarray(x, dtype=F32)
    a = np.abs(x)
    inside = a < F32(8)  # false for NaN as well; those become 1 below
    a = np.where(inside, a, F32(0))
    i = np.floor(F32(25) * a + F32(0.5)).astype(np.int32)
    d = a + i.astype(F32) * F32(-0.04)
    y = TANH_TABLE[i]
    r = y + d * (F32(1) - y * y) * (F32(1) - y * d)
    r = np.where(inside, r, F32(1))
    r = np.where(x < 0, -r, r)
    return r.astype(F32)


def sigmoid_approx(x) -> np.ndarray:
    x = np.asarray(x, dtype=F32)
    u = F32(0.5) * x
    r = F32(0.5) + F32(0.5) * tansig_approx(u)
    r = np.where(u >= F32(8), F32(1), r)
    r = np.where(u <= F32(-8), F32(0), r)
    return r.astype(F32)


def _activate(activation: Activation, x: np.ndarray) -> np.ndarray:
    if activation == Activation.TANH:
        return tansig_approx(x)
    if activation == Activation.SIGMOID:
        return sigmoid_approx(x)
    return np.maximum(x, F32(0))


def _accumulate(acc: np.ndarray, weights: np.ndarray, x: np.ndarray) -> np.ndarray:
    """acc[i] += weights[j, i] * x[j] for j ascending, each product and sum rounded to float32."""
    w = weights.astype(F32)
    for j in range(w.shape[0]):
        acc = acc + w[j] * x[j]
    return acc


def dense(layer: DenseLayer, x: np.ndarray) -> np.ndarray:
    s = _accumulate(layer.bias.astype(F32), layer.weights, x)
    return _activate(layer.activation, s * F32(1 / 256))


def gru(layer: GruLayer, x: np.ndarray, s: np.ndarray) -> np.ndarray:
    """One GRU step; returns the new state (the argument is not modified)."""
    n = layer.neurons
    acc = _accumulate(layer.bias.astype(F32), layer.input_weights, x)
    zr = _accumulate(acc[: 2 * n], layer.recurrent_weights[:, : 2 * n], s)
    z = sigmoid_approx(zr[:n] * F32(1 / 256))
    r = sigmoid_approx(zr[n:] * F32(1 / 256)) * s
    h = _accumulate(acc[2 * n:], layer.recurrent_weights[:, 2 * n:], r)
    h = _activate(layer.activation, h * F32(1 / 256))
    return (z * s + (F32(1) - z) * h).astype(F32)


class NetworkState:
    """The three GRU states (voice activity, noise, denoise), zero at creation."""

    def __init__(self, model: NoiseModel):
        self.model = model
        self.vad_state = np.zeros(model.vad_gru.neurons, dtype=F32)
        self.noise_state = np.zeros(model.noise_gru.neurons, dtype=F32)
        self.denoise_state = np.zeros(model.denoise_gru.neurons, dtype=F32)


def run_network(state: NetworkState, features) -> tuple[np.ndarray, F32]:
    """One frame: 42 features -> (22 gains, vad); updates the GRU states."""
    f = np.asarray(features, dtype=F32)
    assert f.shape == (FEATURE_COUNT,)
    m = state.model
    d = dense(m.input, f)
    state.vad_state = gru(m.vad_gru, d, state.vad_state)
    vad = dense(m.vad_output, state.vad_state)
    state.noise_state = gru(m.noise_gru, np.concatenate([d, state.vad_state, f]), state.noise_state)
    state.denoise_state = gru(m.denoise_gru, np.concatenate([state.vad_state, state.noise_state, f]),
                              state.denoise_state)
    gains = dense(m.gain_output, state.denoise_state)
    return gains, vad[0]


def run_sequence(model: NoiseModel, features: np.ndarray) -> np.ndarray:
    """features (frames, 42) as one stream from zero state -> (frames, 23): 22 gains then vad."""
    state = NetworkState(model)
    out = np.zeros((len(features), 23), dtype=F32)
    for t, f in enumerate(features):
        gains, vad = run_network(state, f)
        out[t, :22] = gains
        out[t, 22] = vad
    return out
