"""Seeded noisy/clean training pairs at 48 kHz from the converted corpus plus synthetic noise.

    mixer = Mixer(corpus_dir, split="train", seed=1)
    noisy, clean, noise, info = mixer.sample(4.0)            # next pair of the seeded stream
    noisy, clean, noise, info = mixer.example(1234, 4.0)     # pair 1234, independent of order

How a pair is made:

1. Speech: one speaker (speakers weighted by the square root of their material, so the six
   big readers do not dominate), utterances trimmed of silence, levelled to within +-2 dB of
   each other and joined with natural pauses (0.1-0.7 s, sometimes 1-2.5 s), optionally
   played 0.9-1.1x faster (tempo and pitch), optionally with its pitch moved and its timing
   kept (``p_pitch``), optionally swinging slowly in level (``p_level_drift``: the talker
   moving), optionally coloured by 1-3 random second-order filters (voice colour).
2. Room (sometimes): a synthetic impulse response with RT60 0.1-1.2 s. The noisy input gets
   the full reverberant speech; the clean target gets the direct path plus the first 50 ms
   (``reverb_target="early"``, the default), the direct path alone (``"dry"``) or the full
   response (``"full"``).
3. Noise: one or two sources, each real (corpus noise; music is capped at a quarter of the
   real noise drawn), typing (corpus keyboard clicks, press and release, at typing rhythm),
   babble (4-20 other speakers of the same split), coloured 1/f^a noise with random
   equalisation, mains hum with harmonics, a fan, or (when ``noise_weights`` names it)
   steady noise: pink, brown or fan-like, without any change over time. Each is optionally
   equalised.
4. Microphone (``p_mic``): a low cut, a presence peak and a high roll-off, then the device
   low-pass (sometimes, 8-20 kHz): each applied to speech, target and noise alike.
5. SNR: ``snr_db`` (default uniform in [-5, 25] dB) is the active-speech power of the speech
   as it enters the mixture (reverberant, filtered) over the mean power of the noise across
   the whole segment; active speech is every 10 ms frame within 40 dB of the loudest one
   (see augment.snr_db). The returned noise and ``noisy - noise`` meet it exactly, unless
   the mixture was clipped.
6. Level: active speech level uniform in [-45, -15] dBFS, lowered if the mixture would
   exceed 0.99. Clipping (sometimes): the noisy input only is clipped at 20-70 % of its peak.

Band-limited speech (the bandlimited_speech list) covers only up to ``info["band_hz"]``
(7-11 kHz). Chosen handling, ``bandlimited="mask"`` (default): the noisy input keeps its
full-band noise, as a real microphone would, and the clean target above ``band_hz`` is
undefined: training losses must ignore every frequency above ``info["band_hz"]``
(``band_mask`` below does this for an STFT). ``info["band_hz"]`` is 24000 for full-band
segments, so a loss that always applies the mask is correct for every pair. The
alternative ``bandlimited="lowpass"`` low-passes noisy, clean and noise at the recording's
band edge instead (recorded in ``info["lowpass_hz"]``), for training code that cannot mask;
the target is then defined everywhere and ``band_hz`` is 24000. The device low-pass of
step 4 acts on input and target alike, so it leaves ``band_hz`` unchanged.

noisy, clean and noise are float32 arrays of round(seconds * 48000) samples. For a fixed
validation set, draw ``Mixer(corpus, "valid", seed).example(i, seconds)`` for i in range(N).
"""

import math
from collections import defaultdict
from dataclasses import dataclass, field, replace
from pathlib import Path

import numpy as np
import scipy.signal
import soundfile

from . import augment
from .augment import SR
from .corpus import read_manifest

FULL_BAND_HZ = SR / 2


@dataclass(frozen=True)
class MixConfig:
    snr_range_db: tuple = (-5.0, 25.0)
    level_range_db: tuple = (-45.0, -15.0)
    p_bandlimited: float = 0.3          # share of segments drawn from bandlimited_speech
    bandlimited: str = "mask"           # "mask" | "lowpass", see module notes
    speaker_weight_power: float = 0.5
    pause_range_s: tuple = (0.1, 0.7)
    p_long_pause: float = 0.15
    long_pause_range_s: tuple = (1.0, 2.5)
    lead_range_s: tuple = (0.0, 1.0)
    utterance_jitter_db: float = 2.0
    p_speed: float = 0.2
    speed_range: tuple = (0.9, 1.1)
    # The switches below default to off, so that pairs mixed before them stay as they were (a
    # switch that is off draws no random numbers).
    p_pitch: float = 0.0                # pitch moved, timing kept
    pitch_range_semitones: tuple = (-3.0, 3.0)
    p_level_drift: float = 0.0          # slow level swings within the pair (speech only)
    level_drift_db: float = 6.0
    p_mic: float = 0.0                  # a microphone's response on everything it picks up
    p_speech_eq: float = 0.5
    p_noise_eq: float = 0.5
    p_reverb: float = 0.3
    rt60_range_s: tuple = (0.1, 1.2)
    reverb_target: str = "early"        # "early" | "full" | "dry"
    early_ms: float = 50.0
    p_lowpass: float = 0.15
    lowpass_range_hz: tuple = (8000.0, 20000.0)
    p_clip: float = 0.05
    clip_range: tuple = (0.2, 0.7)      # clip level as a fraction of the mixture's peak
    p_second_noise: float = 0.3
    second_noise_range_db: tuple = (-10.0, 0.0)
    noise_weights: dict = field(default_factory=lambda: {
        "real": 0.5, "typing": 0.08, "babble": 0.1, "colored": 0.14, "hum": 0.06, "fan": 0.12})
    # "steady" (pink, brown, fan-like without modulation) may be added to noise_weights
    music_share: float = 0.25           # of the real noise drawn
    babble_talkers: tuple = (4, 20)


# The speech stretched rather than looped: every switch of MixConfig on, steady noise among the
# noises (`python3 -m train.deepfilter.shards --augment`; each may be turned off with --set).
AUGMENTED = {
    "p_speed": 0.3, "p_pitch": 0.3, "p_level_drift": 0.3, "p_mic": 0.5, "p_speech_eq": 0.5, "p_reverb": 0.35,
    "noise_weights": {"real": 0.45, "typing": 0.07, "babble": 0.1, "colored": 0.1, "hum": 0.05, "fan": 0.1,
                      "steady": 0.13},
}


def band_mask(freqs_hz: np.ndarray, info: dict) -> np.ndarray:
    """True where the clean target of this pair is defined (frequencies up to band_hz)."""
    return np.asarray(freqs_hz) <= info["band_hz"]


class Mixer:
    """Draws (noisy, clean, noise, info) pairs from one split of a converted corpus."""

    def __init__(self, corpus_dir, split: str = "train", seed: int = 0,
                 config: MixConfig | None = None, **overrides):
        if split not in ("train", "valid"):
            raise ValueError(f"split must be 'train' or 'valid', not {split!r}")
        self.dir = Path(corpus_dir)
        self.split = split
        self.seed = int(seed)
        self.config = replace(config or MixConfig(), **overrides)
        if self.config.bandlimited not in ("mask", "lowpass"):
            raise ValueError("bandlimited must be 'mask' or 'lowpass'")
        if self.config.reverb_target not in ("early", "full", "dry"):
            raise ValueError("reverb_target must be 'early', 'full' or 'dry'")
        self.rng = np.random.default_rng(self.seed)

        entries = [e for e in read_manifest(self.dir / "manifest.tsv") if e.split == split]
        self._speakers = defaultdict(lambda: defaultdict(list))   # list -> speaker -> entries
        self._noise = defaultdict(list)                          # category -> entries
        keys = defaultdict(list)
        for e in entries:
            if e.category == "speech":
                self._speakers[e.list][e.speaker].append(e)
            elif e.category == "keyboard":
                keys[e.speaker].append(e)
            else:
                self._noise[e.category].append(e)
        self._speaker_lists = {}
        for lst, spk in self._speakers.items():
            names = sorted(spk)
            w = np.array([sum(e.seconds for e in spk[s]) for s in names]) ** self.config.speaker_weight_power
            self._speaker_lists[lst] = (names, w / w.sum())
        if not self._speaker_lists:
            raise ValueError(f"{self.dir}: no speech in split {split!r}")
        self._all_speakers = sorted({(l, s) for l, d in self._speakers.items() for s in d})
        # a key's press and release: the family's files in source order
        self._keys = [sorted(v, key=lambda e: e.source) for _, v in sorted(keys.items())]
        self._key_audio = {}
        for k in self._noise:
            self._noise[k].sort(key=lambda e: e.source)

    # ------------------------------------------------------------------ public

    def sample(self, seconds: float, snr_db: float | None = None):
        """Next pair of this mixer's seeded stream."""
        return self._render(self.rng, seconds, snr_db)

    def example(self, index: int, seconds: float, snr_db: float | None = None):
        """Pair number `index`: the same for a given seed whatever was drawn before."""
        return self._render(np.random.default_rng([self.seed, int(index)]), seconds, snr_db)

    # ------------------------------------------------------------------ audio access

    def _read(self, e, start: int = 0, frames: int = -1) -> np.ndarray:
        x, _ = soundfile.read(self.dir / e.path, start=start, frames=frames, dtype="float32",
                              always_2d=False)
        return np.asarray(x, dtype=np.float64).reshape(-1)

    def _n_frames(self, e) -> int:
        return soundfile.info(str(self.dir / e.path)).frames

    # ------------------------------------------------------------------ speech

    def _pick_speaker(self, rng, lst):
        names, w = self._speaker_lists[lst]
        return names[int(rng.choice(len(names), p=w))]

    def _speech_stream(self, rng, lst, speaker, n, lead=True, pauses=None, match_band=False):
        """Utterances of one speaker joined with pauses, exactly n samples.

        match_band: after the first utterance, take only utterances whose band edge is within
        15 % of its edge, so one narrow file does not narrow the whole segment's target band.
        """
        c = self.config
        utts = self._speakers[lst][speaker]
        pool = utts
        out = np.zeros(n)
        pos = int(rng.uniform(*c.lead_range_s) * SR) if lead else int(rng.uniform(0, 0.3) * SR)
        pos = min(pos, n // 4)
        used, bands = [], []
        ref = None
        last = None
        tries = 0
        while pos < n and tries < 1000:
            tries += 1
            e = pool[int(rng.integers(len(pool)))]
            if len(pool) > 1 and e is last:
                continue
            last = e
            x = augment.trim_silence(self._read(e))
            if x.size < SR // 20:
                continue
            x = augment.fade_edges(x)
            p = augment.active_power(x)
            if ref is None:
                ref = p
                if match_band:
                    b = e.band_hz
                    pool = [u for u in utts if 0.85 * b <= u.band_hz <= b / 0.85] or utts
            gain_db = rng.uniform(-c.utterance_jitter_db, c.utterance_jitter_db)
            x *= math.sqrt(ref / p) * 10 ** (gain_db / 20)
            m = min(x.size, n - pos)
            out[pos:pos + m] = x[:m]
            used.append(e.id)
            bands.append(e.band_hz)
            pos += x.size
            if rng.random() < c.p_long_pause:
                pos += int(rng.uniform(*c.long_pause_range_s) * SR)
            else:
                pos += int(rng.uniform(*(pauses or c.pause_range_s)) * SR)
        return out, used, bands

    # ------------------------------------------------------------------ noise

    def _real_noise(self, rng, n):
        c = self.config
        cats = [k for k in ("music", "ambience") if self._noise.get(k)]
        if not cats:
            return None
        if "music" in cats and "ambience" in cats:
            cat = "music" if rng.random() < c.music_share else "ambience"
        else:
            cat = cats[0]
        files = self._noise[cat]
        w = np.sqrt(np.array([max(e.seconds, 0.05) for e in files]))
        e = files[int(rng.choice(len(files), p=w / w.sum()))]
        total = self._n_frames(e)
        if total >= n:
            start = int(rng.integers(0, total - n + 1))
            x = self._read(e, start, n)
        else:
            x = self._loop(rng, self._read(e), n)
        return x, {"kind": "real", "category": cat, "id": e.id, "source": e.source}

    @staticmethod
    def _loop(rng, x, n):
        """Repeats a short recording to n samples: long ones seamlessly with 20 ms
        cross-fades, short events (under 3 s) with random gaps between them."""
        out = np.zeros(n)
        if x.size == 0:
            return out
        event = x.size < 3 * SR
        pos = int(rng.integers(0, x.size)) * -1 if not event else int(rng.uniform(0, 1.0) * SR)
        xf = 441 if x.size > 4 * 441 else 0
        while pos < n:
            seg = x.copy()
            if xf:
                ramp = np.linspace(0, 1, xf)
                seg[:xf] *= ramp
                seg[-xf:] *= ramp[::-1]
            a, b = max(pos, 0), min(pos + seg.size, n)
            if b > a:
                out[a:b] += seg[a - pos:b - pos]
            pos += seg.size - xf
            if event:
                pos += int(rng.uniform(0.0, 1.5) * SR)
        return out

    def _typing(self, rng, n):
        if not self._keys:
            return None
        out = np.zeros(n)
        rate = rng.uniform(3, 9)                 # keys per second
        t = int(rng.uniform(0, 0.5) * SR)
        used = 0
        while t < n:
            fam = self._keys[int(rng.integers(len(self._keys)))]
            g = 10 ** (rng.uniform(-6, 0) / 20)
            at = t
            for j, e in enumerate(fam[:2]):
                if e.id not in self._key_audio:
                    self._key_audio[e.id] = self._read(e)
                clip = self._key_audio[e.id]
                m = min(clip.size, n - at)
                if m > 0:
                    out[at:at + m] += g * clip[:m]
                at += int(rng.uniform(0.05, 0.15) * SR)     # key held down
            used += 1
            t += int((0.06 + rng.exponential(1 / rate)) * SR)
            if rng.random() < 0.05:
                t += int(rng.uniform(0.5, 2.0) * SR)         # a thinking pause
        return out, {"kind": "typing", "keys": used, "rate": round(rate, 2)}

    def _babble(self, rng, n, exclude):
        lo, hi = self.config.babble_talkers
        k = int(rng.integers(lo, hi + 1))
        pool = [ls for ls in self._all_speakers if ls != exclude]
        if not pool:
            return None
        picks = rng.choice(len(pool), size=k, replace=len(pool) < k)
        out = np.zeros(n)
        ids = []
        for i in picks:
            lst, spk = pool[int(i)]
            x, used, _ = self._speech_stream(rng, lst, spk, n, lead=False, pauses=(0.05, 0.4))
            p = augment.active_power(x)
            if p > 0:
                out += x / math.sqrt(p) * 10 ** (rng.uniform(-6, 6) / 20)
            ids.append(spk)
        return out, {"kind": "babble", "talkers": k, "speakers": ids}

    def _noise_source(self, rng, n, exclude):
        c = self.config
        kinds = list(c.noise_weights)
        w = np.array([c.noise_weights[k] for k in kinds], dtype=float)
        for _ in range(10):
            kind = kinds[int(rng.choice(len(kinds), p=w / w.sum()))]
            if kind == "real":
                got = self._real_noise(rng, n)
            elif kind == "typing":
                got = self._typing(rng, n)
            elif kind == "babble":
                got = self._babble(rng, n, exclude)
            elif kind == "colored":
                a = rng.uniform(0, 2)
                x = augment.colored_noise(rng, n, a)
                sos, eq = augment.random_eq(rng, max_fc=22000.0)
                got = augment.apply_sos(sos, x), {"kind": "colored", "alpha": round(a, 3), "eq": eq}
            elif kind == "hum":
                x, d = augment.hum(rng, n)
                got = x, {"kind": "hum", **d}
            elif kind == "fan":
                x, d = augment.fan(rng, n)
                got = x, {"kind": "fan", **d}
            elif kind == "steady":
                x, d = augment.steady_noise(rng, n)
                got = x, {"kind": "steady", **d}
            else:
                raise ValueError(f"unknown noise kind {kind!r}")
            if got is not None and np.any(got[0]):
                x, d = got
                if rng.random() < c.p_noise_eq:
                    sos, eq = augment.random_eq(rng)
                    x = augment.apply_sos(sos, x)
                    d = {**d, "noise_eq": eq}
                return x, d
        x = augment.colored_noise(rng, n, 1.0)
        return x, {"kind": "colored", "alpha": 1.0}

    # ------------------------------------------------------------------ the pair

    def _render(self, rng, seconds, snr_db):
        c = self.config
        n = int(round(seconds * SR))
        if n <= 0:
            raise ValueError("seconds must be positive")
        lists = sorted(self._speaker_lists)
        if len(lists) == 2:
            lst = "bandlimited_speech" if rng.random() < c.p_bandlimited else "train_speech"
        else:
            lst = lists[0]
        speaker = self._pick_speaker(rng, lst)
        info = {"split": self.split, "list": lst, "speaker": speaker}

        speed = float(rng.uniform(*c.speed_range)) if rng.random() < c.p_speed else 1.0
        n_raw = int(math.ceil(n * speed)) + 64
        speech, used, bands = self._speech_stream(rng, lst, speaker, n_raw,
                                                  match_band=lst == "bandlimited_speech")
        if speed != 1.0:
            speech = augment.speed_perturb(speech, speed)
        speech = np.pad(speech[:n], (0, max(0, n - speech.size)))
        info.update(utterances=used, speed=round(speed, 4))
        stretch = speed  # how far the recording's band edge moved up
        if c.p_pitch > 0 and rng.random() < c.p_pitch:
            semis = float(rng.uniform(*c.pitch_range_semitones))
            speech = augment.pitch_shift(speech, semis)
            stretch *= 2.0 ** (semis / 12.0)
            info["pitch_semitones"] = round(semis, 3)
        band = FULL_BAND_HZ
        if lst == "bandlimited_speech" and bands:
            band = min(min(bands), FULL_BAND_HZ) * stretch   # faster playback raises the band edge
            band = min(band, FULL_BAND_HZ)
        if c.p_level_drift > 0 and rng.random() < c.p_level_drift:
            speech = speech * augment.level_drift(rng, n, c.level_drift_db)
            info["level_drift_db"] = c.level_drift_db

        if rng.random() < c.p_speech_eq:
            sos, eq = augment.random_eq(rng)
            speech = augment.apply_sos(sos, speech)
            info["speech_eq"] = eq

        if rng.random() < c.p_reverb:
            rir, direct, rinfo = augment.synthetic_rir(rng, rng.uniform(*c.rt60_range_s))
            wet = scipy.signal.fftconvolve(speech, rir)[:n]
            if c.reverb_target == "early":
                target = scipy.signal.fftconvolve(speech, augment.early_part(rir, direct, c.early_ms))[:n]
            elif c.reverb_target == "dry":  # the direct path alone (amplitude 1)
                target = np.concatenate([np.zeros(direct), speech])[:n]
            else:
                target = wet.copy()
            # keep target and input aligned with the dry speech: drop the propagation delay
            wet = np.concatenate([wet[direct:], np.zeros(direct)])
            target = np.concatenate([target[direct:], np.zeros(direct)])
            info["reverb"] = {**rinfo, "target": c.reverb_target}
        else:
            wet, target = speech, speech.copy()

        sources = [self._noise_source(rng, n, (lst, speaker))]
        if rng.random() < c.p_second_noise:
            sources.append(self._noise_source(rng, n, (lst, speaker)))
        noise = np.zeros(n)
        for j, (x, d) in enumerate(sources):
            p = float(np.mean(x ** 2))
            rel = 0.0 if j == 0 else rng.uniform(*c.second_noise_range_db)
            noise += x / math.sqrt(max(p, 1e-30)) * 10 ** (rel / 20)
            d["relative_db"] = round(rel, 2)
        info["noise"] = [d for _, d in sources]

        if c.p_mic > 0 and rng.random() < c.p_mic:
            # the microphone hears the talker and the room's noise alike
            sos, mic = augment.mic_colouration(rng)
            wet, target, noise = (augment.apply_sos(sos, s) for s in (wet, target, noise))
            info["mic"] = mic

        cut = None
        if rng.random() < c.p_lowpass:
            cut = float(rng.uniform(*c.lowpass_range_hz))
        if c.bandlimited == "lowpass" and band < FULL_BAND_HZ:
            # input, target and noise all end at the recording's band: defined everywhere
            cut = band if cut is None else min(cut, band)
            band = FULL_BAND_HZ
        if cut is not None:
            # a device low-pass acts on everything, so the target above it is silence, as is
            # the input: defined, and band_hz stays where the recording itself ends
            info["lowpass_hz"] = round(cut, 1)
            sos = augment.lowpass_sos(cut)
            wet, target, noise = (augment.apply_sos(sos, s) for s in (wet, target, noise))
        info["band_hz"] = round(float(band), 1)

        snr = float(rng.uniform(*c.snr_range_db)) if snr_db is None else float(snr_db)
        ps = augment.active_power(wet)
        pn = float(np.mean(noise ** 2))
        if ps <= 0 or pn <= 0:
            raise RuntimeError(f"silent {'speech' if ps <= 0 else 'noise'} in a segment: {info}")
        noise *= math.sqrt(ps / (pn * 10 ** (snr / 10)))

        level = float(rng.uniform(*c.level_range_db))
        g = math.sqrt(10 ** (level / 10) / ps)
        noisy = (wet + noise) * g
        peak = float(np.abs(noisy).max())
        if peak > 0.99:
            g *= 0.99 / peak
            level += 20 * math.log10(0.99 / peak)
            noisy *= 0.99 / peak
        clean, noise = target * g, noise * g
        info.update(snr_db=round(snr, 4), level_db=round(level, 3))

        if rng.random() < c.p_clip:
            t = float(np.abs(noisy).max()) * rng.uniform(*c.clip_range)
            noisy = np.clip(noisy, -t, t)
            info["clip_level"] = round(t, 5)
        return (noisy.astype(np.float32), clean.astype(np.float32), noise.astype(np.float32), info)
