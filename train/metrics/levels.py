"""Level metrics of a denoiser's output, with speech activity taken from the clean signal.

Frames are 10 ms. A frame is speech when its clean power is within 40 dB of the loudest
clean frame; it is a pause when its clean power is more than 40 dB below it and no speech
frame lies within 50 ms (so onsets, decays and reverberation tails count as neither).
"""

import numpy as np


def _powers(x, frame):
    x = np.asarray(x, dtype=np.float64).reshape(-1)
    n = x.size // frame
    return np.mean(np.square(x[: n * frame]).reshape(n, frame), axis=1)


def speech_and_pause_frames(clean, sr: int = 48000, range_db: float = 40.0, guard_ms: float = 50.0):
    """(speech, pause) boolean masks over the 10 ms frames of `clean`."""
    frame = sr // 100
    p = _powers(clean, frame)
    if p.size == 0 or p.max() <= 0:
        return np.zeros(p.size, bool), np.ones(p.size, bool)
    speech = p >= p.max() * 10 ** (-range_db / 10)
    guard = int(round(guard_ms / 10))
    near = np.convolve(speech.astype(float), np.ones(2 * guard + 1), mode="same") > 0
    return speech, ~near


def _check(*xs):
    sizes = {np.asarray(x).size for x in xs}
    if len(sizes) != 1:
        raise ValueError(f"signals differ in length: {sorted(sizes)}")


# Noise taken down this far is gone for any listener. An output that is exactly zero in the
# pauses (a gated engine, an oracle) would otherwise read as 300 dB, and a few such mixtures would
# outweigh all the others in an average over mixtures.
PAUSE_ATTEN_CEILING_DB = 60.0


def noise_attenuation_db(noisy, enhanced, clean, sr: int = 48000) -> float:
    """How much quieter the output is than the input in speech pauses, in dB (positive:
    noise removed), at most PAUSE_ATTEN_CEILING_DB. NaN when the clean signal has no pause."""
    _check(noisy, enhanced, clean)
    _, pause = speech_and_pause_frames(clean, sr)
    if not pause.any():
        return float("nan")
    frame = sr // 100
    pin = _powers(noisy, frame)[pause].sum()
    pout = _powers(enhanced, frame)[pause].sum()
    return float(min(10 * np.log10((pin + 1e-30) / (pout + 1e-30)), PAUSE_ATTEN_CEILING_DB))


def speech_level_change_db(clean, enhanced, sr: int = 48000) -> float:
    """Output power over clean power in speech frames, in dB (negative: speech attenuated).
    Residual noise counts in the output power, so read it at moderate or high SNR."""
    _check(clean, enhanced)
    speech, _ = speech_and_pause_frames(clean, sr)
    frame = sr // 100
    pc = _powers(clean, frame)[speech].sum()
    pe = _powers(enhanced, frame)[speech].sum()
    return float(10 * np.log10((pe + 1e-30) / (pc + 1e-30)))


def estimate_delay(reference, delayed, max_delay: int) -> int:
    """Lag in samples (0..max_delay) by which `delayed` trails `reference`, from the peak of
    their cross-correlation. Use it to align a denoiser's output before scoring."""
    r = np.asarray(reference, dtype=np.float64).reshape(-1)
    d = np.asarray(delayed, dtype=np.float64).reshape(-1)
    n = 1 << int(np.ceil(np.log2(r.size + d.size)))
    xc = np.fft.irfft(np.fft.rfft(d, n) * np.conj(np.fft.rfft(r, n)), n)
    return int(np.argmax(xc[: max_delay + 1]))


def onset_level_change_db(clean, enhanced, sr: int = 48000, pause_ms: float = 300.0, onset_ms: float = 100.0,
                          range_db: float = 40.0, floor_db: float = -40.0) -> float:
    """How the first `onset_ms` of each utterance that follows at least `pause_ms` without speech
    come out: output power over clean power in that stretch, in dB, averaged over the onsets
    (negative: the start of the word cut). Each onset counts at least `floor_db` (an onset removed
    altogether, as a gate that zeroes frames does, would otherwise weigh like hundreds of dB and
    swamp the mean). Speech frames as in `speech_and_pause_frames`. NaN
    when the clean signal has no such onset. Residual noise counts in the output power, as in
    `speech_level_change_db`."""
    _check(clean, enhanced)
    speech, _ = speech_and_pause_frames(clean, sr, range_db)
    frame = sr // 100
    pc, pe = _powers(clean, frame), _powers(enhanced, frame)
    need, span = int(round(pause_ms / 10)), int(round(onset_ms / 10))
    out = [max(floor_db, 10 * np.log10((pe[t:t + span].sum() + 1e-30) / (pc[t:t + span].sum() + 1e-30)))
           for t in np.flatnonzero(onset_starts(speech, need)) if t + span <= speech.size]
    return float(np.mean(out)) if out else float("nan")


def onset_starts(speech, pause: int) -> np.ndarray:
    """Speech frames [..., T] (bool) -> bool of the same shape: the frames where speech begins after
    at least `pause` frames without it. The count of quiet frames starts at 0 (what lies before the
    sequence is unknown), so the pause must lie inside it."""
    speech = np.asarray(speech, bool)
    out = np.zeros_like(speech)
    quiet = np.zeros(speech.shape[:-1], np.int64)
    for t in range(speech.shape[-1]):
        s = speech[..., t]
        out[..., t] = s & (quiet >= pause)
        quiet = np.where(s, 0, quiet + 1)
    return out
