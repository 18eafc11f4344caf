"""Signal generators and random processing used by the mixer. All at 48 kHz, float64 inside.

Every function takes a numpy Generator, so a mixture is fully determined by its seed.
"""

import math

import numpy as np
import scipy.signal

SR = 48000
FRAME = 480          # 10 ms: the unit of speech activity, as in the engines


# ---------------------------------------------------------------- levels and activity

def frame_powers(x: np.ndarray, frame: int = FRAME) -> np.ndarray:
    n = x.size // frame
    if n == 0:
        return np.array([float(np.mean(np.square(x, dtype=np.float64)))]) if x.size else np.zeros(1)
    return np.mean(np.square(x[: n * frame].reshape(n, frame), dtype=np.float64), axis=1)


def active_frames(x: np.ndarray, range_db: float = 40.0, frame: int = FRAME) -> np.ndarray:
    """10 ms frames of a speech signal whose power is within range_db of its loudest frame."""
    p = frame_powers(x, frame)
    top = p.max()
    if top <= 0:
        return np.zeros(p.size, dtype=bool)
    return p >= top * 10 ** (-range_db / 10)


def active_power(x: np.ndarray, range_db: float = 40.0) -> float:
    """Mean power of the active 10 ms frames (0 for silence)."""
    p = frame_powers(x)
    act = active_frames(x, range_db)
    return float(p[act].mean()) if act.any() else 0.0


def snr_db(speech: np.ndarray, noise: np.ndarray) -> float:
    """The mixer's SNR: active-speech power over the mean noise power of the whole segment.

    Active speech is every 10 ms frame within 40 dB of the segment's loudest speech frame, so
    pauses between utterances and the recordings' own noise floor do not dilute it. The
    noise is averaged over all samples, pauses included.
    """
    ps = active_power(speech)
    pn = float(np.mean(np.square(noise, dtype=np.float64)))
    return 10 * math.log10(max(ps, 1e-30) / max(pn, 1e-30))


# ---------------------------------------------------------------- second-order filters

def biquad(kind: str, f0: float, gain_db: float = 0.0, q: float = 0.707, sr: int = SR):
    """RBJ audio-EQ-cookbook biquad as an (1, 6) second-order-section array."""
    a_lin = 10 ** (gain_db / 40)
    w0 = 2 * math.pi * min(f0, 0.49 * sr) / sr
    cw, sw = math.cos(w0), math.sin(w0)
    alpha = sw / (2 * q)
    if kind == "peak":
        b = [1 + alpha * a_lin, -2 * cw, 1 - alpha * a_lin]
        a = [1 + alpha / a_lin, -2 * cw, 1 - alpha / a_lin]
    elif kind in ("lowshelf", "highshelf"):
        s = 2 * math.sqrt(a_lin) * alpha
        if kind == "lowshelf":
            b = [a_lin * ((a_lin + 1) - (a_lin - 1) * cw + s), 2 * a_lin * ((a_lin - 1) - (a_lin + 1) * cw),
                 a_lin * ((a_lin + 1) - (a_lin - 1) * cw - s)]
            a = [(a_lin + 1) + (a_lin - 1) * cw + s, -2 * ((a_lin - 1) + (a_lin + 1) * cw),
                 (a_lin + 1) + (a_lin - 1) * cw - s]
        else:
            b = [a_lin * ((a_lin + 1) + (a_lin - 1) * cw + s), -2 * a_lin * ((a_lin - 1) + (a_lin + 1) * cw),
                 a_lin * ((a_lin + 1) + (a_lin - 1) * cw - s)]
            a = [(a_lin + 1) - (a_lin - 1) * cw + s, 2 * ((a_lin - 1) - (a_lin + 1) * cw),
                 (a_lin + 1) - (a_lin - 1) * cw - s]
    elif kind == "lowpass":
        b = [(1 - cw) / 2, 1 - cw, (1 - cw) / 2]
        a = [1 + alpha, -2 * cw, 1 - alpha]
    elif kind == "highpass":
        b = [(1 + cw) / 2, -(1 + cw), (1 + cw) / 2]
        a = [1 + alpha, -2 * cw, 1 - alpha]
    elif kind == "bandpass":
        b = [alpha, 0.0, -alpha]
        a = [1 + alpha, -2 * cw, 1 - alpha]
    else:
        raise ValueError(kind)
    return np.array([[b[0] / a[0], b[1] / a[0], b[2] / a[0], 1.0, a[1] / a[0], a[2] / a[0]]])


def random_eq(rng: np.random.Generator, max_fc: float = 20000.0, max_gain_db: float = 8.0):
    """One to three random second-order sections (shelves and peaks) with their description."""
    sections, desc = [], []
    for _ in range(int(rng.integers(1, 4))):
        kind = str(rng.choice(["peak", "peak", "lowshelf", "highshelf"]))
        if kind == "lowshelf":
            f0 = float(np.exp(rng.uniform(np.log(60), np.log(600))))
        elif kind == "highshelf":
            f0 = float(np.exp(rng.uniform(np.log(1500), np.log(max_fc / 1.5))))
        else:
            f0 = float(np.exp(rng.uniform(np.log(80), np.log(max_fc))))
        g = float(rng.uniform(-max_gain_db, max_gain_db))
        q = float(np.exp(rng.uniform(np.log(0.5), np.log(3.0)))) if kind == "peak" else 0.707
        sections.append(biquad(kind, f0, g, q))
        desc.append((kind, round(f0, 1), round(g, 2), round(q, 3)))
    return np.concatenate(sections), desc


def apply_sos(sos: np.ndarray, x: np.ndarray) -> np.ndarray:
    return scipy.signal.sosfilt(sos, x)


def lowpass_sos(cutoff_hz: float) -> np.ndarray:
    """Steep low-pass (elliptic, 0.1 dB ripple; -40 dB at 1.05x and -90 dB from 1.1x the
    cutoff), like a codec's or converter's anti-alias filter."""
    return scipy.signal.ellip(12, 0.1, 90, cutoff_hz, btype="low", fs=SR, output="sos")


# ---------------------------------------------------------------- synthetic noises

def colored_noise(rng: np.random.Generator, n: int, alpha: float) -> np.ndarray:
    """Gaussian noise with power spectrum 1/f^alpha (alpha 0 white, 1 pink, 2 brown), unit power."""
    spectrum = rng.standard_normal(n // 2 + 1) + 1j * rng.standard_normal(n // 2 + 1)
    f = np.fft.rfftfreq(n, 1 / SR)
    f[0] = f[1] if n > 1 else 1.0
    shape = np.maximum(f, 20.0) ** (-alpha / 2)      # flatten below 20 Hz: no DC drift
    x = np.fft.irfft(spectrum * shape, n)
    return x / (np.sqrt(np.mean(x ** 2)) + 1e-20)


def hum(rng: np.random.Generator, n: int):
    """Mains hum: 50 or 60 Hz (+-0.5 %) with 3-25 harmonics of random, mostly falling level,
    odd harmonics often stronger (rectifier buzz), slow level wander."""
    f0 = float(rng.choice([50.0, 60.0])) * (1 + rng.uniform(-0.005, 0.005))
    k_max = int(rng.integers(3, 26))
    tilt = rng.uniform(3, 12)                       # dB per octave fall-off
    odd_boost = rng.uniform(0, 10)
    t = np.arange(n) / SR
    x = np.zeros(n)
    for k in range(1, k_max + 1):
        if k * f0 >= 0.45 * SR:
            break
        lvl = -tilt * math.log2(k) + (odd_boost if k % 2 else 0) + rng.uniform(-6, 6)
        x += 10 ** (lvl / 20) * np.sin(2 * math.pi * k * f0 * t + rng.uniform(0, 2 * math.pi))
    wander = 1 + rng.uniform(0, 0.1) * np.sin(2 * math.pi * rng.uniform(0.05, 0.5) * t
                                              + rng.uniform(0, 2 * math.pi))
    x *= wander
    return x / (np.sqrt(np.mean(x ** 2)) + 1e-20), {"f0": round(f0, 3), "harmonics": k_max}


def fan(rng: np.random.Generator, n: int):
    """Fan: low-passed broadband air noise, blade-pass tone with harmonics, slow modulation."""
    t = np.arange(n) / SR
    air = colored_noise(rng, n, rng.uniform(0.5, 1.5))
    fc = float(np.exp(rng.uniform(np.log(300), np.log(6000))))
    air = scipy.signal.sosfilt(scipy.signal.butter(2, fc, fs=SR, output="sos"), air)
    air = apply_sos(random_eq(rng, max_gain_db=6)[0], air)
    air /= np.sqrt(np.mean(air ** 2)) + 1e-20
    blade = float(rng.uniform(20, 300))             # rpm/60 * blades
    wobble = 1 + 0.01 * np.sin(2 * math.pi * rng.uniform(0.05, 0.3) * t)
    phase = 2 * math.pi * np.cumsum(blade * wobble) / SR
    tones = np.zeros(n)
    for k in range(1, int(rng.integers(1, 6)) + 1):
        tones += 10 ** (-(k - 1) * rng.uniform(3, 9) / 20) * np.sin(k * phase + rng.uniform(0, 6.3))
    tones /= np.sqrt(np.mean(tones ** 2)) + 1e-20
    tone_db = rng.uniform(-25, -3)
    mod = 1 + rng.uniform(0, 0.3) * np.sin(2 * math.pi * rng.uniform(0.1, 2.0) * t + rng.uniform(0, 6.3))
    x = (air + 10 ** (tone_db / 20) * tones) * mod
    return x / (np.sqrt(np.mean(x ** 2)) + 1e-20), {"air_fc": round(fc, 1), "blade_hz": round(blade, 2),
                                                    "tone_db": round(tone_db, 1)}


# ---------------------------------------------------------------- rooms

def synthetic_rir(rng: np.random.Generator, rt60: float):
    """Room impulse response: direct path, sparse early reflections (1-50 ms), then an
    exponentially decaying noise tail whose decay is faster at high frequencies.

    Returns (rir, direct_index). The direct path has amplitude 1.
    """
    length = int(min(1.5 * rt60 + 0.05, 2.0) * SR)
    pre = int(rng.uniform(0.0005, 0.004) * SR)       # source distance, before the direct path
    h = np.zeros(length + pre)
    h[pre] = 1.0
    for _ in range(int(rng.integers(4, 15))):
        d = pre + int(rng.uniform(0.001, 0.05) * SR)
        if d < h.size:
            h[d] += rng.uniform(0.1, 0.7) * rng.choice([-1, 1]) * math.exp(-6.9 * (d - pre) / SR / rt60)
    t = np.arange(h.size - pre) / SR
    tail = np.zeros(h.size - pre)
    edges = [0, 250, 500, 1000, 2000, 4000, 8000, 0.5 * SR]
    for lo, hi in zip(edges[:-1], edges[1:]):
        fc = math.sqrt(max(lo, 60) * hi)
        band_rt = rt60 * min(1.3, max(0.3, (1000 / fc) ** 0.25))
        noise = rng.standard_normal(t.size)
        if lo == 0:
            sos = scipy.signal.butter(4, hi, btype="low", fs=SR, output="sos")
        elif hi >= 0.5 * SR:
            sos = scipy.signal.butter(4, lo, btype="high", fs=SR, output="sos")
        else:
            sos = scipy.signal.butter(4, [lo, hi], btype="band", fs=SR, output="sos")
        tail += scipy.signal.sosfilt(sos, noise) * np.exp(-6.9 * t / band_rt)
    onset = np.clip(t / 0.005, 0, 1)                  # the diffuse tail builds up over 5 ms
    tail *= onset
    # direct-to-reverberant ratio between -6 and +12 dB
    drr_db = rng.uniform(-6, 12)
    tail *= math.sqrt(1.0 / (np.sum(tail ** 2) + 1e-20) / 10 ** (drr_db / 10))
    h[pre:] += tail
    return h, pre, {"rt60": round(rt60, 3), "drr_db": round(drr_db, 2)}


def early_part(rir: np.ndarray, direct: int, early_ms: float = 50.0) -> np.ndarray:
    """The RIR up to early_ms after the direct path, with a 5 ms raised-cosine fade."""
    end = min(rir.size, direct + int(early_ms * SR / 1000))
    h = rir[:end].copy()
    fade = min(int(0.005 * SR), end)
    h[end - fade:] *= 0.5 * (1 + np.cos(np.linspace(0, math.pi, fade)))
    return h


# ---------------------------------------------------------------- speech

def speed_perturb(x: np.ndarray, factor: float) -> np.ndarray:
    """Plays x `factor` times faster (tempo and pitch together) by resampling."""
    up = 200
    down = int(round(up * factor))
    g = math.gcd(up, down)
    return scipy.signal.resample_poly(x, up // g, down // g)


def trim_silence(x: np.ndarray, range_db: float = 45.0, margin_s: float = 0.03) -> np.ndarray:
    """Cuts leading and trailing frames more than range_db below the loudest frame."""
    act = active_frames(x, range_db)
    if not act.any():
        return x[:0]
    idx = np.nonzero(act)[0]
    m = int(margin_s * SR)
    return x[max(0, idx[0] * FRAME - m): min(x.size, (idx[-1] + 1) * FRAME + m)]


def fade_edges(x: np.ndarray, ms: float = 5.0) -> np.ndarray:
    n = min(int(ms * SR / 1000), x.size // 2)
    if n > 0:
        w = 0.5 * (1 - np.cos(np.linspace(0, math.pi, n)))
        x = x.copy()
        x[:n] *= w
        x[-n:] *= w[::-1]
    return x


def time_stretch(x: np.ndarray, rate: float, frame: int = 1536, tolerance: int = 384) -> np.ndarray:
    """x played `rate` times as fast without changing its pitch (WSOLA: Hann-windowed frames at half
    overlap, each taken within +-`tolerance` samples of its nominal place where it continues the
    previous one best). The result has round(len(x) / rate) samples."""
    x = np.asarray(x, dtype=np.float64)
    n_out = int(round(x.size / rate))
    hs = frame // 2
    win = np.hanning(frame + 2)[1:-1]              # sums to ~1 at half overlap
    pad = np.concatenate([np.zeros(tolerance + frame), x, np.zeros(tolerance + 2 * frame)])
    base = tolerance + frame                       # index of x[0] in pad
    out = np.zeros(n_out + 2 * frame)
    norm = np.zeros_like(out)
    prev = base - hs                               # input start of the previous frame
    for k in range((n_out + frame) // hs + 1):
        nominal = base - hs + int(round(k * hs * rate))
        if k == 0:
            start = nominal
        else:
            natural = pad[prev + hs: prev + hs + frame]
            lo = nominal - tolerance
            region = pad[lo: lo + frame + 2 * tolerance]
            xc = scipy.signal.correlate(region, natural, mode="valid", method="fft")
            start = lo + int(np.argmax(xc)) if np.any(natural) else nominal
        seg = pad[start: start + frame]
        at = k * hs
        if at + frame > out.size:
            break
        out[at: at + frame] += seg * win
        norm[at: at + frame] += win
        prev = start
    # output sample i sits at out[i + hs]: the first frame starts half a frame before x[0]
    y = out[hs: hs + n_out] / np.maximum(norm[hs: hs + n_out], 1e-3)
    return y


def pitch_shift(x: np.ndarray, semitones: float) -> np.ndarray:
    """x with its pitch moved by `semitones` and its timing kept (same length): played faster or
    slower by resampling, then stretched back in time."""
    factor = 2.0 ** (semitones / 12.0)
    y = time_stretch(speed_perturb(x, factor), 1.0 / factor)
    return np.pad(y[: x.size], (0, max(0, x.size - y.size)))


def mic_colouration(rng: np.random.Generator):
    """A microphone's response as second-order sections: a low cut (60-250 Hz), a presence peak
    (+1..+8 dB at 2-7 kHz), sometimes a proximity bass lift, a gentle high roll-off (7-20 kHz)."""
    sections = [scipy.signal.butter(2, float(rng.uniform(60, 250)), btype="high", fs=SR, output="sos")]
    desc = [("highpass", round(float(sections[0][0, 0]), 4))]
    f0, g = float(rng.uniform(2000, 7000)), float(rng.uniform(1, 8))
    sections.append(biquad("peak", f0, g, float(rng.uniform(0.7, 2.0))))
    desc.append(("presence", round(f0, 1), round(g, 2)))
    if rng.random() < 0.3:
        f0, g = float(rng.uniform(100, 300)), float(rng.uniform(0, 6))
        sections.append(biquad("lowshelf", f0, g))
        desc.append(("proximity", round(f0, 1), round(g, 2)))
    fc = float(rng.uniform(7000, 20000))
    sections.append(scipy.signal.butter(2, fc, btype="low", fs=SR, output="sos"))
    desc.append(("rolloff", round(fc, 1)))
    return np.concatenate(sections), desc


def level_drift(rng: np.random.Generator, n: int, depth_db: float):
    """A slow gain curve (the talker moving, turning away): a few sinusoids of 0.05-0.7 Hz whose
    sum swings within +-depth_db dB."""
    t = np.arange(n) / SR
    db = np.zeros(n)
    for _ in range(3):
        db += np.sin(2 * math.pi * rng.uniform(0.05, 0.7) * t + rng.uniform(0, 2 * math.pi))
    db *= depth_db / 3
    return 10 ** (db / 20)


STEADY_KINDS = ("pink", "brown", "fan")


def steady_noise(rng: np.random.Generator, n: int):
    """Stationary noise, unit power: pink (1/f), brown (1/f^2) or fan-like (pink air noise low-passed
    at 400-4000 Hz with a steady blade tone and harmonics), with no level change over time."""
    kind = STEADY_KINDS[int(rng.integers(len(STEADY_KINDS)))]
    if kind == "pink":
        x = colored_noise(rng, n, 1.0)
    elif kind == "brown":
        x = colored_noise(rng, n, 2.0)
    else:
        air = colored_noise(rng, n, 1.0)
        fc = float(np.exp(rng.uniform(np.log(400), np.log(4000))))
        air = scipy.signal.sosfilt(scipy.signal.butter(2, fc, fs=SR, output="sos"), air)
        air /= np.sqrt(np.mean(air ** 2)) + 1e-20
        blade = float(rng.uniform(30, 200))
        phase = 2 * math.pi * blade * np.arange(n) / SR
        tones = sum(10 ** (-(k - 1) * 6 / 20) * np.sin(k * phase + rng.uniform(0, 6.3)) for k in range(1, 4))
        tones /= np.sqrt(np.mean(tones ** 2)) + 1e-20
        x = air + 10 ** (rng.uniform(-25, -8) / 20) * tones
    return x / (np.sqrt(np.mean(x ** 2)) + 1e-20), {"steady": kind}
