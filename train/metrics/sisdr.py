"""Scale-invariant signal-to-distortion ratio ("SDR - half-baked or well done?", 2019)."""

import numpy as np


def si_sdr(target, estimate, zero_mean: bool = True, eps: float = 1e-12) -> float:
    """SI-SDR in dB of `estimate` against `target` (1-D, same length).

    The target is scaled by alpha = <estimate, target> / <target, target>, so any gain on the
    estimate leaves the value unchanged. zero_mean=True removes both means first (the usual
    evaluation setting); zero_mean=False keeps DC, as in the paper's worked example.
    """
    s = np.asarray(target, dtype=np.float64).reshape(-1)
    e = np.asarray(estimate, dtype=np.float64).reshape(-1)
    if s.shape != e.shape:
        raise ValueError(f"length mismatch: target {s.size}, estimate {e.size}")
    if zero_mean:
        s = s - s.mean()
        e = e - e.mean()
    alpha = np.dot(e, s) / (np.dot(s, s) + eps)
    proj = alpha * s
    resid = e - proj
    return float(10 * np.log10((np.dot(proj, proj) + eps) / (np.dot(resid, resid) + eps)))
