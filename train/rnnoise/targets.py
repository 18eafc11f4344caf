"""Features and targets of the RNNoise network, computed by the engine's own C++ analysis.

The tool `hushwave-rnnoise-targets` (tools/) turns a noisy/clean pair into one record per 10 ms
frame: the 42 features exactly as the engine computes them, 22 ideal band gains
sqrt(E_clean / E_noisy) in [0, 1] and a voice-activity target, with -1 where a target is
undefined, and a flag for the frames the engine treats as silent (it skips the network there).

    records = read_targets("pair.bin")                     # numpy memory map of FRAME_DTYPE
    with TargetExtractor() as ex:                          # one tool process for many pairs
        records = ex.analyse(noisy, clean, band_hz=24000)
"""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
from pathlib import Path

import numpy as np

FRAME_SIZE = 480
UNDEFINED = -1.0
FLAG_SILENT = 1
FILE_MAGIC = b"HWRNNT01"
HEADER_BYTES = 16
FRAME_DTYPE = np.dtype([("features", "<f4", 42), ("gains", "<f4", 22), ("vad", "<f4"), ("flags", "<u4")])
assert FRAME_DTYPE.itemsize == 264

TOOL_NAME = "hushwave-rnnoise-targets"
_ROOT = Path(__file__).resolve().parents[2]


def find_tool() -> str:
    """$HUSHWAVE_RNNOISE_TARGETS, else the tool of the build tree ($HUSHWAVE_BUILD_DIR, default
    build/), else the one on PATH."""
    env = os.environ.get("HUSHWAVE_RNNOISE_TARGETS")
    if env:
        return env
    built = Path(os.environ.get("HUSHWAVE_BUILD_DIR", _ROOT / "build")) / "tools" / TOOL_NAME
    if built.exists():
        return str(built)
    found = shutil.which(TOOL_NAME)
    if not found:
        raise FileNotFoundError(f"{TOOL_NAME} not found: build the project (cmake --build build) "
                                "or set HUSHWAVE_RNNOISE_TARGETS")
    return found


def read_targets(path, mode: str = "r") -> np.memmap:
    """Maps a file written by the tool (or by write_targets) as an array of FRAME_DTYPE."""
    with open(path, "rb") as f:
        head = f.read(HEADER_BYTES)
    if len(head) < HEADER_BYTES or head[:8] != FILE_MAGIC:
        raise ValueError(f"{path}: not a targets file")
    frames, record = struct.unpack("<II", head[8:])
    if record != FRAME_DTYPE.itemsize:
        raise ValueError(f"{path}: record size {record}, expected {FRAME_DTYPE.itemsize}")
    if frames == 0:
        return np.zeros(0, FRAME_DTYPE)
    return np.memmap(path, dtype=FRAME_DTYPE, mode=mode, offset=HEADER_BYTES, shape=(frames,))


def write_targets(path, records: np.ndarray) -> None:
    records = np.ascontiguousarray(records, dtype=FRAME_DTYPE)
    tmp = Path(str(path) + ".partial")
    with open(tmp, "wb") as f:
        f.write(FILE_MAGIC + struct.pack("<II", len(records), FRAME_DTYPE.itemsize))
        f.write(records.tobytes())
    os.replace(tmp, path)


class TargetExtractor:
    """One long-running `hushwave-rnnoise-targets --batch` process; pairs go through a pipe."""

    def __init__(self, tool: str | None = None):
        self.proc = subprocess.Popen([tool or find_tool(), "--batch"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)

    def analyse(self, noisy, clean, band_hz: float = 24000.0) -> np.ndarray:
        """noisy, clean: 48 kHz float arrays of equal length, full scale 1 -> records (frames,)."""
        noisy = np.ascontiguousarray(noisy, dtype="<f4")
        clean = np.ascontiguousarray(clean, dtype="<f4")
        if noisy.shape != clean.shape or noisy.ndim != 1:
            raise ValueError("noisy and clean must be 1-D arrays of one length")
        self.proc.stdin.write(struct.pack("<If", noisy.size, band_hz))
        self.proc.stdin.write(noisy.tobytes())
        self.proc.stdin.write(clean.tobytes())
        self.proc.stdin.flush()
        head = self.proc.stdout.read(4)
        if len(head) != 4:
            raise RuntimeError(f"{TOOL_NAME} stopped (status {self.proc.poll()})")
        (frames,) = struct.unpack("<I", head)
        data = self.proc.stdout.read(frames * FRAME_DTYPE.itemsize)
        return np.frombuffer(data, dtype=FRAME_DTYPE).copy()

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
