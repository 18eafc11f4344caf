"""The RNNoise network in PyTorch, for training.

Parameters hold real weights (table byte / 256), laid out as in the weight table:
dense weights (inputs, n); GRU input weights (inputs, 3n) and recurrent weights (n, 3n)
with gate columns z | r | h. The GRU is not torch.nn.GRU: the reset gate scales the old
state before the recurrent product, and the candidate uses the layer's activation (ReLU).
"""

from __future__ import annotations

import math

import torch
from torch import nn

from .table import FEATURE_COUNT, GAIN_COUNT, WEIGHT_SCALE, Activation

# Range of a signed byte in real units; parameters outside it cannot be exported as they are.
WEIGHT_MIN = -128 / WEIGHT_SCALE
WEIGHT_MAX = 127 / WEIGHT_SCALE

_ACTIVATIONS = {
    Activation.TANH: torch.tanh,
    Activation.SIGMOID: torch.sigmoid,
    Activation.RELU: torch.relu,
}


class DenseModule(nn.Module):
    def __init__(self, inputs: int, neurons: int, activation: Activation):
        super().__init__()
        self.activation = Activation(activation)
        self.weight = nn.Parameter(torch.zeros(inputs, neurons))
        self.bias = nn.Parameter(torch.zeros(neurons))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """x (..., inputs) -> (..., neurons); works on whole sequences at once."""
        return _ACTIVATIONS[self.activation](x @ self.weight + self.bias)


class GruModule(nn.Module):
    def __init__(self, inputs: int, neurons: int, activation: Activation = Activation.RELU):
        super().__init__()
        self.activation = Activation(activation)
        self.neurons = neurons
        self.input_weight = nn.Parameter(torch.zeros(inputs, 3 * neurons))
        self.recurrent_weight = nn.Parameter(torch.zeros(neurons, 3 * neurons))
        self.bias = nn.Parameter(torch.zeros(3 * neurons))

    def _step(self, gx: torch.Tensor, s: torch.Tensor) -> torch.Tensor:
        """One frame given the input projection gx = x W + b (batch, 3n) and the state s (batch, n)."""
        n = self.neurons
        u = self.recurrent_weight
        zr = torch.sigmoid(gx[:, : 2 * n] + s @ u[:, : 2 * n])
        z, r = zr[:, :n], zr[:, n:]
        h = _ACTIVATIONS[self.activation](gx[:, 2 * n:] + (r * s) @ u[:, 2 * n:])
        return z * s + (1 - z) * h

    def cell(self, x: torch.Tensor, s: torch.Tensor) -> torch.Tensor:
        """One frame: x (batch, inputs), s (batch, n) -> new state (batch, n)."""
        return self._step(x @ self.input_weight + self.bias, s)

    def forward(self, x: torch.Tensor, s: torch.Tensor) -> torch.Tensor:
        """A sequence: x (batch, frames, inputs), initial state s (batch, n) -> states (batch, frames, n).

        The input projection of all frames is one matmul; only the recurrent part loops."""
        n = self.neurons
        gx = x @ self.input_weight + self.bias
        # Everything is split per gate and per frame once, outside the loop: indexing inside it
        # makes autograd build and add zero-filled gradients of the whole tensor for every frame.
        gz, gr, gh = (gx[..., k * n:(k + 1) * n].unbind(1) for k in range(3))
        uz, ur, uh = self.recurrent_weight.split(n, dim=1)
        act = _ACTIVATIONS[self.activation]
        states = []
        for t in range(x.shape[1]):
            z = torch.sigmoid(torch.addmm(gz[t], s, uz))
            r = torch.sigmoid(torch.addmm(gr[t], s, ur))
            h = act(torch.addmm(gh[t], r * s, uh))
            s = h + z * (s - h)
            states.append(s)
        return torch.stack(states, dim=1)


class NoiseNet(nn.Module):
    """features (batch, frames, 42) -> gains (batch, frames, 22), vad (batch, frames, 1)."""

    def __init__(self, vad_size: int = 24, noise_size: int = 48, denoise_size: int = 96,
                 input_size: int | None = None, seed: int | None = 0):
        super().__init__()
        input_size = vad_size if input_size is None else input_size
        self.input = DenseModule(FEATURE_COUNT, input_size, Activation.TANH)
        self.vad_gru = GruModule(input_size, vad_size, Activation.RELU)
        self.noise_gru = GruModule(vad_size + input_size + FEATURE_COUNT, noise_size, Activation.RELU)
        self.denoise_gru = GruModule(noise_size + vad_size + FEATURE_COUNT, denoise_size, Activation.RELU)
        self.gain_output = DenseModule(denoise_size, GAIN_COUNT, Activation.SIGMOID)
        self.vad_output = DenseModule(vad_size, 1, Activation.SIGMOID)
        if seed is not None:
            self.reset_parameters(seed)

    def layers(self) -> list[nn.Module]:
        return [self.input, self.vad_gru, self.noise_gru, self.denoise_gru, self.gain_output, self.vad_output]

    def initial_state(self, batch: int) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
        return tuple(torch.zeros(batch, gru.neurons) for gru in (self.vad_gru, self.noise_gru, self.denoise_gru))

    def forward(self, features: torch.Tensor, state=None, valid: torch.Tensor | None = None):
        """Runs whole sequences; returns (gains, vad, final state). States start at zero unless given.

        The final state is the one after the last frame, or, given `valid` (batch, frames) of
        booleans, after the last valid frame of each sequence (its start state when it has none):
        the engine skips the network on silent frames, which the training frames hold at the end
        of their mixture, so that is the state the engine carries into what follows."""
        if state is None:
            state = self.initial_state(features.shape[0])
        v0, w0, u0 = state
        d = self.input(features)
        v = self.vad_gru(d, v0)
        vad = self.vad_output(v)
        w = self.noise_gru(torch.cat([d, v, features], dim=-1), w0)
        u = self.denoise_gru(torch.cat([v, w, features], dim=-1), u0)
        gains = self.gain_output(u)
        if valid is None:
            return gains, vad, (v[:, -1], w[:, -1], u[:, -1])
        frames = torch.arange(1, features.shape[1] + 1)
        last = (valid.to(torch.long) * frames).amax(dim=1) - 1  # -1: no valid frame
        lanes = torch.arange(features.shape[0])

        def final(seq, start):
            return torch.where((last >= 0)[:, None], seq[lanes, last.clamp_min(0)], start)

        return gains, vad, (final(v, v0), final(w, w0), final(u, u0))

    def step(self, features: torch.Tensor, state):
        """One frame, as the engine's `run_network` does it: features (batch, 42) -> (gains, vad, state)."""
        v, w, u = state
        d = self.input(features)
        v = self.vad_gru.cell(d, v)
        vad = self.vad_output(v)
        w = self.noise_gru.cell(torch.cat([d, v, features], dim=-1), w)
        u = self.denoise_gru.cell(torch.cat([v, w, features], dim=-1), u)
        return self.gain_output(u), vad, (v, w, u)

    @torch.no_grad()
    def reset_parameters(self, seed: int) -> None:
        """Seeded Glorot-uniform weights per gate block, zero biases.

        Every bound is below the byte range (largest: vad output, sqrt(6/25) = 0.49)."""
        gen = torch.Generator().manual_seed(seed)
        for layer in self.layers():
            if isinstance(layer, GruModule):
                n = layer.neurons
                for weight in (layer.input_weight, layer.recurrent_weight):
                    bound = math.sqrt(6.0 / (weight.shape[0] + n))
                    weight.uniform_(-bound, bound, generator=gen)
            else:
                bound = math.sqrt(6.0 / sum(layer.weight.shape))
                layer.weight.uniform_(-bound, bound, generator=gen)
            layer.bias.zero_()
        self.clamp_weights_()

    @torch.no_grad()
    def clamp_weights_(self) -> None:
        """Keeps every parameter in the range a signed byte / 256 can hold; call after each optimiser step."""
        for p in self.parameters():
            p.clamp_(WEIGHT_MIN, WEIGHT_MAX)

    @torch.no_grad()
    def quantize_(self) -> None:
        """Rounds every parameter to the value the exported table will hold (byte / 256)."""
        for p in self.parameters():
            p.copy_(quantize(p))


def quantize(t: torch.Tensor) -> torch.Tensor:
    """Nearest multiple of 1/256 (ties to even), clipped to the signed-byte range."""
    return torch.clamp(torch.round(t * WEIGHT_SCALE), -128, 127) / WEIGHT_SCALE


def network_from_state_dict(state_dict: dict) -> NoiseNet:
    """Builds a NoiseNet whose layer sizes are taken from the state dict's shapes."""
    net = NoiseNet(input_size=state_dict["input.weight"].shape[1],
                   vad_size=state_dict["vad_gru.recurrent_weight"].shape[0],
                   noise_size=state_dict["noise_gru.recurrent_weight"].shape[0],
                   denoise_size=state_dict["denoise_gru.recurrent_weight"].shape[0],
                   seed=None)
    net.load_state_dict(state_dict)
    return net


def save_checkpoint(net: NoiseNet, path, **extra) -> None:
    """Writes {"state_dict": ..., **extra} with torch.save; `export --checkpoint` reads it back."""
    torch.save({"state_dict": net.state_dict(), **extra}, path)


def load_checkpoint(path) -> NoiseNet:
    """Reads a checkpoint written by save_checkpoint (or a bare state dict)."""
    data = torch.load(path, map_location="cpu")
    state_dict = data["state_dict"] if "state_dict" in data else data
    return network_from_state_dict(state_dict)
