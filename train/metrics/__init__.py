"""Objective metrics for enhanced speech."""

from .levels import (estimate_delay, noise_attenuation_db, onset_level_change_db, speech_and_pause_frames,
                     speech_level_change_db)
from .sisdr import si_sdr
from .stoi import stoi

__all__ = ["si_sdr", "stoi", "noise_attenuation_db", "speech_level_change_db",
           "speech_and_pause_frames", "estimate_delay", "onset_level_change_db"]
