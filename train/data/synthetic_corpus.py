"""A tiny stand-in corpus with the real corpus's layout, for tests and quick experiments.

"Speech" is voiced-vowel-like harmonic tones with a syllable-rate envelope (one fundamental
per speaker), "noise" is pink noise, chords and short clicks. A few megabytes; seeded.
"""

import math
from pathlib import Path

import numpy as np
import scipy.signal
import soundfile

from .augment import SR
from .corpus import Entry, write_manifest


def _utterance(rng, f0, seconds, band_hz):
    n = int(seconds * SR)
    t = np.arange(n) / SR
    f = f0 * (1 + 0.05 * np.sin(2 * math.pi * rng.uniform(0.5, 2) * t))
    phase = 2 * math.pi * np.cumsum(f) / SR
    x = np.zeros(n)
    for k in range(1, 40):
        if k * f0 > band_hz:
            break
        x += np.sin(k * phase) / k
    x += 0.05 * rng.standard_normal(n)                           # breath and fricatives
    if band_hz < SR / 2:
        x = scipy.signal.sosfilt(scipy.signal.butter(8, band_hz, fs=SR, output="sos"), x)
    syll = 0.5 * (1 - np.cos(2 * math.pi * rng.uniform(3, 5) * t))   # syllable rhythm
    x *= syll * np.hanning(n) ** 0.2
    x *= 10 ** (rng.uniform(-30, -15) / 20) / (np.sqrt(np.mean(x ** 2)) + 1e-12)
    # the recordings' own silence around the utterance: a quiet noise floor
    pad = int(rng.uniform(0.05, 0.2) * SR)
    floor = 1e-4 * rng.standard_normal(n + 2 * pad)
    floor[pad:pad + n] += x
    return floor


def make_synthetic_corpus(out_dir, seed: int = 0, utterances_per_speaker: int = 5) -> Path:
    """Writes manifest.tsv and audio/ under out_dir and returns out_dir.

    train_speech: speakers s0-s3 train, s4-s5 valid; bandlimited_speech (8 kHz band):
    b0-b1 train, b2 valid; train_noise: ambience, music and keyboard-click families on both
    sides of the split.
    """
    out = Path(out_dir)
    rng = np.random.default_rng(seed)
    entries = []

    def add(lst, split, group, speaker, category, x, band, src_sr=SR):
        i = len(entries)
        rel = f"audio/{lst}/synthetic/{i:05d}.wav"
        (out / rel).parent.mkdir(parents=True, exist_ok=True)
        soundfile.write(out / rel, x.astype(np.float32), SR, subtype="FLOAT")
        entries.append(Entry(id=f"syn{i:05d}", list=lst, split=split, group=group,
                             speaker=speaker, category=category, package="synthetic",
                             source=f"synthetic:/{lst}/{speaker}/{i}", src_sr=src_sr, src_ch=1,
                             seconds=x.size / SR, band_hz=band, path=rel))

    speakers = [("train_speech", f"s{k}", "train" if k < 4 else "valid", SR / 2) for k in range(6)]
    speakers += [("bandlimited_speech", f"b{k}", "train" if k < 2 else "valid", 8000.0)
                 for k in range(3)]
    for lst, spk, split, band in speakers:
        f0 = rng.uniform(90, 260)
        for _ in range(utterances_per_speaker):
            x = _utterance(rng, f0, rng.uniform(0.4, 1.5), band)
            add(lst, split, f"lang-{spk}", spk, "speech", x, band, SR if band > 8000 else 16000)

    for split, count in (("train", 3), ("valid", 1)):
        for k in range(count):
            n = int(rng.uniform(2, 6) * SR)
            spectrum = np.fft.rfft(rng.standard_normal(n)) / np.sqrt(np.maximum(np.fft.rfftfreq(n, 1 / SR), 20))
            x = np.fft.irfft(spectrum, n)
            add("train_noise", split, f"amb-{split}{k}", f"amb-{split}{k}", "ambience",
                0.05 * x / np.std(x), SR / 2)
        t = np.arange(int(rng.uniform(3, 5) * SR)) / SR
        chord = sum(np.sin(2 * math.pi * f * t) for f in rng.uniform(200, 800, size=3))
        add("train_noise", split, f"mus-{split}", f"mus-{split}", "music", 0.05 * chord, SR / 2)
        for key in range(3 if split == "train" else 1):
            for press in (0, 1):
                n = int(0.03 * SR)
                click = rng.standard_normal(n) * np.exp(-np.arange(n) / (0.003 * SR))
                fam = f"key-{split}{key}"
                add("train_noise", split, fam, fam, "keyboard", 0.2 * click * (1 - 0.5 * press), SR / 2)
    write_manifest(out / "manifest.tsv", entries)
    return out
