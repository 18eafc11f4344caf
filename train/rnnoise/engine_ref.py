"""A numpy model of the RNNoise engine's per-frame processing, written from its formulas: the
high-pass filter, the windowed spectra and band energies, the pitch estimator, the 42 features,
the pitch comb filter, the gain smoothing and the synthesis. It is the independent reference of
the C++ engine's golden test (make_engine_golden.py); the network itself is reference.py's.

Arithmetic is float32 wherever the engine's is (numpy float32 scalars and arrays), except where
the formulas ask for double precision (the high-pass filter, the window and DCT tables, the DCT
scale). Sums whose order is free (correlations, band sums) use numpy's order, so results agree
with the engine to rounding, not bit for bit; the transforms are numpy's, in double precision.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from . import reference
from .table import NoiseModel

F32 = np.float32
FRAME = 480
WINDOW = 960
BINS = 481
BANDS = 22
MAX_LAG = 768
HISTORY = 1728
EDGES = np.array([0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100])


# ---- Tables --------------------------------------------------------------------------------

def _window() -> np.ndarray:
    i = np.arange(FRAME, dtype=np.float64)
    half = np.sin(np.pi / 2 * np.sin(np.pi * (i + 0.5) / WINDOW) ** 2).astype(F32)
    return np.concatenate([half, half[::-1]])


WINDOW_TABLE = _window()
# 1 / sum of w^2, the sum taken in float32 in index order (cumsum adds sequentially).
SPECTRUM_SCALE = F32(1) / np.cumsum(WINDOW_TABLE * WINDOW_TABLE, dtype=F32)[-1]


def _dct_matrix() -> np.ndarray:
    j = np.arange(BANDS, dtype=np.float64)[:, None]
    k = np.arange(BANDS, dtype=np.float64)[None, :]
    d = np.cos((j + 0.5) * k * np.pi / 22).astype(F32)
    d[:, 0] = F32(np.sqrt(0.5))
    return d


DCT = _dct_matrix()

# Per banded bin (0 .. 399): the band whose triangle falls towards it, and f = j / size.
_BIN_BAND = np.zeros(400, dtype=np.int64)
_BIN_FRAC = np.zeros(400, dtype=F32)
for _b in range(BANDS - 1):
    _size = 4 * (EDGES[_b + 1] - EDGES[_b])
    for _j in range(_size):
        _BIN_BAND[4 * EDGES[_b] + _j] = _b
        _BIN_FRAC[4 * EDGES[_b] + _j] = F32(_j) / F32(_size)


# ---- Band helpers --------------------------------------------------------------------------

def band_correlation(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """a, b: complex spectra (481,) -> 22 triangular band sums of Re(a)Re(b) + Im(a)Im(b)."""
    t = (a.real[:400].astype(F32) * b.real[:400].astype(F32) + a.imag[:400].astype(F32) * b.imag[:400].astype(F32))
    out = np.zeros(BANDS, dtype=F32)
    np.add.at(out, _BIN_BAND, (F32(1) - _BIN_FRAC) * t)
    np.add.at(out, _BIN_BAND + 1, _BIN_FRAC * t)
    out[0] *= F32(2)
    out[BANDS - 1] *= F32(2)
    return out


def spread_bands(v: np.ndarray) -> np.ndarray:
    """22 band values -> 481 per-bin values, linear between edges, zero from bin 400 up."""
    v = np.asarray(v, dtype=F32)
    g = np.zeros(BINS, dtype=F32)
    g[:400] = (F32(1) - _BIN_FRAC) * v[_BIN_BAND] + _BIN_FRAC * v[_BIN_BAND + 1]
    return g


def band_dct(x: np.ndarray) -> np.ndarray:
    s = np.asarray(x, dtype=F32) @ DCT  # float32 sums
    return (s.astype(np.float64) * 0.30151134457776363).astype(F32)


def _as_f32_complex(re: np.ndarray, im: np.ndarray) -> np.ndarray:
    """A spectrum kept as float32 real and imaginary parts (complex64)."""
    return (re.astype(F32) + 1j * im.astype(F32)).astype(np.complex64)


def windowed_spectrum(history: np.ndarray, lag: int) -> tuple[np.ndarray, np.ndarray]:
    """Spectrum of the window at `lag`, scaled by 1/480, and its 22 band energies."""
    x = history[MAX_LAG - lag: HISTORY - lag] * WINDOW_TABLE
    spec = np.fft.rfft(x.astype(np.float64))
    re = spec.real.astype(F32) * SPECTRUM_SCALE
    im = spec.imag.astype(F32) * SPECTRUM_SCALE
    im[0] = F32(0)
    im[480] = F32(0)
    s = _as_f32_complex(re, im)
    return s, band_correlation(s, s)


def synthesize(spectrum: np.ndarray, overlap: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """-> (480 output samples, new overlap): unscaled inverse transform, x0.5, window, overlap-add."""
    s = spectrum.astype(np.complex128).copy()
    s[0] = s[0].real
    s[480] = s[480].real
    x = (np.fft.irfft(s, WINDOW) * WINDOW).astype(F32)
    x = x * F32(0.5)
    x = x * WINDOW_TABLE
    return (x[:FRAME] + overlap).astype(F32), x[FRAME:].copy()


# ---- High-pass filter ----------------------------------------------------------------------

B1 = float(F32(1.99599))
A2 = float(F32(0.996))


def highpass(x: np.ndarray, mem: list[float]) -> np.ndarray:
    """(1 - 2z^-1 + z^-2) / (1 - 1.99599 z^-1 + 0.996 z^-2) in double per sample; the output and
    both memories are rounded to float32 after every sample, the updates use y unrounded."""
    m0, m1 = mem
    out = np.empty(len(x), dtype=F32)
    for i, xi in enumerate(x.astype(np.float64)):
        y = m0 + xi
        m0 = float(F32(m1 + B1 * y - 2.0 * xi))
        m1 = float(F32(xi - A2 * y))
        out[i] = F32(y)
    mem[0], mem[1] = m0, m1
    return out


# ---- Pitch -------------------------------------------------------------------------------

PARTNER = {3: 2, 4: 3, 5: 2, 6: 5, 7: 2, 8: 3, 9: 2, 10: 3, 11: 2, 12: 5, 13: 2, 14: 3}


def _dot(a: np.ndarray, b: np.ndarray) -> F32:
    """A correlation sum (any order is allowed): exact products summed in double, then rounded."""
    return F32(np.dot(a.astype(np.float64), b.astype(np.float64)))


def pick_best_two(c: np.ndarray, y: np.ndarray, length: int) -> tuple[int, int]:
    """Two lags of largest c^2 / energy; strict comparisons, so ties keep the lower index."""
    best_num = [F32(-1), F32(-1)]
    best_den = [F32(0), F32(0)]
    best_lag = [0, 1]
    syy = F32(1) + _dot(y[:length], y[:length])
    for i in range(len(c)):
        if c[i] > F32(0):
            num = F32(c[i] * c[i])
            if num * best_den[1] > best_num[1] * syy:
                if num * best_den[0] > best_num[0] * syy:
                    best_num[1], best_den[1], best_lag[1] = best_num[0], best_den[0], best_lag[0]
                    best_num[0], best_den[0], best_lag[0] = num, syy, i
                else:
                    best_num[1], best_den[1], best_lag[1] = num, syy, i
        syy = F32(syy + F32(y[i + length] * y[i + length]) - F32(y[i] * y[i]))
        syy = max(syy, F32(1))
    return best_lag[0], best_lag[1]


def _three_point(a, m, c) -> int:
    if c - a > F32(0.7) * (m - a):
        return 1
    if a - c > F32(0.7) * (m - c):
        return -1
    return 0


def decimate_and_whiten(h: np.ndarray) -> np.ndarray:
    h = h.astype(F32)
    lp = np.empty(864, dtype=F32)
    lp[0] = F32(0.5) * (F32(0.5) * h[1] + h[0])
    lp[1:] = F32(0.5) * (F32(0.5) * (h[1:1727:2] + h[3:1728:2]) + h[2:1727:2])

    ac = np.array([_dot(lp[k:], lp[:864 - k]) for k in range(5)], dtype=F32)
    ac[0] *= F32(1.0001)
    for k in range(1, 5):
        f = F32(0.008) * F32(k)
        ac[k] -= ac[k] * (f * f)

    lpc = np.zeros(4, dtype=F32)
    if ac[0] != 0:
        error = ac[0]
        for i in range(4):
            rr = ac[i + 1]
            for j in range(i):
                rr = rr + lpc[j] * ac[i - j]
            r = -rr / error
            lpc[i] = r
            for j in range((i + 1) // 2):
                a, b = lpc[j], lpc[i - 1 - j]
                lpc[j] = a + r * b
                lpc[i - 1 - j] = b + r * a
            error = error - r * r * error
            if error < F32(0.001) * ac[0]:
                break
    lpc *= np.array([0.9, 0.81, 0.729, 0.6561], dtype=F32)
    c = F32(0.8)
    num = np.array([lpc[0] + c, lpc[1] + c * lpc[0], lpc[2] + c * lpc[1], lpc[3] + c * lpc[2], c * lpc[3]], dtype=F32)
    padded = np.concatenate([np.zeros(5, dtype=F32), lp])
    y = lp.copy()
    for m in range(5):
        y = y + num[m] * padded[4 - m: 4 - m + 864]  # x[i - 1 - m]
    return y.astype(F32)


@dataclass
class Pitch:
    last_period: int = 0
    last_gain: F32 = F32(0)

    def estimate(self, history: np.ndarray) -> int:
        lp = decimate_and_whiten(history)

        # Coarse search at quarter rate: index i is a delay of 192 - i quarter-rate samples.
        qt = lp[384: 384 + 480: 2]
        qh = lp[0: 774: 2]
        corr = np.array([_dot(qt, qh[i: i + 240]) for i in range(147)], dtype=F32)
        b0, b1 = pick_best_two(corr, qh, 240)

        # Fine search at half rate near both candidates: index i is a delay of 384 - i.
        fine = np.zeros(294, dtype=F32)
        for i in range(294):
            if abs(i - 2 * b0) <= 2 or abs(i - 2 * b1) <= 2:
                fine[i] = max(F32(-1), _dot(lp[384:864], lp[i: i + 480]))
        b, _ = pick_best_two(fine, lp, 480)
        offset = _three_point(fine[b - 1], fine[b], fine[b + 1]) if 0 < b < 293 else 0
        t0 = min((768 - (2 * b - offset)) // 2, 383)

        # Removal of period multiples on x = lp[384 .. 864), x[-t] = lp[384 - t].
        x = lp[384:]

        def xcorr(lag: int) -> F32:
            return _dot(x, lp[384 - lag: 864 - lag])

        xx = _dot(x, x)
        xy = xcorr(t0)
        energy = np.zeros(385, dtype=F32)
        energy[0] = xx
        yy = xx
        for t in range(1, 385):
            yy = yy + (lp[384 - t] * lp[384 - t] - x[480 - t] * x[480 - t])
            energy[t] = max(F32(0), yy)
        g0 = xy / np.sqrt(F32(1) + xx * energy[t0])
        best_t, best_g, best_xy, best_yy = t0, g0, xy, energy[t0]
        prev = self.last_period // 2
        prev_gain = self.last_gain
        for k in range(2, 15):
            t1 = (2 * t0 + k) // (2 * k)
            if t1 < 30:
                break
            if k == 2:
                t1b = t0 if t1 + t0 > 384 else t0 + t1
            else:
                t1b = (2 * PARTNER[k] * t0 + k) // (2 * k)
            xy1 = F32(0.5) * (xcorr(t1) + xcorr(t1b))
            yy1 = F32(0.5) * (energy[t1] + energy[t1b])
            g1 = xy1 / np.sqrt(F32(1) + xx * yy1)
            if abs(t1 - prev) <= 1:
                cont = prev_gain
            elif abs(t1 - prev) == 2 and 5 * k * k < t0:
                cont = F32(0.5) * prev_gain
            else:
                cont = F32(0)
            if t1 < 90:
                thr = max(F32(0.4), F32(0.85) * g0 - cont)
            else:
                thr = max(F32(0.3), F32(0.7) * g0 - cont)
            if g1 > thr:
                best_t, best_g, best_xy, best_yy = t1, g1, xy1, yy1
        best_xy = max(F32(0), best_xy)
        pg = F32(1) if best_yy <= best_xy else best_xy / (best_yy + F32(1))
        r = [xcorr(best_t + m - 1) for m in range(3)]
        off = _three_point(r[0], r[1], r[2])
        pg = min(pg, best_g)
        period = max(60, 2 * best_t + off)
        self.last_period = period
        self.last_gain = F32(pg)
        return period


# ---- Frame processing ----------------------------------------------------------------------

@dataclass
class FrameRecord:
    """What one frame leaves behind, as the C++ test reads it from the engine state."""
    period: int
    pitch_gain: float
    vad: float
    silent: bool
    features: np.ndarray         # 42
    band_energy: np.ndarray      # Ex
    pitch_energy: np.ndarray     # Ep
    pitch_correlation: np.ndarray  # Exp, normalised
    gains: np.ndarray            # smoothed gains applied (previous_gains after the frame)
    spectrum: np.ndarray         # X after comb filter and gains (481 complex64)
    output: np.ndarray           # 480 output samples


@dataclass
class Engine:
    model: NoiseModel
    history: np.ndarray = field(default_factory=lambda: np.zeros(HISTORY, dtype=F32))
    highpass_mem: list = field(default_factory=lambda: [0.0, 0.0])
    overlap: np.ndarray = field(default_factory=lambda: np.zeros(FRAME, dtype=F32))
    ring: np.ndarray = field(default_factory=lambda: np.zeros((8, BANDS), dtype=F32))
    ring_index: int = 0
    previous_gains: np.ndarray = field(default_factory=lambda: np.zeros(BANDS, dtype=F32))
    pitch: Pitch = field(default_factory=Pitch)
    network: reference.NetworkState | None = None
    # Replaces the network's gains when set (edge-case fixtures), called with the features.
    gain_override: object = None

    def __post_init__(self):
        self.network = reference.NetworkState(self.model)

    def features(self):
        """-> (silent, features, X, P, Ex, Ep, Exp, period)."""
        h = self.history
        x, ex = windowed_spectrum(h, 0)
        period = self.pitch.estimate(h)
        p, ep = windowed_spectrum(h, period)
        exp = band_correlation(x, p)
        exp = (exp / np.sqrt(ex * ep + F32(0.001))).astype(F32)
        f = np.zeros(42, dtype=F32)
        t = band_dct(exp)
        f[34:40] = t[:6]
        f[34] -= F32(1.3)
        f[35] -= F32(0.9)
        f[40] = F32(period - 300) * F32(0.01)

        ly = np.zeros(BANDS, dtype=F32)
        peak, follow, e = F32(-2), F32(-2), F32(0)
        for i in range(BANDS):
            v = np.log10(ex[i] + F32(0.01))
            v = max(v, peak - F32(7))
            v = max(v, follow - F32(1.5))
            ly[i] = v
            peak = max(peak, v)
            follow = v
            e = e + ex[i]
        if e < F32(0.04):
            return True, np.zeros(42, dtype=F32), x, p, ex, ep, exp, period

        c = band_dct(ly)
        c[0] -= F32(12)
        c[1] -= F32(4)
        f[:22] = c
        self.ring[self.ring_index] = c
        c0 = self.ring[self.ring_index]
        c1 = self.ring[(self.ring_index - 1) % 8]
        c2 = self.ring[(self.ring_index - 2) % 8]
        self.ring_index = (self.ring_index + 1) % 8
        f[0:6] = c0[:6] + c1[:6] + c2[:6]
        f[22:28] = c0[:6] - c2[:6]
        f[28:34] = c0[:6] - F32(2) * c1[:6] + c2[:6]
        v = F32(0)
        for a in range(8):
            d = F32(1e15)
            for b in range(8):
                if b != a:
                    diff = self.ring[a] - self.ring[b]
                    d = min(d, F32(np.sum(diff * diff, dtype=F32)))
            v = v + d
        f[41] = v * F32(0.125) - F32(2.1)
        return False, f, x, p, ex, ep, exp, period

    def process(self, frame: np.ndarray) -> FrameRecord:
        assert len(frame) == FRAME
        self.history[:-FRAME] = self.history[FRAME:].copy()
        self.history[-FRAME:] = highpass(np.asarray(frame, dtype=F32), self.highpass_mem)
        silent, f, x, p, ex, ep, exp, period = self.features()
        vad = F32(0)
        if not silent:
            g, vad = reference.run_network(self.network, f)
            if self.gain_override is not None:
                g = np.asarray(self.gain_override(f), dtype=F32)
            x = comb_filter(x, p, ex, ep, exp, g)
            g = np.fmax(g, F32(0.6) * self.previous_gains).astype(F32)
            self.previous_gains = g
            x = (x * spread_bands(g)).astype(np.complex64)
        out, self.overlap = synthesize(x, self.overlap)
        return FrameRecord(period, float(self.pitch.last_gain), float(vad), silent, f, ex, ep, exp,
                           self.previous_gains.copy(), x, out)


def comb_filter(x, p, ex, ep, exp, g) -> np.ndarray:
    """Mixes in the pitch-delayed spectrum where the band is periodic, then restores Ex."""
    g = np.asarray(g, dtype=F32)
    r = np.where(exp > g, F32(1),
                 (F32(1) - g * g) * (exp * exp) / ((F32(1) - exp * exp) * (g * g) + F32(0.001))).astype(F32)
    r = (np.sqrt(np.minimum(F32(1), np.maximum(F32(0), r))) * np.sqrt(ex / (ep + F32(1e-8)))).astype(F32)
    rf = spread_bands(r)
    x = _as_f32_complex(x.real + rf * p.real, x.imag + rf * p.imag)
    e2 = band_correlation(x, x)
    n = np.sqrt(ex / (e2 + F32(1e-8))).astype(F32)
    nf = spread_bands(n)
    return _as_f32_complex(x.real * nf, x.imag * nf)


def run_stream(model: NoiseModel, samples: np.ndarray, gain_override=None) -> list[FrameRecord]:
    """Samples in the 16-bit range, a whole number of frames, from a fresh engine."""
    engine = Engine(model, gain_override=gain_override)
    return [engine.process(samples[i: i + FRAME]) for i in range(0, len(samples) - FRAME + 1, FRAME)]
