"""Writes tests/rnnoise/data/network_golden.bin, the golden data of the C++ network test.

Format, all little-endian:
    u32  table_size
    u8   table[table_size]              a weight table (seed 7, weights scaled up, random biases)
    u32  frame_count
    f32  features[frame_count][42]      seeded normal values, std 2
    f32  outputs[frame_count][23]       22 gains then vad, per frame
The frames are one stream: the GRU states start at zero and carry from frame to frame.
Outputs come from reference.py, which follows the engine's float32 arithmetic step by step.

    /usr/bin/python3 -m train.rnnoise.make_fixture [--out PATH]
"""

from __future__ import annotations

import argparse
import struct
import sys

import numpy as np
import torch

from . import reference
from .export import export_bytes
from .model import NoiseNet
from .table import FEATURE_COUNT, NoiseModel

DEFAULT_OUT = "tests/rnnoise/data/network_golden.bin"
SEED = 7
FRAME_COUNT = 30
# The untrained init keeps most gates near 0.5; 1.3x weights and biases in +-0.3 push well over
# half of the gate values beyond 0.2 / 0.8, clip about half the ReLU candidates, and leave
# about a quarter of the gains near 0 or 1 without saturating the rest.
WEIGHT_GAIN = 1.3
BIAS_RANGE = 0.3
FEATURE_STD = 2.0


def fixture_network() -> NoiseNet:
    net = NoiseNet(seed=SEED)
    gen = torch.Generator().manual_seed(SEED + 1)  # not the stream the weights came from
    with torch.no_grad():
        for p in net.parameters():
            p.mul_(WEIGHT_GAIN)
        for layer in net.layers():
            layer.bias.uniform_(-BIAS_RANGE, BIAS_RANGE, generator=gen)
    net.clamp_weights_()
    return net


def fixture_features() -> np.ndarray:
    rng = np.random.default_rng(SEED)
    return (rng.standard_normal((FRAME_COUNT, FEATURE_COUNT)) * FEATURE_STD).astype(np.float32)


def fixture_bytes() -> bytes:
    table = export_bytes(fixture_network())
    features = fixture_features()
    outputs = reference.run_sequence(NoiseModel.from_bytes(table), features)
    return b"".join([
        struct.pack("<I", len(table)), table,
        struct.pack("<I", len(features)),
        features.astype("<f4").tobytes(),
        outputs.astype("<f4").tobytes(),
    ])


def read_fixture(data: bytes) -> tuple[bytes, np.ndarray, np.ndarray]:
    """Splits a fixture into (table, features (frames, 42), outputs (frames, 23))."""
    (table_size,) = struct.unpack_from("<I", data, 0)
    table = data[4: 4 + table_size]
    pos = 4 + table_size
    (frames,) = struct.unpack_from("<I", data, pos)
    pos += 4
    features = np.frombuffer(data, "<f4", frames * FEATURE_COUNT, pos).reshape(frames, FEATURE_COUNT)
    pos += features.nbytes
    outputs = np.frombuffer(data, "<f4", frames * 23, pos).reshape(frames, 23)
    if pos + outputs.nbytes != len(data):
        raise ValueError("fixture has trailing bytes")
    return table, features, outputs


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Write the golden data of the C++ network test.")
    parser.add_argument("--out", default=DEFAULT_OUT)
    args = parser.parse_args(argv)
    data = fixture_bytes()
    with open(args.out, "wb") as f:
        f.write(data)
    _, _, outputs = read_fixture(data)
    gains = outputs[:, :22]
    print(f"wrote {args.out}: {len(data)} bytes, {FRAME_COUNT} frames; gains {gains.min():.3f}..{gains.max():.3f}"
          f" (std {gains.std():.3f}), vad {outputs[:, 22].min():.3f}..{outputs[:, 22].max():.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
