"""Training pairs on disk: generator processes mix pairs into shard files, the trainer keeps a pool
of them in memory and draws batches from it.

Mixing costs about as much CPU as training on them, so the two are decoupled: the generators
write shards at their own pace (they survive a trainer restart, and a restarted run keeps the
shards it had), the trainer reuses pairs from its pool while new shards arrive, and random crops
make each reuse a different segment.

Shard k holds pairs k*per_shard .. (k+1)*per_shard - 1 of Mixer(corpus, "train", seed).example,
so the stream is reproducible and a restarted generator continues after the highest shard.
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import re
import time
from pathlib import Path

import numpy as np

SHARD_RE = re.compile(r"shard_(\d{7})\.npz$")


def shard_files(directory: Path) -> list[tuple[int, Path]]:
    out = []
    for p in Path(directory).glob("shard_*.npz"):
        m = SHARD_RE.search(p.name)
        if m:
            out.append((int(m.group(1)), p))
    return sorted(out)


def write_shard(path: Path, pairs: list) -> None:
    noisy, clean, noise, band = zip(*pairs)
    tmp = path.with_suffix(".tmp.npz")
    np.savez(tmp, noisy=np.stack(noisy), clean=np.stack(clean), noise=np.stack(noise),
             band_hz=np.asarray(band, dtype=np.float64))
    os.replace(tmp, path)


def read_shard(path: Path) -> dict[str, np.ndarray]:
    with np.load(path) as z:
        return {k: z[k] for k in ("noisy", "clean", "noise", "band_hz")}


def generate(corpus: Path, out: Path, worker: int, workers: int, seed: int, per_shard: int,
             seconds: float, max_shards: int, stop_after: int | None = None) -> None:
    """Writes shards worker, worker + workers, ... after the highest existing one; keeps at most
    max_shards files by deleting the oldest."""
    from train.data.mixer import Mixer

    out.mkdir(parents=True, exist_ok=True)
    mixer = Mixer(corpus, "train", seed=seed)
    existing = shard_files(out)
    start = existing[-1][0] + 1 if existing else 0
    k = start + (worker - start) % workers
    written = 0
    while stop_after is None or written < stop_after:
        pairs = []
        for i in range(per_shard):
            noisy, clean, noise, info = mixer.example(k * per_shard + i, seconds)
            pairs.append((noisy, clean, noise, info["band_hz"]))
        write_shard(out / f"shard_{k:07d}.npz", pairs)
        written += 1
        k += workers
        files = shard_files(out)
        for _, p in files[:max(0, len(files) - max_shards)]:
            try:
                p.unlink()
            except FileNotFoundError:
                pass


class Pool:
    """Pairs in memory, refreshed from the shard directory; batches are random crops."""

    def __init__(self, directory: Path, capacity: int, rng: np.random.Generator):
        self.dir = Path(directory)
        self.capacity = capacity
        self.rng = rng
        self.loaded: set[int] = set()
        self.items: list[tuple[np.ndarray, np.ndarray, np.ndarray, float]] = []
        self.draws = 0

    def refresh(self, max_shards: int | None = None) -> int:
        """Loads up to max_shards shards not seen yet, picked at random; returns how many pairs
        came in."""
        new = [(k, p) for k, p in shard_files(self.dir) if k not in self.loaded]
        if max_shards is not None and len(new) > max_shards:
            new = [new[i] for i in self.rng.choice(len(new), max_shards, replace=False)]
        added = 0
        for k, p in new:
            try:
                z = read_shard(p)
            except (OSError, ValueError, KeyError, EOFError):
                continue  # being deleted or half written by an older generator
            self.loaded.add(k)
            for i in range(len(z["band_hz"])):
                item = (z["noisy"][i], z["clean"][i], z["noise"][i], float(z["band_hz"][i]))
                if len(self.items) < self.capacity:
                    self.items.append(item)
                else:
                    self.items[int(self.rng.integers(len(self.items)))] = item
                added += 1
        return added

    def wait(self, minimum: int, timeout_s: float = 3600.0) -> None:
        t0 = time.monotonic()
        while len(self.items) < minimum:
            self.refresh(max_shards=max(1, -(-(minimum - len(self.items)) // 16)))
            if len(self.items) >= minimum:
                break
            if time.monotonic() - t0 > timeout_s:
                raise TimeoutError(f"only {len(self.items)} pairs in {self.dir}")
            time.sleep(2.0)

    def batch(self, size: int, samples: int):
        """Random crops of `samples` samples (a multiple of the hop) with a random level change
        of -6..+6 dB applied to all three signals alike."""
        noisy, clean, noise, band = [], [], [], []
        for _ in range(size):
            n, c, z, b = self.items[int(self.rng.integers(len(self.items)))]
            off = int(self.rng.integers(0, n.shape[0] - samples + 1))
            g = np.float32(10 ** (self.rng.uniform(-6, 6) / 20))
            peak = np.abs(n[off:off + samples]).max() * g
            if peak > 0.99:
                g = g * np.float32(0.99 / peak)
            noisy.append(n[off:off + samples] * g)
            clean.append(c[off:off + samples] * g)
            noise.append(z[off:off + samples] * g)
            band.append(b)
        self.draws += size
        return np.stack(noisy), np.stack(clean), np.stack(noise), np.asarray(band)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m train.deepfilter.shards",
                                 description="Mix training pairs into shard files.")
    ap.add_argument("--corpus", default="/var/cache/hushwave/corpus")
    ap.add_argument("--out", required=True)
    ap.add_argument("--worker", type=int, default=0)
    ap.add_argument("--workers", type=int, default=1)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--per-shard", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--max-shards", type=int, default=2000)
    ap.add_argument("--count", type=int, help="stop after this many shards")
    a = ap.parse_args(argv)
    generate(Path(a.corpus), Path(a.out), a.worker, a.workers, a.seed, a.per_shard, a.seconds,
             a.max_shards, a.count)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
