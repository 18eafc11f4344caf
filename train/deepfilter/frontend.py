"""The engine's spectral front end and per-frame enhancement as differentiable PyTorch over whole
sequences, so training optimises exactly what the C++ engine runs.

Signals are [batch, samples] at 48 kHz, batch = independent mixtures. Spectra are complex64
[batch, time, F] with F = fft_size/2 + 1, one frame per hop; frame t is the analysis of input hop t
(the window covers hops t-1 and t, the hop before the first one being zeros, as in the engine's
zeroed analysis memory).

Alignment (as the engine's two spectrum queues make it): the network outputs of frame t, computed
from features of frames <= t, apply to the spectrum of frame t - conv_lookahead; the deep filter
of frame t sums taps over frames t - conv_lookahead - (df_order - 1 - df_lookahead) .. t, tap 0
on the oldest. Synthesis by overlap-add then adds one hop, so enhanced output sample n belongs to
input sample n - (conv_lookahead + 1) * hop_size (1440 samples).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import torch
from torch import Tensor

from .modules import ModelParams


@dataclass(frozen=True)
class FrontEnd:
    """Signal-processing constants of the engine (the [df] and [deepfilternet] config.ini keys).

    The one place they are defined: bundle.py writes config.ini from them, and the network sizes
    they share with ModelParams (nb_erb, nb_df, df_order) default to ModelParams'."""

    sr: int = 48000
    fft_size: int = 960
    hop_size: int = 480
    nb_erb: int = ModelParams.nb_erb
    nb_df: int = ModelParams.nb_df
    min_nb_erb_freqs: int = 2
    df_order: int = ModelParams.df_order
    conv_lookahead: int = 2
    df_lookahead: int = 2
    norm_tau: float = 1.0

    @property
    def norm_alpha(self) -> float:
        """Decay of the feature normalisation per hop, as the engine derives it from norm_tau."""
        return norm_alpha_from_tau(self.sr, self.hop_size, self.norm_tau)

    @property
    def bins(self) -> int:
        return self.fft_size // 2 + 1

    @property
    def delay_samples(self) -> int:
        """Output delay of the engine: the look-ahead frames plus one hop of overlap-add."""
        return (self.conv_lookahead + 1) * self.hop_size

    @classmethod
    def for_params(cls, p: ModelParams, **kw) -> "FrontEnd":
        return cls(nb_erb=p.nb_erb, nb_df=p.nb_df, df_order=p.df_order, **kw)


def norm_alpha_from_tau(sr: int, hop_size: int, tau: float) -> float:
    """Decay of the feature normalisation, rounded to the fewest decimals that keep it below 1."""
    a = np.float32(math.exp(np.float32(-np.float32(hop_size) / np.float32(sr)) / np.float32(tau)))
    for p in range(3, 10):
        scale = np.float32(10 ** p)
        r = np.float32(math.copysign(math.floor(abs(float(a * scale)) + 0.5), float(a))) / scale
        if r < 1.0:
            return float(r)
    return float(a)


def erb_band_widths(sr: int, fft_size: int, nb_erb: int, min_nb_erb_freqs: int) -> list[int]:
    """Bins per ERB band, lowest first, summing to fft_size/2 + 1 (float32 arithmetic as the
    engine does it)."""
    f32 = np.float32
    nyq = sr // 2
    freq_width = f32(sr) / f32(fft_size)
    erb_high = f32(np.log(f32(1) + f32(nyq) / f32(228.84552))) * f32(9.265)
    step = erb_high / f32(nb_erb)
    widths, prev, extra = [], 0, 0
    for i in range(1, nb_erb + 1):
        f = (f32(np.exp((f32(i) * step + f32(0)) / f32(9.265))) - f32(1)) * f32(228.84552)
        q = float(f / freq_width)
        fb = max(int(math.floor(abs(q) + 0.5)) if q > 0 else 0, 0)
        n = fb - prev - extra
        widths.append(max(n, min_nb_erb_freqs))
        extra = min_nb_erb_freqs - n if n < min_nb_erb_freqs else 0
        prev = fb
    widths[-1] += 1
    total = sum(widths)
    widths[-1] -= total - (fft_size // 2 + 1)
    return widths


def window(fft_size: int) -> Tensor:
    """sin(pi/2 * sin^2(pi (i + 0.5) / N)), computed in double precision, stored as float32."""
    i = torch.arange(fft_size, dtype=torch.float64)
    s = torch.sin(math.pi * (i + 0.5) / fft_size)
    return torch.sin(math.pi / 2 * s * s).to(torch.float32)


def wnorm(fe: FrontEnd) -> float:
    return float(np.float32(1) / (np.float32(fe.fft_size * fe.fft_size) / np.float32(2 * fe.hop_size)))


def band_matrix(widths: list[int]) -> Tensor:
    """[nb_erb, F] with 1 where bin k belongs to band b."""
    m = torch.zeros(len(widths), sum(widths))
    start = 0
    for b, w in enumerate(widths):
        m[b, start:start + w] = 1.0
        start += w
    return m


class Stft:
    """Batched analysis and synthesis with the engine's window and scaling, plus the band tables."""

    def __init__(self, fe: FrontEnd = FrontEnd()):
        self.fe = fe
        self.window = window(fe.fft_size)
        self.wnorm = wnorm(fe)
        self.widths = erb_band_widths(fe.sr, fe.fft_size, fe.nb_erb, fe.min_nb_erb_freqs)
        self.bands = band_matrix(self.widths)                       # [nb_erb, F]
        self.band_mean = self.bands / self.bands.sum(1, keepdim=True)  # 1/width entries
        self.freqs_hz = torch.arange(fe.bins, dtype=torch.float64) * fe.sr / fe.fft_size

    def analyse(self, x: Tensor) -> Tensor:
        """[B, T*hop] samples -> [B, T, F] spectra (frame t = hops t-1, t)."""
        fe = self.fe
        assert fe.fft_size == 2 * fe.hop_size, "training front end assumes 50 % overlap"
        assert x.shape[-1] % fe.hop_size == 0
        xp = torch.nn.functional.pad(x, (fe.fft_size - fe.hop_size, 0))
        frames = xp.unfold(-1, fe.fft_size, fe.hop_size) * self.window.to(x.device)
        return torch.fft.rfft(frames, n=fe.fft_size) * self.wnorm

    def synthesise(self, spec: Tensor) -> Tensor:
        """[B, T, F] -> [B, T*hop] samples: unscaled inverse transform, window, overlap-add."""
        fe = self.fe
        frames = torch.fft.irfft(spec, n=fe.fft_size) * fe.fft_size * self.window.to(spec.device)
        head, tail = frames[..., :fe.hop_size], frames[..., fe.hop_size:]
        tail = torch.nn.functional.pad(tail, (0, 0, 1, 0))[:, :-1]  # previous frame's second half
        return (head + tail).reshape(spec.shape[0], -1)


def erb_feature(stft: Stft, spec: Tensor, alpha: float) -> Tensor:
    """[B, T, F] -> normalised band power in dB [B, 1, T, nb_erb], running mean from the engine's
    initial line -60 .. -90 dB."""
    fe = stft.fe
    power = spec.real.square() + spec.imag.square()
    p = 10.0 * torch.log10(power @ stft.band_mean.T.to(spec.device) + 1e-10)
    n = fe.nb_erb
    state = -60.0 - torch.arange(n, dtype=torch.float32) * np.float32(30.0 / (n - 1))
    state = state.to(spec.device).expand(spec.shape[0], n)
    out = torch.empty_like(p)
    for t in range(p.shape[1]):
        state = state * alpha + p[:, t] * (1.0 - alpha)
        out[:, t] = (p[:, t] - state) / 40.0
    return out.unsqueeze(1)


def complex_feature(stft: Stft, spec: Tensor, alpha: float) -> Tensor:
    """[B, T, F] -> the first nb_df bins divided by the square root of their running mean
    magnitude, as [B, 2, T, nb_df] (real plane, imaginary plane)."""
    fe = stft.fe
    x = spec[..., :fe.nb_df]
    mag = x.abs()
    n = fe.nb_df
    state = 0.001 - torch.arange(n, dtype=torch.float32) * np.float32(0.0009 / (n - 1))
    state = state.to(spec.device).expand(spec.shape[0], n)
    scale = torch.empty_like(mag)
    for t in range(mag.shape[1]):
        state = state * alpha + mag[:, t] * (1.0 - alpha)
        scale[:, t] = state
    y = x / scale.sqrt()
    return torch.stack([y.real, y.imag], dim=1)


def features(stft: Stft, spec: Tensor) -> tuple[Tensor, Tensor]:
    """The encoder inputs feat_erb [B, 1, T, nb_erb] and feat_spec [B, 2, T, nb_df]."""
    a = stft.fe.norm_alpha
    return erb_feature(stft, spec, a), complex_feature(stft, spec, a)


def delay_frames(x: Tensor, frames: int) -> Tensor:
    """x[:, t] -> x[:, t - frames] along axis 1 (zeros before the start)."""
    if frames == 0:
        return x
    pad = torch.zeros_like(x[:, :frames])
    return torch.cat([pad, x[:, :-frames]], dim=1)


def enhance(stft: Stft, spec: Tensor, mask: Tensor, coefs: Tensor | None) -> Tensor:
    """Enhanced spectra [B, T, F] from the noisy spectra, the band gains m [B, 1, T, nb_erb] and the
    deep-filter taps [B, T, nb_df, 2*df_order] of each frame (None: band gains only), as the engine
    builds frame t: gains on the spectrum of frame t - conv_lookahead, deep filter below nb_df."""
    fe = stft.fe
    hist = max(fe.df_order, fe.conv_lookahead, fe.df_lookahead)
    gains = mask[:, 0] @ stft.bands.to(spec.device)               # [B, T, F]
    y = delay_frames(spec, fe.conv_lookahead) * gains
    if coefs is None:
        return y
    k = torch.view_as_complex(coefs.reshape(*coefs.shape[:3], fe.df_order, 2).contiguous())
    low = spec[..., :fe.nb_df]
    # the filter queue holds the last `hist` spectra; tap i pairs with queue entry i (oldest first)
    df = 0
    for i in range(fe.df_order):
        df = df + delay_frames(low, hist - 1 - i) * k[..., i]
    return torch.cat([df, y[..., fe.nb_df:]], dim=-1)


def run_networks(nets: dict, feat_erb: Tensor, feat_spec: Tensor):
    """Encoder, ERB decoder and DF decoder over whole sequences -> (m, coefs, lsnr)."""
    e0, e1, e2, e3, emb, c0, lsnr = nets["enc"](feat_erb, feat_spec)
    m = nets["erb_dec"](emb, e3, e2, e1, e0)
    coefs, _ = nets["df_dec"](emb, c0)
    return m, coefs, lsnr


def gate(stft: Stft, spec: Tensor, mask: Tensor, coefs: Tensor, lsnr: Tensor, **stages) -> Tensor:
    """Enhanced spectra with the engine's per-frame stage decisions from lsnr (`stage_mix`)."""
    return stage_mix(stft, spec, enhance(stft, spec, mask, coefs), enhance(stft, spec, mask, None), lsnr, **stages)


def stage_mix(stft: Stft, spec: Tensor, full: Tensor, gains_only: Tensor, lsnr: Tensor,
              min_lsnr_db: float = -10.0, max_erb_lsnr_db: float = 30.0,
              max_df_lsnr_db: float = 20.0, softness_db: float = 0.0) -> Tensor:
    """Per frame, from lsnr, what the engine plays: zero gains below min_lsnr_db, the unchanged
    spectrum above max_erb_lsnr_db, the band gains alone (`gains_only`) above max_df_lsnr_db,
    else band gains and deep filter (`full`). (Decoder states here ran on every frame; the
    engine's pause on skipped frames, which makes this an approximation of the run-time output.)

    softness_db > 0 blends the stages with logistic weights of that width in dB instead of
    switching, so that the losses reach the lsnr head through the decisions it drives."""
    plain = delay_frames(spec, stft.fe.conv_lookahead)
    l = lsnr[..., :1]                                              # [B, T, 1]

    def over(x: Tensor) -> Tensor:  # 1 where x > 0 (0 for NaN: both decoders, as in the engine)
        return torch.sigmoid(x / softness_db) if softness_db > 0 else (x > 0).to(torch.float32)

    zeroed, no_df, passed = over(min_lsnr_db - l), over(l - max_df_lsnr_db), over(l - max_erb_lsnr_db)
    out = passed * plain + (1.0 - passed) * (no_df * gains_only + (1.0 - no_df) * full)
    return (1.0 - zeroed) * out
