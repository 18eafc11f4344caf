"""Writes the golden data of the C++ engine test (tests/rnnoise/engine_golden_test.cpp): for each
stored input stream, what engine_ref.py computes frame by frame from a fresh engine state with
the shipped weight table.

    /usr/bin/python3 -m train.rnnoise.make_engine_golden                 (goldens from the stored inputs)
    /usr/bin/python3 -m train.rnnoise.make_engine_golden --speech DIR    (also remake the inputs)

Inputs, tests/rnnoise/data/engine_<stream>.wav, 48 kHz mono 16-bit PCM; the engine sees the
integer sample values as they are (its 16-bit range):
    speech      1.2 s: four syllables of a recorded voice (the CC-BY-3.0 "5.ogg" recordings of
                the Debian package gcin-voice; `apt-get download gcin-voice`, `dpkg-deb -x`,
                then --speech <root>/usr/share/gcin-voice/ogg), resampled to 48 kHz, with a
                low hum and seeded pink noise
    synthetic   0.85 s: digital silence, a harmonic voice gliding from 90 to 380 Hz, pulse
                trains at the shortest (60) and longest (767) periods, loud white noise with a
                22 kHz tone, a clipped square wave, a loud low tone over a faint floor, and
                faint frames followed by loud noise

Goldens, tests/rnnoise/data/engine_<stream>_golden.bin (train/deepfilter/golden.py format), F
frames, K = every SPECTRUM_STRIDE-th frame:
    period [F], pitch_gain [F], vad [F]      pitch period, pitch gain, voice probability
    features [F, 42]
    band_energy, pitch_energy, pitch_correlation [F, 22]    Ex, Ep and normalised Exp
    gains [F, 22]                            the smoothed gains applied (zero until the first
                                             non-silent frame, then held over silent frames)
    output_band_energy [F, 22]               band energies of the spectrum after comb filter
                                             and gains
    spectrum_frames [K]; spectrum [K, 481, 2]; output [K, 480]
                                             that spectrum (re, im) and the frame's output
tests/rnnoise/data/engine_golden.sha256 holds the SHA-256 of the weight table used.

tests/rnnoise/data/engine_pitch_golden.bin: period [F] and pitch_gain [F] of the pitch estimator
alone (after the high-pass filter) on pitch_stress_signal(), which the C++ test makes itself.
"""

from __future__ import annotations

import argparse
import hashlib
import sys
import wave
from pathlib import Path

import numpy as np

from ..deepfilter.golden import read_golden, write_golden
from . import engine_ref
from .table import NoiseModel

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "rnnoise" / "data"
TABLE = ROOT / "assets" / "rnnoise_weights.bin"
MANIFEST = "engine_golden.sha256"
PITCH_GOLDEN = "engine_pitch_golden.bin"
STREAMS = ("speech", "synthetic")
SPECTRUM_STRIDE = 10
RATE = 48000
FRAME = engine_ref.FRAME
SYLLABLES = ("ㄊㄧ2", "ㄏㄣ2", "ㄑㄧㄝ3", "ㄙ")


def wav_path(stream: str, data: Path = DATA) -> Path:
    return data / f"engine_{stream}.wav"


def golden_path(stream: str, data: Path = DATA) -> Path:
    return data / f"engine_{stream}_golden.bin"


def write_wav(path: Path, samples: np.ndarray) -> None:
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.astype("<i2").tobytes())


def read_wav(path: Path) -> np.ndarray:
    with wave.open(str(path), "rb") as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, RATE), path
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32)


def _to_int16(x: np.ndarray, frames: int) -> np.ndarray:
    out = np.zeros(frames * FRAME)
    out[: min(len(x), len(out))] = x[: len(out)]
    return np.clip(np.round(out), -32768, 32767).astype(np.int16)


def _pink(n: int, rng: np.random.Generator) -> np.ndarray:
    spec = np.fft.rfft(rng.standard_normal(n)) / np.sqrt(np.maximum(np.fft.rfftfreq(n, 1 / RATE), 50.0))
    x = np.fft.irfft(spec, n)
    return x / x.std()


def speech_input(root: Path) -> np.ndarray:
    import soundfile
    from scipy.signal import resample_poly

    parts = [np.zeros(int(0.05 * RATE))]
    for name in SYLLABLES:
        x, sr = soundfile.read(root / name / "5.ogg", dtype="float64")
        assert sr == 44100, (name, sr)
        parts += [resample_poly(x, 160, 147), np.zeros(int(0.02 * RATE))]
    voice = np.concatenate(parts)
    voice *= 14000 / np.abs(voice).max()
    n = 120 * FRAME
    t = np.arange(n) / RATE
    rng = np.random.default_rng(21)
    hum = 150 * np.sin(2 * np.pi * 50 * t) + 60 * np.sin(2 * np.pi * 150 * t + 1.0)
    return _to_int16(voice[:n] + hum + 120 * _pink(n, rng), 120)


def synthetic_input() -> np.ndarray:
    rng = np.random.default_rng(5)
    seg = 10 * FRAME
    t = np.arange(seg) / RATE
    parts = [np.zeros(4 * FRAME)]                              # digital silence: silent frames
    parts.append(rng.standard_normal(2 * FRAME) * 0.4)         # near the silence threshold
    f0 = 90 * (380 / 90) ** (np.arange(2 * seg) / (2 * seg))   # gliding harmonic voice
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    voice = sum(np.sin(k * phase) / k for k in range(1, 40))
    # Faded in over three frames: behind a sudden onset the pitch gain divides two float32
    # energies that are both rounding residue, which no two summation orders agree on.
    voice *= np.minimum(1.0, np.arange(2 * seg) / (3 * FRAME)) ** 2
    parts.append(5000 * voice / np.abs(voice).max() + rng.standard_normal(2 * seg) * 30)
    for period in (60, 770):                                   # the two extreme periods
        pulses = np.zeros(seg)
        pulses[::period] = 12000
        parts.append(pulses + rng.standard_normal(seg) * 20)
    noise = rng.standard_normal(seg) * 3000 + 2000 * np.sin(2 * np.pi * 22000 * t)
    parts.append(noise)
    square = np.where(np.sin(2 * np.pi * 210 * t) >= 0, 40000.0, -40000.0)  # clipped at full scale
    parts.append(square)
    # A loud low tone over a faint noise floor: band energies spanning seven decades, so that the
    # floors of the log spectrum take over above it. (A fainter floor would leave the high bands
    # to the rounding noise of the engine's float32 transform, on which no two transforms agree.)
    parts.append(20000 * np.sin(2 * np.pi * 310 * np.arange(6 * FRAME) / RATE) + rng.standard_normal(6 * FRAME) * 28)
    # Faint frames fill the cepstrum ring, then loud noise starts at once: its cepstrum lies far
    # from every other in the ring.
    parts.append(rng.standard_normal(10 * FRAME) * 0.4)
    parts.append(rng.standard_normal(3 * FRAME) * 10000)
    x = np.concatenate(parts)
    return _to_int16(x, len(x) // FRAME)


PITCH_SEGMENTS = 95
PITCH_SEGMENT_FRAMES = 8


def pitch_stress_signal() -> np.ndarray:
    """Pulse trains whose period, glide, level and noise change every 80 ms, from integer
    arithmetic alone so the C++ test makes the same samples (engine_golden_test.cpp). Noise from
    a 31-bit linear congruential generator; each pulse is A, -A/2, A/4, -A/8. The first 45
    segments spread the periods over the whole range, the rest favour short periods (the
    estimator's second threshold) with steeper glides."""
    state, next_pulse, n = 12345, 0, 0
    out = np.zeros(PITCH_SEGMENTS * PITCH_SEGMENT_FRAMES * FRAME, dtype=np.int64)
    for s in range(PITCH_SEGMENTS):
        if s < 45:
            p0, slope, amp, shift = 62 + s * 97 % 700, s % 5 - 2, 6000 + s * 1231 % 14000, 3 + s % 4
        else:
            p0 = 62 + s * 97 % 700 if s % 2 == 0 else 64 + s * 37 % 130
            slope, amp, shift = s % 7 - 3, 6000 + s * 1231 % 14000, 3 + s % 4
        for f in range(PITCH_SEGMENT_FRAMES):
            period = max(40, p0 + slope * f)
            for _ in range(FRAME):
                state = (1103515245 * state + 12345) % 2**31
                v = (((state >> 16) & 0x7FFF) - 16384) >> shift
                k = n - next_pulse
                if 0 <= k < 4:
                    v += (amp, -(amp // 2), amp // 4, -(amp // 8))[k]
                    if k == 3:
                        next_pulse += period
                out[n] = v
                n += 1
    return out.astype(np.float32)


def pitch_tensors(samples: np.ndarray) -> dict[str, np.ndarray]:
    """Period and pitch gain per frame from the high-pass filter and the pitch estimator alone."""
    pitch, history, mem = engine_ref.Pitch(), np.zeros(engine_ref.HISTORY, np.float32), [0.0, 0.0]
    periods, gains = [], []
    for t in range(len(samples) // FRAME):
        history = np.concatenate([history[FRAME:], engine_ref.highpass(samples[t * FRAME:(t + 1) * FRAME], mem)])
        periods.append(pitch.estimate(history))
        gains.append(pitch.last_gain)
    return {"period": np.array(periods, np.float32), "pitch_gain": np.array(gains, np.float32)}


def golden_tensors(model: NoiseModel, samples: np.ndarray) -> dict[str, np.ndarray]:
    records = engine_ref.run_stream(model, samples)
    stack = lambda key: np.stack([getattr(r, key) for r in records]).astype(np.float32)  # noqa: E731
    picked = list(range(SPECTRUM_STRIDE - 1, len(records), SPECTRUM_STRIDE))
    spectra = np.stack([records[k].spectrum for k in picked])
    return {
        "period": np.array([r.period for r in records], dtype=np.float32),
        "pitch_gain": np.array([r.pitch_gain for r in records], dtype=np.float32),
        "vad": np.array([r.vad for r in records], dtype=np.float32),
        "features": stack("features"),
        "band_energy": stack("band_energy"),
        "pitch_energy": stack("pitch_energy"),
        "pitch_correlation": stack("pitch_correlation"),
        "gains": stack("gains"),
        "output_band_energy": np.stack([engine_ref.band_correlation(r.spectrum, r.spectrum) for r in records]),
        "spectrum_frames": np.array(picked, dtype=np.float32),
        "spectrum": np.stack([spectra.real, spectra.imag], axis=-1).astype(np.float32),
        "output": np.stack([records[k].output for k in picked]).astype(np.float32),
    }


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Write the golden data of the C++ engine test.")
    parser.add_argument("--speech", type=Path, help="gcin-voice's ogg folder: remake the stored inputs")
    parser.add_argument("--out", type=Path, default=DATA)
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    if args.speech:
        write_wav(wav_path("speech", args.out), speech_input(args.speech))
        write_wav(wav_path("synthetic", args.out), synthetic_input())
    table = TABLE.read_bytes()
    model = NoiseModel.from_bytes(table)
    for stream in STREAMS:
        samples = read_wav(wav_path(stream, args.out))
        tensors = golden_tensors(model, samples)
        size = write_golden(golden_path(stream, args.out), tensors)
        silent = int(np.sum(tensors["vad"] == 0))
        print(f"{stream}: {len(samples) // FRAME} frames ({silent} silent), golden {size} bytes, periods "
              f"{int(tensors['period'].min())}..{int(tensors['period'].max())}")
    pitch = pitch_tensors(pitch_stress_signal())
    size = write_golden(args.out / PITCH_GOLDEN, pitch)
    print(f"pitch stress: {len(pitch['period'])} frames, golden {size} bytes")
    (args.out / MANIFEST).write_text(f"{hashlib.sha256(table).hexdigest()}  assets/rnnoise_weights.bin\n")
    return 0


def stored_goldens(data: Path = DATA) -> dict[str, dict[str, np.ndarray]]:
    return {s: read_golden(golden_path(s, data)) for s in STREAMS}


if __name__ == "__main__":
    sys.exit(main())
