"""Oracle band gains: the best any band-gain method could do, computed from the clean signal.

Each 10 ms frame is analysed with the engines' 960-point power-complementary window, the gain of
each band is sqrt(E_clean / E_noisy) clipped to [0, 1] (energies from the band weights below),
spread back to the bins and applied to the noisy spectrum, then overlap-added. The result is
aligned with the input (the one-frame delay of the analysis is removed).
"""

import numpy as np

FRAME = 480
WINDOW = 960
BINS = 481

RNNOISE_BAND_EDGES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100]


def window() -> np.ndarray:
    i = np.arange(FRAME)
    w = np.sin(0.5 * np.pi * np.sin(np.pi * (i + 0.5) / WINDOW) ** 2)
    return np.concatenate([w, w[::-1]])


def triangular_bands() -> np.ndarray:
    """(22, 481) weights of the RNNoise bands: triangles between edges, nothing above 20 kHz."""
    m = np.zeros((len(RNNOISE_BAND_EDGES), BINS))
    for i in range(len(RNNOISE_BAND_EDGES) - 1):
        lo, hi = 4 * RNNOISE_BAND_EDGES[i], 4 * RNNOISE_BAND_EDGES[i + 1]
        f = np.arange(hi - lo) / (hi - lo)
        m[i, lo:hi] += 1 - f
        m[i + 1, lo:hi] += f
    return m


def erb_widths(sr=48000, fft_size=960, nb_erb=32, min_nb_freqs=2) -> list:
    """Widths in bins of the rectangular ERB bands of the DeepFilterNet engine (they sum to 481)."""
    from train.deepfilter.frontend import erb_band_widths  # the engine's layout, one definition

    return erb_band_widths(sr, fft_size, nb_erb, min_nb_freqs)


def rectangular_bands(widths) -> np.ndarray:
    m = np.zeros((len(widths), BINS))
    start = 0
    for b, w in enumerate(widths):
        m[b, start:start + w] = 1.0
        start += w
    return m


def _stft(x):
    w = window()
    n = (len(x) + FRAME - 1) // FRAME + 1
    padded = np.zeros((n + 1) * FRAME)
    padded[FRAME:FRAME + len(x)] = x
    frames = np.stack([padded[t * FRAME:t * FRAME + WINDOW] * w for t in range(n)])
    return np.fft.rfft(frames, axis=1)


def _istft(spec, length):
    w = window()
    frames = np.fft.irfft(spec, n=WINDOW, axis=1) * w
    out = np.zeros((len(frames) + 1) * FRAME)
    for t, f in enumerate(frames):
        out[t * FRAME:t * FRAME + WINDOW] += f
    return out[FRAME:FRAME + length]


def apply_oracle(noisy, clean, bands: np.ndarray) -> np.ndarray:
    """Noisy signal with per-frame oracle band gains applied (same length, aligned)."""
    noisy = np.asarray(noisy, dtype=np.float64)
    clean = np.asarray(clean, dtype=np.float64)
    xn, xc = _stft(noisy), _stft(clean)
    en = np.abs(xn) ** 2 @ bands.T
    ec = np.abs(xc) ** 2 @ bands.T
    g = np.clip(np.sqrt(ec / np.maximum(en, 1e-20)), 0.0, 1.0)
    # Interpolate the band gains back to bins with the same weights (normalised per bin).
    norm = bands.sum(axis=0)
    gain_bins = (g @ bands) / np.maximum(norm, 1e-12)
    return _istft(xn * gain_bins, len(noisy)).astype(np.float32)


def oracle_rnnoise(noisy, clean):
    return apply_oracle(noisy, clean, triangular_bands())


def oracle_erb(noisy, clean):
    return apply_oracle(noisy, clean, rectangular_bands(erb_widths()))
