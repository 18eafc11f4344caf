"""How steady a denoiser's output is in speech pauses: a gate that switches between digital
silence and bursts of noise on stationary noise is heard as flutter, even when the noise it lets
through is quiet on average (which the pause attenuation alone reports).

Frames are 10 ms; pauses as in `levels.speech_and_pause_frames` (from the clean signal)."""

from __future__ import annotations

import numpy as np

from .levels import _check, _powers, speech_and_pause_frames


FLOOR_DB = -100.0  # frame level in dB full scale below which nothing is heard


def pause_steadiness(enhanced, clean, sr: int = 48000) -> dict[str, float]:
    """Over the pause frames of `clean`, in the output:

    - zero_share: the share of frames that are exact digital silence (every sample 0);
    - level_spread_db: the standard deviation of the level (dB) of the other frames, levels below
      FLOOR_DB (inaudible, however far below) counted as FLOOR_DB;
    - switch_share: of consecutive pause frames, the share where one is silent and the other not
      (how often the output flips between silence and noise).

    NaN where the measure has nothing to count (no pause; fewer than two non-silent frames; no two
    consecutive pause frames)."""
    _check(enhanced, clean)
    _, pause = speech_and_pause_frames(clean, sr)
    p = _powers(enhanced, sr // 100)
    pause = pause[: p.size]
    nan = float("nan")
    if not pause.any():
        return {"zero_share": nan, "level_spread_db": nan, "switch_share": nan}
    zero = p == 0.0
    live = p[pause & ~zero]
    spread = float(np.std(np.maximum(10 * np.log10(live), FLOOR_DB))) if live.size >= 2 else nan
    both = pause[1:] & pause[:-1]
    switch = float(np.mean(zero[1:][both] != zero[:-1][both])) if both.any() else nan
    return {"zero_share": float(np.mean(zero[pause])), "level_spread_db": spread, "switch_share": switch}


def gated_speech(enhanced, clean, sr: int = 48000) -> dict[str, float]:
    """Speech the output drops altogether: over the speech frames of `clean` (within 40 dB of its
    loudest), the share that come out as exact digital silence (a gate's zeroed frames inside
    speech) and the share of the clean speech energy that lay in them. NaN without speech."""
    _check(enhanced, clean)
    speech, _ = speech_and_pause_frames(clean, sr)
    frame = sr // 100
    p, pc = _powers(enhanced, frame), _powers(clean, frame)
    speech = speech[: p.size]
    if not speech.any():
        return {"speech_zero_share": float("nan"), "speech_energy_zeroed": float("nan")}
    zero = (p == 0.0) & speech
    return {"speech_zero_share": float(zero.sum() / speech.sum()),
            "speech_energy_zeroed": float(pc[zero].sum() / pc[speech].sum())}
