"""The RNNoise weight table: six layers of signed 8-bit weights (real value = byte / 256).

Each layer is a 3-byte header (inputs, neurons, activation) followed by its blocks:
  dense: weights[j*n + i] (input-major), bias[n]
  GRU:   input_weights[j*3n + g*n + i], recurrent_weights[j*3n + g*n + i], bias[g*n + i]
         with the gates g in the order update (z), reset (r), candidate (h).
Layers run back to back with no file header and nothing after the last one.

numpy only, so the parity tools work without torch.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass

import numpy as np

FEATURE_COUNT = 42
GAIN_COUNT = 22
WEIGHT_SCALE = 256.0
TABLE_SIZE = 87_521  # the shipped topology: 42 -> 24 -> GRU 24 / 48 / 96 -> 22 and 1


class Activation(enum.IntEnum):
    TANH = 0
    SIGMOID = 1
    RELU = 2


@dataclass
class DenseLayer:
    activation: Activation
    weights: np.ndarray  # int8, shape (inputs, n): weights[j, i] is input j -> neuron i
    bias: np.ndarray  # int8, shape (n,)

    @property
    def inputs(self) -> int:
        return self.weights.shape[0]

    @property
    def neurons(self) -> int:
        return self.weights.shape[1]


@dataclass
class GruLayer:
    activation: Activation  # of the candidate state
    input_weights: np.ndarray  # int8, shape (inputs, 3n), columns z | r | h
    recurrent_weights: np.ndarray  # int8, shape (n, 3n), columns z | r | h
    bias: np.ndarray  # int8, shape (3n,)

    @property
    def inputs(self) -> int:
        return self.input_weights.shape[0]

    @property
    def neurons(self) -> int:
        return self.recurrent_weights.shape[0]


LAYER_NAMES = ("input", "vad_gru", "noise_gru", "denoise_gru", "gain_output", "vad_output")
LAYER_KINDS = (DenseLayer, GruLayer, GruLayer, GruLayer, DenseLayer, DenseLayer)


@dataclass
class NoiseModel:
    input: DenseLayer
    vad_gru: GruLayer
    noise_gru: GruLayer
    denoise_gru: GruLayer
    gain_output: DenseLayer
    vad_output: DenseLayer

    def layers(self) -> list:
        return [getattr(self, name) for name in LAYER_NAMES]

    @staticmethod
    def from_bytes(data: bytes) -> "NoiseModel":
        """Parses and validates a table; raises ValueError saying why a table is rejected.

        Accepts exactly the tables the engine's `NoiseModel::from_bytes` accepts."""
        data = bytes(data)
        pos = 0
        layers = []
        for name, kind in zip(LAYER_NAMES, LAYER_KINDS):
            if len(data) - pos < 3:
                raise ValueError(f"{name}: truncated header at byte {pos}")
            inputs, neurons, act = data[pos], data[pos + 1], data[pos + 2]
            if inputs >= 128 or neurons >= 128:
                raise ValueError(f"{name}: negative input or neuron count")
            if act > 2:
                raise ValueError(f"{name}: invalid activation {act}")
            pos += 3
            gates = 3 if kind is GruLayer else 1
            sizes = [inputs * gates * neurons]
            if kind is GruLayer:
                sizes.append(neurons * 3 * neurons)
            sizes.append(gates * neurons)
            if len(data) - pos < sum(sizes):
                raise ValueError(f"{name}: weights run past the end of the table")
            blocks = []
            for size in sizes:
                blocks.append(np.frombuffer(data, dtype=np.int8, count=size, offset=pos).copy())
                pos += size
            if kind is GruLayer:
                layers.append(GruLayer(Activation(act),
                                       blocks[0].reshape(inputs, 3 * neurons),
                                       blocks[1].reshape(neurons, 3 * neurons),
                                       blocks[2]))
            else:
                layers.append(DenseLayer(Activation(act), blocks[0].reshape(inputs, neurons), blocks[1]))
        model = NoiseModel(*layers)
        model.check_shapes()
        if pos != len(data):
            raise ValueError(f"{len(data) - pos} bytes after the last layer")
        return model

    def check_shapes(self) -> None:
        """Raises ValueError unless the layer sizes wire together as `run_network` needs."""
        checks = [
            (self.input.inputs == FEATURE_COUNT, "input layer must take 42 features"),
            (self.gain_output.neurons == GAIN_COUNT, "gain output must have 22 neurons"),
            (self.vad_output.neurons == 1, "voice-activity output must have 1 neuron"),
            (self.input.neurons == self.vad_gru.inputs, "voice-activity GRU inputs != input layer neurons"),
            (self.vad_output.inputs == self.vad_gru.neurons, "voice-activity output inputs != its GRU size"),
            (self.noise_gru.inputs == self.vad_gru.neurons + self.input.neurons + FEATURE_COUNT,
             "noise GRU inputs != voice-activity GRU + input layer + 42"),
            (self.denoise_gru.inputs == self.noise_gru.neurons + self.vad_gru.neurons + FEATURE_COUNT,
             "denoise GRU inputs != noise GRU + voice-activity GRU + 42"),
            (self.gain_output.inputs == self.denoise_gru.neurons, "gain output inputs != denoise GRU size"),
        ]
        for ok, message in checks:
            if not ok:
                raise ValueError(message)

    def to_bytes(self) -> bytes:
        out = bytearray()
        for layer in self.layers():
            if not (0 <= layer.inputs < 128 and 0 <= layer.neurons < 128):
                raise ValueError("layer sizes must fit a signed byte")
            out += bytes((layer.inputs, layer.neurons, int(layer.activation)))
            blocks = ((layer.input_weights, layer.recurrent_weights, layer.bias)
                      if isinstance(layer, GruLayer) else (layer.weights, layer.bias))
            for block in blocks:
                out += np.ascontiguousarray(block, dtype=np.int8).tobytes()
        return bytes(out)
