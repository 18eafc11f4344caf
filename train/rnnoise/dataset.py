"""Precomputed training material for the RNNoise network: shards of mixtures turned into frames.

    /usr/bin/python3 -m train.rnnoise.dataset --out train/runs/data --split train --hours 30
    /usr/bin/python3 -m train.rnnoise.dataset --out train/runs/data --split valid --hours 0.5

Each shard holds `per_shard` mixtures of `seconds` seconds from the mixer (Mixer.example, so
mixture i is the same whatever was built before and an interrupted build resumes where it
stopped) and is written as <split>-NNNN.bin (the targets format of targets.py, mixtures back to
back, frames_per_mixture each) and <split>-NNNN.json (the mixer's info per mixture). Frames the
engine treats as silent never reach its network, so they are moved to the end of their mixture,
where they are masked out and cannot affect the recurrent state of the frames before them.

With --streams, each mixture is a stretch of a long stream instead (stream_example): pieces of
other pairs back to back, each a new voice, noise and level, with digital silence, faint noise
alone, the noise alone getting louder or quieter, DC steps and clicks among them. Several
builders share one split with --worker K --workers N (shard k goes to the builder k % N).
"""

from __future__ import annotations

import argparse
import json
import mmap
import os
import sys
import time
from pathlib import Path

import numpy as np

from .targets import FLAG_SILENT, FRAME_DTYPE, FRAME_SIZE, TargetExtractor, read_targets, write_targets

SAMPLE_RATE = 48000


def frames_per_mixture(seconds: float) -> int:
    return int(round(seconds * SAMPLE_RATE)) // FRAME_SIZE


def compact_silent(records: np.ndarray) -> np.ndarray:
    """Moves silent frames after the others, keeping the order within each group."""
    silent = (records["flags"] & FLAG_SILENT) != 0
    if not silent.any():
        return records
    return np.concatenate([records[~silent], records[silent]])


_BANDS = 22
_k = np.arange(_BANDS)
# The engine's band DCT (orthonormal DCT-II): cepstrum = log_energies @ _DCT
_DCT = np.cos((_k[:, None] + 0.5) * _k[None, :] * np.pi / _BANDS) * np.sqrt(2 / _BANDS)
_DCT[:, 0] *= np.sqrt(0.5)


def band_log_energies(records: np.ndarray) -> np.ndarray:
    """(mixtures, frames) records -> (mixtures, frames, 22) float32: log10 of the noisy band energies
    as the engine measured them (after its floors), recovered from the features. The first six
    cepstral coefficients there are sums over the last three non-silent frames, so they are undone
    in frame order; silent frames (which the engine skips) get -20."""
    feats = records["features"][..., :_BANDS].astype(np.float64)
    live = (records["flags"] & FLAG_SILENT) == 0
    out = np.full(feats.shape, -20.0, np.float32)
    c1 = np.zeros((feats.shape[0], _BANDS))
    c2 = np.zeros_like(c1)
    for t in range(feats.shape[1]):
        c = feats[:, t].copy()
        c[:, :6] -= c1[:, :6] + c2[:, :6]
        on = live[:, t]
        c2[on], c1[on] = c1[on], c[on]
        c[:, 0] += 12.0
        c[:, 1] += 4.0
        out[on, t] = (c[on] @ _DCT.T).astype(np.float32)
    return out


def shard_paths(out_dir, split: str, index: int) -> tuple[Path, Path]:
    base = Path(out_dir) / f"{split}-{index:04d}"
    return base.with_suffix(".bin"), base.with_suffix(".json")


def stream_example(mixer, index: int, seconds: float):
    """Mixture `index` as a stretch of a microphone's long stream: pieces of 1-4 s of other pairs
    (each its own voice, noise, SNR and level; the level jumps by up to 12 dB between pieces), and
    between or inside them digital silence (0.05-2 s), faint noise alone (30-50 dB down), the noise
    alone 6-12 dB louder or quieter from a point on, a DC step (0.1-2 s at 0.3-1.0 of full scale,
    the microphone bumped) or clicks (1-5 ms bursts up to full scale). DC and clicks are in the
    noisy input only, which is clipped to full scale as a converter would. Returns noisy, clean,
    noise and an info dict with the pieces and events."""
    rng = np.random.default_rng([mixer.seed, 7_000_003, int(index)])
    n = int(round(seconds * SAMPLE_RATE))
    out = np.zeros((3, n), np.float64)
    pos, level_db, band, pieces, events, k = 0, float(rng.uniform(-6, 6)), 24000.0, [], [], 0
    while pos < n:
        u = rng.uniform()
        if u < 0.1 and pos > 0:
            length = int(rng.uniform(0.05, 2.0) * SAMPLE_RATE)
            events.append({"at": pos, "digital_silence": length})
            pos += length
            continue
        length = min(int(rng.uniform(1.0, 4.0) * SAMPLE_RATE) // FRAME_SIZE * FRAME_SIZE, n - pos)
        noisy, clean, noise, info = mixer.example(int(index) * 16 + k, max(length, FRAME_SIZE) / SAMPLE_RATE)
        k += 1
        noisy, clean, noise = (np.asarray(x[:length], np.float64) for x in (noisy, clean, noise))
        speech = noisy - noise
        if u < 0.2:  # faint noise alone
            speech, clean = speech * 0, clean * 0
            noise = noise * 10 ** (-rng.uniform(30, 50) / 20)
            events.append({"at": pos, "faint_noise": length})
        else:
            band = min(band, info["band_hz"])
            if rng.uniform() < 0.2:
                at = int(rng.integers(0, length))
                db = float(rng.choice([-1, 1]) * rng.uniform(6, 12))
                noise[at:] *= 10 ** (db / 20)
                events.append({"at": pos + at, "noise_db": round(db, 2)})
        level_db = float(np.clip(level_db + rng.uniform(-1, 1) * 12, -18, 12))
        g = 10 ** (level_db / 20)
        peak = float(np.abs(speech + noise).max()) * g
        if peak > 0.99:
            g *= 0.99 / peak
        out[:, pos:pos + length] = (speech + noise) * g, clean * g, noise * g
        pieces.append({"at": pos, "samples": length, "gain_db": round(20 * np.log10(g), 2),
                       "snr_db": info["snr_db"], "speaker": info["speaker"], "noise": info["noise"]})
        pos += length
    noisy = out[0]
    for _ in range(int(rng.integers(0, 3))):  # DC steps
        at, length = int(rng.integers(0, n)), int(rng.uniform(0.1, 2.0) * SAMPLE_RATE)
        dc = float(rng.choice([-1, 1]) * rng.uniform(0.3, 1.0))
        noisy[at:at + length] += dc
        events.append({"at": at, "dc_step": length, "dc": round(dc, 3)})
    for _ in range(int(rng.integers(0, 4))):  # clicks
        at, length = int(rng.integers(0, n)), int(rng.uniform(0.001, 0.005) * SAMPLE_RATE)
        burst = rng.standard_normal(length) * np.exp(-np.arange(length) / (0.3 * length))
        amp = float(rng.uniform(0.1, 1.0))
        seg = noisy[at:at + length]
        seg += amp * burst[:seg.size] / max(np.abs(burst).max(), 1e-9)
        events.append({"at": at, "click": length, "amplitude": round(amp, 3)})
    np.clip(noisy, -1.0, 1.0, out=noisy)
    info = {"split": mixer.split, "stream": True, "band_hz": band, "pieces": pieces,
            "events": sorted(events, key=lambda e: e["at"])}
    return noisy.astype(np.float32), out[1].astype(np.float32), out[2].astype(np.float32), info


def build_shard(mixer, extractor, out_dir, split: str, index: int, per_shard: int, seconds: float,
                streams: bool = False) -> None:
    frames = frames_per_mixture(seconds)
    records = np.zeros(per_shard * frames, FRAME_DTYPE)
    infos = []
    for i in range(per_shard):
        if streams:
            noisy, clean, _, info = stream_example(mixer, index * per_shard + i, seconds)
        else:
            noisy, clean, _, info = mixer.example(index * per_shard + i, seconds)
        r = extractor.analyse(noisy, clean, info["band_hz"])
        records[i * frames:(i + 1) * frames] = compact_silent(r[:frames])
        infos.append(info)
    bin_path, json_path = shard_paths(out_dir, split, index)
    tmp = Path(str(json_path) + ".partial")
    tmp.write_text(json.dumps({"seconds": seconds, "frames_per_mixture": frames, "mixtures": infos}))
    write_targets(bin_path, records)
    os.replace(tmp, json_path)  # the JSON marks a finished shard


def list_shards(data_dir, split: str) -> list[Path]:
    """Finished shards of a split, in order."""
    return sorted(p.with_suffix(".bin") for p in Path(data_dir).glob(f"{split}-*.json"))


def _random_access(array: np.ndarray) -> np.ndarray:
    """Tells the kernel that a memory-mapped shard is read at random: without it, each page fault
    reads ahead as far as the disk's readahead window (megabytes), and a dozen trainers on shards
    larger than the page cache read a hundred times what their batches take."""
    mm = getattr(array, "_mmap", None)
    if mm is not None and hasattr(mmap, "MADV_RANDOM"):
        mm.madvise(mmap.MADV_RANDOM)
    return array


def _prefetch(rows: np.ndarray, row: int, cut: slice) -> None:
    """Asks for the frames `cut` of mixture `row` of a memory-mapped (mixtures, frames, ...) array
    at once, one read per piece, before they are touched page by page."""
    mm = getattr(rows, "_mmap", None)
    if mm is None or not hasattr(mmap, "MADV_WILLNEED"):
        return
    start = rows.offset % mmap.ALLOCATIONGRANULARITY + row * rows.strides[0] + cut.start * rows.strides[1]
    end = min(start + (cut.stop - cut.start) * rows.strides[1], len(mm))
    aligned = start - start % mmap.PAGESIZE
    if end > aligned:
        mm.madvise(mmap.MADV_WILLNEED, aligned, end - aligned)


class Split:
    """The finished shards of a split as one sequence of training sequences: each mixture cut
    into pieces of `seq_frames` frames (all of it by default). The shards stay memory-mapped, so
    only the sequences a batch takes are read."""

    def __init__(self, data_dir, split: str, max_shards: int | None = None, seq_frames: int | None = None):
        """`data_dir`: one folder of shards or a list of them (their shards in turn; the first
        `max_shards` of all)."""
        self.shards, self.infos, self.paths = [], [], []
        self._log_energies = {}
        dirs = [data_dir] if isinstance(data_dir, (str, Path)) else list(data_dir)
        for path in [p for d in dirs for p in list_shards(d, split)][:max_shards]:
            meta = json.loads(path.with_suffix(".json").read_text())
            self.shards.append(_random_access(read_targets(path)).reshape(-1, meta["frames_per_mixture"]))
            self.paths.append(path)
            self.infos += meta["mixtures"]
        self.mixture_frames = self.shards[0].shape[1] if self.shards else 0
        self.frames = min(seq_frames or self.mixture_frames, self.mixture_frames)
        self.pieces = self.mixture_frames // self.frames if self.frames else 0
        self.starts = np.cumsum([0] + [len(s) for s in self.shards])

    def __len__(self) -> int:
        return int(self.starts[-1]) * self.pieces

    def take(self, indices) -> np.ndarray:
        """Records (len(indices), frames) of the given sequences."""
        out = np.empty((len(indices), self.frames), FRAME_DTYPE)
        for i in indices:
            s, row, cut = self._locate(i)
            _prefetch(self.shards[s], row, cut)
        for k, i in enumerate(indices):
            s, row, cut = self._locate(i)
            out[k] = self.shards[s][row, cut]
        return out

    def _locate(self, i) -> tuple[int, int, slice]:
        """Sequence i -> (shard, mixture row in it, frames of the piece)."""
        mixture, piece = divmod(int(i), self.pieces)
        s = int(np.searchsorted(self.starts, mixture, side="right")) - 1
        return s, int(mixture - self.starts[s]), slice(piece * self.frames, (piece + 1) * self.frames)

    def log_energies(self, indices) -> np.ndarray:
        """band_log_energies of the sequences `take` gives for the same indices, from a cache file
        beside each shard (<shard>.ly.npy, float16, written on first use)."""
        out = np.empty((len(indices), self.frames, _BANDS), np.float32)
        for i in indices:
            s, row, cut = self._locate(i)
            _prefetch(self._shard_log_energies(s), row, cut)
        for k, i in enumerate(indices):
            s, row, cut = self._locate(i)
            out[k] = self._shard_log_energies(s)[row, cut]
        return out

    def _shard_log_energies(self, s: int) -> np.ndarray:
        if s not in self._log_energies:
            cache = self.paths[s].with_suffix(".ly.npy")
            if not cache.exists() or cache.stat().st_mtime < self.paths[s].stat().st_mtime:
                tmp = cache.with_suffix(f".{os.getpid()}.partial.npy")
                np.save(tmp, band_log_energies(self.shards[s]).astype(np.float16))
                os.replace(tmp, cache)
            self._log_energies[s] = _random_access(np.load(cache, mmap_mode="r"))
        return self._log_energies[s]

    @property
    def hours(self) -> float:
        return len(self) * self.frames * FRAME_SIZE / SAMPLE_RATE / 3600


def main(argv=None) -> int:
    from train.data.corpus import cache_dir
    from train.data.mixer import Mixer

    p = argparse.ArgumentParser(description="Build shards of RNNoise training frames from the mixer.")
    p.add_argument("--corpus", default=None, help="converted corpus (default: the machine's cache)")
    p.add_argument("--out", required=True)
    p.add_argument("--split", choices=("train", "valid"), default="train")
    p.add_argument("--seed", type=int, default=None, help="mixer seed (default 1 for train, 2 for valid)")
    p.add_argument("--hours", type=float, required=True)
    p.add_argument("--seconds", type=float, default=10.0, help="length of one mixture")
    p.add_argument("--shard-minutes", type=float, default=30.0)
    p.add_argument("--snr-range", type=float, nargs=2, metavar=("LO", "HI"), default=None,
                   help="input SNR range of the shards this call adds (default: the mixer's); "
                        "each mixture's SNR is in its shard's JSON")
    p.add_argument("--streams", action="store_true",
                   help="mixtures as stretches of long streams with events (stream_example)")
    p.add_argument("--worker", type=int, default=0, help="this builder builds the shards k with k %% N == K")
    p.add_argument("--workers", type=int, default=1)
    args = p.parse_args(argv)

    seed = args.seed if args.seed is not None else (1 if args.split == "train" else 2)
    per_shard = max(1, int(round(args.shard_minutes * 60 / args.seconds)))
    shards = max(1, int(np.ceil(args.hours * 3600 / (per_shard * args.seconds))))
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    overrides = {"snr_range_db": tuple(args.snr_range)} if args.snr_range else {}
    mixer = Mixer(args.corpus or cache_dir(), split=args.split, seed=seed, **overrides)
    with TargetExtractor() as ex:
        for k in range(args.worker, shards, args.workers):
            if shard_paths(out, args.split, k)[1].exists():
                continue
            t0 = time.time()
            build_shard(mixer, ex, out, args.split, k, per_shard, args.seconds, args.streams)
            print(f"{time.strftime('%H:%M:%S')} {args.split} shard {k + 1}/{shards}: {per_shard} mixtures "
                  f"of {args.seconds:g} s in {time.time() - t0:.0f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
