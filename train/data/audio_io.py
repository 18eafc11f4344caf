"""Decoding, down-mixing and resampling of corpus source files to 48 kHz mono float32."""

import ctypes
import ctypes.util
import functools
import io
import math

import numpy as np
import scipy.signal
import soundfile

SAMPLE_RATE = 48000

# Resampler design: Kaiser-windowed sinc, 48 zero crossings each side of the centre at the
# lower of the two rates, pass band to 94 % of the lower Nyquist frequency, about -90 dB stop
# band. scipy's default (10 zero crossings, beta 5) leaves images at about -50 dB, audible
# as hiss above 20 kHz once the models are asked to keep the top band clean.
_ZERO_CROSSINGS = 48
_KAISER_BETA = 9.0
_ROLLOFF = 0.94


def _spandsp():
    name = ctypes.util.find_library("spandsp") or "libspandsp.so.2"
    lib = ctypes.CDLL(name)
    lib.g722_decode_init.restype = ctypes.c_void_p
    lib.g722_decode_init.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    lib.g722_decode.restype = ctypes.c_int
    lib.g722_decode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
    lib.g722_decode_free.argtypes = [ctypes.c_void_p]
    return lib


_spandsp_lib = None


def decode_g722(data: bytes) -> tuple[np.ndarray, int]:
    """Decodes a raw 64 kbit/s G.722 stream (as Asterisk stores its prompts) to 16 kHz.

    libsndfile has no G.722 codec; Debian's libspandsp2 provides a small reference decoder.
    """
    global _spandsp_lib
    if _spandsp_lib is None:
        _spandsp_lib = _spandsp()
    lib = _spandsp_lib
    state = lib.g722_decode_init(None, 64000, 0)
    if not state:
        raise RuntimeError("g722_decode_init failed")
    try:
        src = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
        out = np.zeros(2 * len(data) + 16, dtype=np.int16)
        n = lib.g722_decode(state, out.ctypes.data, src, len(data))
    finally:
        lib.g722_decode_free(state)
    return (out[:n].astype(np.float32) / 32768.0)[:, None], 16000


def decode(data: bytes, name: str) -> tuple[np.ndarray, int]:
    """Returns (frames x channels float32, sample rate) for an encoded file held in memory."""
    if name.lower().endswith(".g722"):
        return decode_g722(data)
    x, sr = soundfile.read(io.BytesIO(data), dtype="float32", always_2d=True)
    return x, int(sr)


def to_mono(x: np.ndarray) -> np.ndarray:
    """Down-mixes frames x channels to mono by averaging.

    When the channels largely cancel (phase-inverted stereo tricks), averaging would leave
    almost nothing, so the loudest channel is taken instead.
    """
    if x.ndim == 1:
        return x.astype(np.float32, copy=False)
    if x.shape[1] == 1:
        return x[:, 0].astype(np.float32, copy=True)
    mix = x.mean(axis=1)
    ch_rms = np.sqrt(np.mean(np.square(x, dtype=np.float64), axis=0))
    mix_rms = math.sqrt(float(np.mean(np.square(mix, dtype=np.float64))))
    if ch_rms.max() > 0 and mix_rms < 0.3 * ch_rms.max():
        return x[:, int(np.argmax(ch_rms))].astype(np.float32, copy=True)
    return mix.astype(np.float32)


@functools.lru_cache(maxsize=16)
def _filter(up: int, down: int) -> np.ndarray:
    ratio = max(up, down)
    half = _ZERO_CROSSINGS * ratio
    taps = scipy.signal.firwin(2 * half + 1, _ROLLOFF / ratio, window=("kaiser", _KAISER_BETA))
    return taps  # resample_poly applies the gain of `up` itself


def resample(x: np.ndarray, sr: int, target: int = SAMPLE_RATE) -> np.ndarray:
    """Resamples a mono signal from sr to target with a linear-phase polyphase filter."""
    if sr == target:
        return x.astype(np.float32, copy=False)
    g = math.gcd(int(sr), int(target))
    up, down = target // g, int(sr) // g
    y = scipy.signal.resample_poly(x.astype(np.float64), up, down, window=_filter(up, down))
    return y.astype(np.float32)


def estimate_band_hz(x: np.ndarray, sr: int = SAMPLE_RATE, src_sr: int = SAMPLE_RATE) -> float:
    """Frequency (Hz) where the file's content ends: the lowest cliff in its spectrum.

    Long-term spectrum (Welch, 23 Hz bins, 200 Hz median smoothing against tonal spikes).
    A cliff at f: the median level over the kHz below f is at least 18 dB above the highest
    level 0.4-4 kHz above f, and nothing above f comes within 60 dB of the strongest level
    between 200 Hz and 4 kHz. Codec low-passes and resampling edges are cliffs; speech
    falls off gradually. Without a cliff the band is the source's Nyquist frequency.
    """
    nyq = 0.5 * min(sr, src_sr)
    if x.size < 2048 or not np.any(x):
        return float(nyq)
    f, p = scipy.signal.welch(x.astype(np.float64), fs=sr, nperseg=2048, noverlap=1024)
    s = scipy.signal.medfilt(10 * np.log10(p + 1e-30), 9)
    ref = s[(f >= 200) & (f <= 4000)].max()
    df = f[1] - f[0]
    n_below, n_gap, n_above = int(1000 / df), int(400 / df), int(4000 / df)
    rest = np.maximum.accumulate(s[::-1])[::-1]          # rest[i]: highest level from bin i up
    for i in np.nonzero((f >= 3000) & (f <= nyq))[0]:
        if i + n_gap >= f.size:
            break
        below = np.median(s[i - n_below:i + 1])
        above = s[i + n_gap:i + n_above].max()
        if below - above >= 18.0 and rest[i + n_gap] <= ref - 60.0:
            return float(f[i])
    return float(nyq)
