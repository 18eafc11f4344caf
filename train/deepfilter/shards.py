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
import json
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


def mixer_record(mixer, seed: int, per_shard: int, seconds: float) -> dict:
    from dataclasses import asdict

    return {"seed": seed, "per_shard": per_shard, "seconds": seconds, "split": "train",
            "config": {k: v for k, v in asdict(mixer.config).items()}}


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
             seconds: float, max_shards: int, stop_after: int | None = None, config: dict | None = None) -> None:
    """Writes shards worker, worker + workers, ... after the highest existing one; keeps at most
    max_shards files by deleting the oldest. `config`: MixConfig settings other than the defaults."""
    from train.data.mixer import Mixer

    out.mkdir(parents=True, exist_ok=True)
    mixer = Mixer(corpus, "train", seed=seed, **(config or {}))
    record = out / "mixer.json"  # how the pairs were made; the trainer copies it into its bundle keys
    mine = mixer_record(mixer, seed, per_shard, seconds)
    if record.exists():
        if json.loads(record.read_text()) != json.loads(json.dumps(mine)):
            raise SystemExit(f"{out} holds pairs of other mixer settings ({record}); use another directory")
    else:
        record.write_text(json.dumps(mine, indent=1))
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
    """Pairs in memory, refreshed from the shard directory; batches are random crops.

    Two ways of refreshing. `refresh`/`wait` pick shards not seen yet at random among those on
    disk, so what the pool holds depends on when the generators wrote them. `load_next`/`restore`
    (the trainer's way) take shards in index order, cycling over shards 0 .. shard_count - 1 and
    waiting for a shard that is not written yet, and keep the newest whole shards that fit: the
    pool is then a function of how many shards were loaded, whatever the timing, and a resumed
    run rebuilds it from `position()`."""

    def __init__(self, directory: Path, capacity: int, rng: np.random.Generator, shard_count: int = 0,
                 stripe: tuple[int, int] = (0, 1)):
        self.dir = Path(directory)
        # Ordered mode, one rank of several (stripe (r, n)): of the loads in order, this pool takes
        # loads r, r + n, ... and holds capacity / n pairs, so that the n pools together hold what
        # one pool of `capacity` would.
        self.stripe, self.stripes = stripe
        self.capacity = -(-capacity // self.stripes)
        self.rng = rng
        self.shard_count = shard_count
        self.loaded: set[int] = set()
        self.items: list[tuple[np.ndarray, np.ndarray, np.ndarray, float]] = []
        self.draws = 0
        self.first = 0    # ordered mode: the pool holds shard loads first .. cursor - 1
        self.cursor = 0
        self._sizes: list[int] = []  # items of each of those loads, oldest first
        self.poll_s = 2.0             # wait between looks for a shard not written yet

    # -- ordered refresh

    def _read_ordered(self, load: int, timeout_s: float) -> dict[str, np.ndarray]:
        k = load % self.shard_count
        path = self.dir / f"shard_{k:07d}.npz"
        t0 = time.monotonic()
        while True:
            if path.exists():
                try:
                    return read_shard(path)
                except (OSError, ValueError, KeyError, EOFError):
                    pass  # still being written
            if time.monotonic() - t0 > timeout_s:
                raise TimeoutError(f"{path} did not appear within {timeout_s:.0f} s")
            time.sleep(self.poll_s)

    def load_next(self, count: int = 1, timeout_s: float = 3600.0) -> None:
        """Appends the next `count` shards in order; drops the oldest whole shards beyond capacity."""
        assert self.shard_count > 0, "ordered loading needs shard_count"
        for _ in range(count):
            if self.cursor % self.stripes != self.stripe:  # another rank's load
                self.cursor += 1
                continue
            z = self._read_ordered(self.cursor, timeout_s)
            n = len(z["band_hz"])
            self.items.extend((z["noisy"][i], z["clean"][i], z["noise"][i], float(z["band_hz"][i])) for i in range(n))
            self._sizes.append(n)
            self.loaded.add(self.cursor % self.shard_count)
            self.cursor += 1
            while len(self._sizes) > 1 and len(self.items) - self._sizes[0] >= self.capacity:
                del self.items[: self._sizes.pop(0)]
                self.first += self.stripes  # at or just before the oldest load this stripe holds

    def fill(self, timeout_s: float = 3600.0) -> None:
        while len(self.items) < self.capacity:  # a round of loads at a time: ranks stay in step
            self.load_next(self.stripes - self.cursor % self.stripes, timeout_s)

    def position(self) -> dict[str, int]:
        return {"first": self.first, "cursor": self.cursor, "shard_count": self.shard_count}

    def restore(self, pos: dict[str, int], timeout_s: float = 3600.0) -> None:
        """Rebuilds the pool `position()` described (for a stripe, from rank 0's position: from a
        round earlier, so that it finds its own oldest load; what does not fit is dropped)."""
        self.items, self._sizes, self.loaded = [], [], set()
        self.first = self.cursor = max(0, pos["first"] - (self.stripes - 1))
        self.load_next(pos["cursor"] - self.first, timeout_s)

    def resume(self, pos: dict[str, int], timeout_s: float = 3600.0) -> None:
        """`restore`, or with a shard count other than `pos` was taken with (shards added), a
        full pool from the same count of shards loaded: the cycle goes on where the new set puts
        it (400 loads into 1000 shards: shard 400, the first new one)."""
        if pos["shard_count"] == self.shard_count:
            self.restore(pos, timeout_s)
            return
        self.items, self._sizes, self.loaded = [], [], set()
        self.first = self.cursor = pos["cursor"]
        self.fill(timeout_s)

    # -- random refresh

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

    def batch(self, size: int, samples: int, quiet_fraction: float = 0.0):
        """Random crops of `samples` samples (a multiple of the hop) with a random level change
        of -6..+6 dB applied to all three signals alike. A `quiet_fraction` of the crops has its
        noise turned down by 20 to 50 dB (near-clean input, which the output must leave intact)."""
        noisy, clean, noise, band = [], [], [], []
        for _ in range(size):
            n, c, z, b = self.items[int(self.rng.integers(len(self.items)))]
            off = int(self.rng.integers(0, n.shape[0] - samples + 1))
            if quiet_fraction > 0 and self.rng.uniform() < quiet_fraction:
                q = np.float32(10 ** (-self.rng.uniform(20, 50) / 20))
                n, z = (n - z) + z * q, z * q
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


    def streams(self, size: int, samples: int, quiet_fraction: float = 0.0, faint: float = 0.1,
                level_jump_db: float = 12.0):
        """`size` long sequences of `samples` samples as a person's microphone delivers them for
        hours: pieces of 0.5 to 4 s of different pairs (each a new noise at a new level, the level
        jumping by up to `level_jump_db` between pieces), now and then digital silence (0.05-2 s),
        faint noise alone (0.5-4 s, 30-50 dB down; `faint` of the pieces) or the noise alone getting
        6-12 dB louder or quieter within a piece. 70 % of the sequences take full-band pairs only.
        Returns noisy, clean, noise [size, samples] and the lowest band edge of each sequence."""
        hop = 480
        out = np.zeros((3, size, samples), np.float32)
        band = np.full(size, 24000.0)
        r = self.rng
        # One microphone has one bandwidth: most sequences draw full-band pairs only (the loss of a
        # sequence is masked above its lowest band edge, which one band-limited piece would lower).
        full = [i for i, it in enumerate(self.items) if it[3] >= 20000.0]
        for j in range(size):
            pos, level_db = 0, r.uniform(-6, 6)
            choices = full if full and r.uniform() >= 0.3 else range(len(self.items))
            while pos < samples:
                u = r.uniform()
                if u < 0.1:  # digital silence
                    pos += int(r.uniform(0.05, 2.0) * 48000)
                    continue
                n, c, z, b = self.items[choices[int(r.integers(len(choices)))]]
                length = min(int(r.uniform(0.5, 4.0) * 48000) // hop * hop, n.shape[0], samples - pos)
                off = int(r.integers(0, n.shape[0] - length + 1))
                speech, z = (n - z)[off:off + length], z[off:off + length].copy()
                c = c[off:off + length]
                if u < 0.1 + faint:  # faint noise alone
                    speech, c = speech * 0, c * 0
                    z *= np.float32(10 ** (-r.uniform(30, 50) / 20))
                else:
                    band[j] = min(band[j], b)
                    if quiet_fraction > 0 and r.uniform() < quiet_fraction:
                        z *= np.float32(10 ** (-r.uniform(20, 50) / 20))
                    if r.uniform() < 0.2:  # the noise alone changes level within the piece
                        at = int(r.integers(0, length))
                        z[at:] *= np.float32(10 ** (r.choice([-1, 1]) * r.uniform(6, 12) / 20))
                level_db = float(np.clip(level_db + r.uniform(-1, 1) * level_jump_db, -18, 12))
                g = np.float32(10 ** (level_db / 20))
                noisy = speech + z
                peak = np.abs(noisy).max() * g
                if peak > 0.99:
                    g = g * np.float32(0.99 / peak)
                out[0, j, pos:pos + length] = noisy * g
                out[1, j, pos:pos + length] = c * g
                out[2, j, pos:pos + length] = z * g
                pos += length
        self.draws += size
        return out[0], out[1], out[2], band


def mix_settings(augment: bool, settings: list[str]) -> dict:
    """MixConfig overrides from --augment and --set KEY=VALUE."""
    from dataclasses import fields

    from train.data.mixer import AUGMENTED, MixConfig

    out = dict(AUGMENTED) if augment else {}
    known = {f.name for f in fields(MixConfig)}
    for item in settings:
        key, sep, value = item.partition("=")
        if not sep or key not in known:
            raise SystemExit(f"--set {item}: expected KEY=VALUE with KEY one of {', '.join(sorted(known))}")
        try:
            v = json.loads(value)
        except json.JSONDecodeError:
            v = value
        out[key] = tuple(v) if isinstance(v, list) else v
    return out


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
    ap.add_argument("--augment", action="store_true",
                    help="the speech augmentations and steady noise on (train.data.mixer.AUGMENTED)")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="a MixConfig setting (JSON value, e.g. p_pitch=0 or noise_weights='{\"real\": 1}'); "
                         "repeatable, after --augment")
    a = ap.parse_args(argv)
    generate(Path(a.corpus), Path(a.out), a.worker, a.workers, a.seed, a.per_shard, a.seconds,
             a.max_shards, a.count, mix_settings(a.augment, a.set))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
