"""Golden tensor files for the C++ executor tests: a flat little-endian format readable without numpy.

    char[4]  magic "HWGT"
    u32      version (1)
    u32      tensor count
    per tensor:
        u32      name length in bytes, then the name (UTF-8, no terminator)
        u32      rank, then rank x u32 dimensions
        f32      data, row-major, product-of-dimensions values
"""

from __future__ import annotations

import struct
from pathlib import Path

import numpy as np

MAGIC = b"HWGT"
VERSION = 1


def golden_bytes(tensors: dict[str, np.ndarray]) -> bytes:
    parts = [MAGIC, struct.pack("<II", VERSION, len(tensors))]
    for name, value in tensors.items():
        value = np.ascontiguousarray(value, dtype="<f4")
        encoded = name.encode()
        parts.append(struct.pack("<I", len(encoded)) + encoded)
        parts.append(struct.pack(f"<I{value.ndim}I", value.ndim, *value.shape))
        parts.append(value.tobytes())
    return b"".join(parts)


def write_golden(path: str | Path, tensors: dict[str, np.ndarray]) -> int:
    data = golden_bytes(tensors)
    Path(path).write_bytes(data)
    return len(data)


def read_golden(path: str | Path) -> dict[str, np.ndarray]:
    data = Path(path).read_bytes()
    if data[:4] != MAGIC:
        raise ValueError(f"{path}: not a golden tensor file")
    version, count = struct.unpack_from("<II", data, 4)
    if version != VERSION:
        raise ValueError(f"{path}: version {version}")
    pos = 12
    tensors: dict[str, np.ndarray] = {}
    for _ in range(count):
        (name_len,) = struct.unpack_from("<I", data, pos)
        pos += 4
        name = data[pos:pos + name_len].decode()
        pos += name_len
        (rank,) = struct.unpack_from("<I", data, pos)
        dims = struct.unpack_from(f"<{rank}I", data, pos + 4)
        pos += 4 + 4 * rank
        n = int(np.prod(dims, dtype=np.int64))
        tensors[name] = np.frombuffer(data, dtype="<f4", count=n, offset=pos).reshape(dims).copy()
        pos += 4 * n
    if pos != len(data):
        raise ValueError(f"{path}: {len(data) - pos} trailing bytes")
    return tensors
