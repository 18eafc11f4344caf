"""Wide-band PESQ (ITU-T P.862.2) of an output against the clean speech, at 16 kHz.

The score comes from the Python package `pesq`, installed in the evaluation's own environment:

    /usr/bin/python3 -m venv --system-site-packages /var/cache/hushwave/venv-eval
    /var/cache/hushwave/venv-eval/bin/pip install pesq
    /var/cache/hushwave/venv-eval/bin/python -m train.eval.evaluate --out eval-results

Without it `available()` is False and the evaluation leaves the column out, saying so.
"""

from __future__ import annotations

import math

import numpy as np
import scipy.signal

try:  # an optional dependency: the rest of the evaluation runs without it
    from pesq import pesq as _pesq
except ImportError:  # pragma: no cover - depends on the environment
    _pesq = None

RATE = 16000
MISSING = "PESQ: not measured (the Python package `pesq` is not installed; see train/eval/pesq_wb.py)"


def available() -> bool:
    return _pesq is not None


def pesq_wb(clean, out, sr: int = 48000) -> float:
    """Wide-band PESQ (MOS-LQO, about 1.0-4.6) of `out` against `clean`, both at `sr`; NaN where the
    score is undefined (no speech found in the reference, say) or the package is missing."""
    if _pesq is None:
        return math.nan
    if sr % RATE:
        raise ValueError(f"sample rate {sr} is not a multiple of {RATE}")
    n = min(len(clean), len(out))
    ref = scipy.signal.resample_poly(np.asarray(clean[:n], np.float64), 1, sr // RATE)
    deg = scipy.signal.resample_poly(np.asarray(out[:n], np.float64), 1, sr // RATE)
    try:
        return float(_pesq(RATE, ref, deg, "wb"))
    except Exception:  # the package raises its own errors for silent or too short input
        return math.nan
