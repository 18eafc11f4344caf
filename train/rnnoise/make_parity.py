"""Writes tests/rnnoise/data/builtin_parity.bin: the shipped weight table run by the PyTorch
network on real engine features, which the C++ network test must reproduce.

Format, all little-endian:
    u8   sha256 of assets/rnnoise_weights.bin [32]
    u32  frame_count
    f32  features[frame_count][42]   engine features (hushwave-rnnoise-targets) of a synthetic
                                     noisy voice: harmonic syllables in pink noise, silence first
    f32  outputs[frame_count][23]    22 gains then vad from the PyTorch network (exact tanh and
                                     sigmoid) holding the table's weights, one stream from zero
                                     state over the non-silent frames (the engine skips the others)

    /usr/bin/python3 -m train.rnnoise.make_parity     (after building the tool; rerun after
                                                       replacing the table)
"""

from __future__ import annotations

import argparse
import hashlib
import struct
import sys
from pathlib import Path

import numpy as np
import torch

from .export import import_bytes
from .targets import FLAG_SILENT, TargetExtractor

ROOT = Path(__file__).resolve().parents[2]
TABLE = ROOT / "assets/rnnoise_weights.bin"
DEFAULT_OUT = ROOT / "tests/rnnoise/data/builtin_parity.bin"
SECONDS = 3.0


def parity_signal(seed: int = 11) -> np.ndarray:
    rng = np.random.default_rng(seed)
    n = int(SECONDS * 48000)
    t = np.arange(n) / 48000
    f0 = 140 * (1 + 0.1 * np.sin(2 * np.pi * 0.7 * t))
    phase = 2 * np.pi * np.cumsum(f0) / 48000
    voice = sum(np.sin(k * phase) / k for k in range(1, 30))
    voice *= np.clip(np.sin(2 * np.pi * 2.5 * t), 0, None) ** 2   # syllables with pauses
    spec = np.fft.rfft(rng.standard_normal(n)) / np.sqrt(np.maximum(np.fft.rfftfreq(n, 1 / 48000), 50))
    pink = np.fft.irfft(spec, n)
    x = 0.1 * voice / np.abs(voice).max() + 0.01 * pink / pink.std()
    x[: int(0.05 * 48000)] = 0.0                                   # digital silence: no network
    return x.astype(np.float32)


def table_outputs(table: bytes, features: np.ndarray) -> np.ndarray:
    net = import_bytes(table)
    with torch.no_grad():
        gains, vad, _ = net(torch.from_numpy(np.array(features, dtype=np.float32))[None])
    return torch.cat([gains, vad], dim=-1)[0].numpy().astype(np.float32)


def parity_bytes(table: bytes, features: np.ndarray) -> bytes:
    outputs = table_outputs(table, features)
    return b"".join([hashlib.sha256(table).digest(), struct.pack("<I", len(features)),
                     features.astype("<f4").tobytes(), outputs.astype("<f4").tobytes()])


def read_parity(data: bytes) -> tuple[bytes, np.ndarray, np.ndarray]:
    """-> (table sha256, features (frames, 42), outputs (frames, 23))."""
    digest = data[:32]
    (frames,) = struct.unpack_from("<I", data, 32)
    features = np.frombuffer(data, "<f4", frames * 42, 36).reshape(frames, 42)
    outputs = np.frombuffer(data, "<f4", frames * 23, 36 + features.nbytes).reshape(frames, 23)
    if 36 + features.nbytes + outputs.nbytes != len(data):
        raise ValueError("parity fixture has trailing bytes")
    return digest, features, outputs


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Write the C++/PyTorch parity fixture of the shipped table.")
    parser.add_argument("--out", default=str(DEFAULT_OUT))
    args = parser.parse_args(argv)
    x = parity_signal()
    with TargetExtractor() as ex:
        records = ex.analyse(x, x)
    features = records["features"][(records["flags"] & FLAG_SILENT) == 0]
    data = parity_bytes(TABLE.read_bytes(), features)
    Path(args.out).write_bytes(data)
    print(f"wrote {args.out}: {len(features)} frames ({len(records) - len(features)} silent dropped)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
