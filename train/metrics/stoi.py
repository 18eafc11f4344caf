"""Short-Time Objective Intelligibility ("An Algorithm for Intelligibility Prediction of
Time-Frequency Weighted Noisy Speech", 2011)."""

import math

import numpy as np
import scipy.signal

FS = 10000            # the measure's own sampling rate
FRAME = 256           # 25.6 ms Hann frames, 50 % overlap
NFFT = 512
BANDS = 15            # one-third octave bands, lowest centre 150 Hz
MIN_CF = 150.0
N_SEG = 30            # 384 ms analysis segments
BETA_DB = -15.0       # lower SDR bound of the clipping
DYN_RANGE_DB = 40.0   # silent frames: more than this below the loudest clean frame


def _to_fs(x: np.ndarray, fs: int) -> np.ndarray:
    if fs == FS:
        return x
    g = math.gcd(int(fs), FS)
    return scipy.signal.resample_poly(x, FS // g, int(fs) // g)


def _frames(x: np.ndarray, win: np.ndarray) -> np.ndarray:
    hop = FRAME // 2
    n = 1 + (x.size - FRAME) // hop if x.size >= FRAME else 0
    idx = np.arange(FRAME)[None, :] + hop * np.arange(n)[:, None]
    return x[idx] * win


def _remove_silent_frames(x, y, win):
    """Drops frames whose clean energy is more than 40 dB below the loudest clean frame and
    rebuilds both signals by overlap-adding the frames that remain."""
    fx, fy = _frames(x, win), _frames(y, win)
    e = 20 * np.log10(np.linalg.norm(fx, axis=1) + np.finfo(float).eps)
    keep = e > e.max() - DYN_RANGE_DB
    fx, fy = fx[keep], fy[keep]
    hop = FRAME // 2
    n = (fx.shape[0] - 1) * hop + FRAME if fx.shape[0] else 0
    xs, ys = np.zeros(n), np.zeros(n)
    for i in range(fx.shape[0]):
        xs[i * hop:i * hop + FRAME] += fx[i]
        ys[i * hop:i * hop + FRAME] += fy[i]
    return xs, ys


def _third_octave_matrix():
    f = np.arange(NFFT // 2 + 1) * FS / NFFT
    cf = MIN_CF * 2.0 ** (np.arange(BANDS) / 3)
    lo, hi = cf * 2 ** (-1 / 6), cf * 2 ** (1 / 6)
    m = np.zeros((BANDS, f.size))
    for j in range(BANDS):
        a = int(np.argmin(np.abs(f - lo[j])))
        b = int(np.argmin(np.abs(f - hi[j])))
        m[j, a:b] = 1.0
    return m


_OBM = _third_octave_matrix()


def stoi(clean, processed, fs: int) -> float:
    """STOI of `processed` against `clean` (time-aligned 1-D signals at fs Hz), about 0..1.

    Both are resampled to 10 kHz; silent frames (by the clean signal) are removed; the
    one-third octave envelopes over 384 ms segments are compared by correlation after the
    processed envelope is normalised to the clean one's energy and clipped at -15 dB SDR.
    """
    x = np.asarray(clean, dtype=np.float64).reshape(-1)
    y = np.asarray(processed, dtype=np.float64).reshape(-1)
    if x.size != y.size:
        raise ValueError(f"length mismatch: clean {x.size}, processed {y.size}")
    x, y = _to_fs(x, fs), _to_fs(y, fs)
    win = np.hanning(FRAME + 2)[1:-1]
    x, y = _remove_silent_frames(x, y, win)
    fx, fy = _frames(x, win), _frames(y, win)
    if fx.shape[0] < N_SEG:
        raise ValueError(f"STOI needs at least {N_SEG} non-silent frames "
                         f"(about 0.4 s of speech), got {fx.shape[0]}")
    X = np.sqrt(_OBM @ (np.abs(np.fft.rfft(fx, NFFT, axis=1)) ** 2).T)    # bands x frames
    Y = np.sqrt(_OBM @ (np.abs(np.fft.rfft(fy, NFFT, axis=1)) ** 2).T)
    xs = np.lib.stride_tricks.sliding_window_view(X, N_SEG, axis=1)     # bands x segs x N
    ys = np.lib.stride_tricks.sliding_window_view(Y, N_SEG, axis=1)
    eps = np.finfo(float).eps
    alpha = np.linalg.norm(xs, axis=2, keepdims=True) / (np.linalg.norm(ys, axis=2, keepdims=True) + eps)
    yn = np.minimum(alpha * ys, xs * (1 + 10 ** (-BETA_DB / 20)))
    xc = xs - xs.mean(axis=2, keepdims=True)
    yc = yn - yn.mean(axis=2, keepdims=True)
    d = np.sum(xc * yc, axis=2) / (np.linalg.norm(xc, axis=2) * np.linalg.norm(yc, axis=2) + eps)
    return float(d.mean())
