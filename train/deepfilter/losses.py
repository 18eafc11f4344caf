"""Training losses (DeepFilterNet's): compressed spectral loss, its multi-resolution version on the
synthesised signal, and the local-SNR loss of the encoder's lsnr head.

Every spectral comparison is restricted to the bins where the clean target is defined: bins above
a pair's band edge (band_hz, 24 kHz for full-band speech) are left out of the mean.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import torch
from torch import Tensor

from train.metrics.levels import onset_starts

from .frontend import Stft, delay_frames

MAG_FLOOR = 1e-7  # keeps the gradient of |X|^gamma finite at silent bins


@dataclass(frozen=True)
class LossWeights:
    spectral: float = 1000.0      # compressed magnitude, 960-point engine spectrum
    spectral_complex: float = 1000.0
    multires: float = 500.0       # the same over several STFT sizes of the output signal
    multires_complex: float = 500.0
    lsnr: float = 1e-3
    # lsnr estimates below the target count this many times those above it: a speech frame
    # estimated under min_lsnr_db is zeroed by the engine, while a noise frame estimated too high
    # still gets the band gains.
    lsnr_under: float = 1.0
    # The engine skips the deep filter on frames whose lsnr is above max_df_lsnr_db, and then the
    # band gains alone shape the lowest bins: the same spectral loss on that output, below nb_df.
    gains_only: float = 1.0
    # The spectral loss of the output once more over the deep filter's bins (below nb_df), which
    # carry most of the speech energy: 0 leaves them weighted like every other bin.
    df_band: float = 0.0
    # Magnitude errors below the target (speech taken away) count this many times those above it.
    under: float = 1.0
    # The first `onset_frames` speech frames after a pause of at least `onset_pause_frames` (a
    # word's start, which users hear cut first) count 1 + onset times in the spectral terms.
    onset: float = 0.0
    onset_frames: int = 10
    onset_pause_frames: int = 30
    # > 0: the losses judge the output after the engine's lsnr stage decisions (zero gains, no deep
    # filter, unprocessed), blended over this many dB so that they train the lsnr head as well.
    gate_softness_db: float = 0.0
    # Negative SI-SDR (dB) of the output signal against the target signal, per pair: the compressed
    # spectral terms weigh quiet bins up, SI-SDR weighs the loud ones that decide what is heard.
    sisdr: float = 0.0
    # The engine zeroes a frame whose lsnr is under -10 dB. On noise alone (the lsnr target at its
    # floor in a frame and the one before it) that decision should hold from frame to frame: a
    # decision that flips turns steady noise into bursts between stretches of digital silence. The
    # term is the mean change of the decision, taken soft over `lsnr_flip_softness_db`.
    lsnr_flip: float = 0.0
    lsnr_flip_softness_db: float = 2.0
    # > 0: the flip term counts only noise frames at least this many frames away from any frame
    # that is not noise alone, so that it leaves the decision free around speech (its hangover and
    # the quiet ends of words) and holds it in the pauses, where flutter is heard.
    lsnr_flip_far_frames: int = 0
    # Speech frames (lsnr target above the -10 dB under which the engine zeroes a frame) whose
    # lsnr estimate is below -10 dB + `silenced_speech_margin_db`: the mean shortfall in dB over
    # the speech frames. A frame the gate zeroes is lost whole, however quiet its speech.
    silenced_speech: float = 0.0
    silenced_speech_margin_db: float = 2.0
    gamma: float = 0.3
    multires_sizes: tuple = (240, 480, 960, 1920)  # 5, 10, 20, 40 ms

    def to_config(self) -> dict[str, dict[str, str]]:
        return {
            "spectralloss": {"factor_magnitude": str(self.spectral), "factor_complex": str(self.spectral_complex),
                             "gamma": str(self.gamma), "factor_gains_only": str(self.gains_only),
                             "factor_under": str(self.under), "gate_softness_db": str(self.gate_softness_db),
                             "factor_df_band": str(self.df_band), "factor_onset": str(self.onset),
                             "onset_frames": str(self.onset_frames),
                             "onset_pause_frames": str(self.onset_pause_frames)},
            "multiresspecloss": {"factor": str(self.multires), "factor_complex": str(self.multires_complex),
                                 "gamma": str(self.gamma),
                                 "fft_sizes": ",".join(str(n) for n in self.multires_sizes)},
            "localsnrloss": {"factor": str(self.lsnr), "factor_under": str(self.lsnr_under),
                             "factor_flip": str(self.lsnr_flip), "flip_softness_db": str(self.lsnr_flip_softness_db),
                             "flip_far_frames": str(self.lsnr_flip_far_frames),
                             "factor_silenced_speech": str(self.silenced_speech),
                             "silenced_speech_margin_db": str(self.silenced_speech_margin_db)},
            "sdrloss": {"factor": str(self.sisdr)},
        }


def band_mask_bins(freqs_hz: Tensor, band_hz: Tensor) -> Tensor:
    """[B, F] float mask: 1 where the target is defined (freq <= band_hz of that pair)."""
    return (freqs_hz.to(device=band_hz.device, dtype=band_hz.dtype)[None, :] <= band_hz[:, None]).to(torch.float32)


def compress(x: Tensor, gamma: float) -> tuple[Tensor, Tensor]:
    """|x|^gamma and the complex value with that magnitude and x's phase."""
    # From the squared parts, floored before the root: the gradient of torch's complex abs is NaN
    # below |x| ~ 1e-30 even where its value is finite (and clamped away), which once turned a
    # training run's weights into NaN (tiny outputs of near-silent input reach that range).
    mag = torch.view_as_real(x).square().sum(-1).clamp_min(MAG_FLOOR * MAG_FLOOR).sqrt()
    cmag = mag.pow(gamma)
    return cmag, x * (cmag / mag)


def masked_mean(sq: Tensor, mask: Tensor) -> Tensor:
    """Mean of sq over the elements where mask (broadcast to sq's shape) is 1."""
    m = torch.broadcast_to(mask, sq.shape)
    return (sq * m).sum() / m.sum().clamp_min(1.0)


def weigh_under(sq: Tensor, below: Tensor, under: float) -> Tensor:
    """Squared errors, those of estimates below their target (`below`) times `under`."""
    return sq if under == 1.0 else sq * torch.where(below, under, 1.0)


def spectral_loss(est: Tensor, target: Tensor, mask: Tensor, gamma: float,
                  w_mag: float, w_complex: float, under: float = 1.0,
                  frame_weight: Tensor | None = None) -> Tensor:
    """est, target [B, T, F] complex; mask [B, F]; magnitude errors below the target x `under`;
    frame_weight [B, T] scales each frame's errors (the mean still counts frames, not weights)."""
    em, ec = compress(est, gamma)
    tm, tc = compress(target, gamma)
    mask3 = mask[:, None, :]
    fw = 1.0 if frame_weight is None else frame_weight[..., None]
    loss = w_mag * masked_mean(fw * weigh_under((em - tm).square(), em < tm, under), mask3)
    if w_complex:
        d = torch.view_as_real(ec - tc).square().sum(-1)
        loss = loss + w_complex * masked_mean(fw * d, mask3)
    return loss


def onset_frames(spec: Tensor, span: int, pause: int, range_db: float = 40.0) -> Tensor:
    """[B, T] bool: the first `span` frames of each stretch of speech that begins after at least
    `pause` frames without speech (the evaluation's `onset_starts`), in clean spectra [B, T, F]. A
    frame is speech when its energy is within `range_db` of the loudest frame of its sequence; a
    pause inside the span ends the onset."""
    e = spec.abs().square().sum(-1)
    speech = (e >= e.amax(dim=1, keepdim=True) * 10 ** (-range_db / 10)).cpu().numpy()
    starts = onset_starts(speech, pause)
    out = np.zeros_like(speech)
    left = np.zeros(speech.shape[0], np.int64)  # onset frames still to mark
    for t in range(speech.shape[1]):
        left = np.where(starts[:, t], span, np.where(speech[:, t], left, 0))
        out[:, t] = left > 0
        left = np.maximum(left - 1, 0)
    return torch.from_numpy(out).to(spec.device)


def stft_hann(x: Tensor, n: int) -> Tensor:
    w = torch.hann_window(n, device=x.device)
    return torch.stft(x, n, hop_length=n // 4, win_length=n, window=w, center=False,
                      normalized=True, return_complex=True).transpose(1, 2)  # [B, T, F]


def multires_loss(est: Tensor, target: Tensor, band_hz: Tensor, sr: int, w: LossWeights) -> Tensor:
    """est, target [B, samples]."""
    total = est.new_zeros(())
    for n in w.multires_sizes:
        freqs = torch.arange(n // 2 + 1, dtype=torch.float64, device=est.device) * sr / n
        mask = band_mask_bins(freqs, band_hz)
        total = total + spectral_loss(stft_hann(est, n), stft_hann(target, n), mask, w.gamma,
                                      w.multires, w.multires_complex, w.under)
    return total


def neg_si_sdr(est: Tensor, target: Tensor, eps: float = 1e-8, ceiling_db: float = 50.0) -> Tensor:
    """Mean over pairs of -SI-SDR (dB) of est against target [B, samples] (means removed), each
    pair's value capped at ceiling_db; pairs whose target is silent count 0."""
    s = target - target.mean(-1, keepdim=True)
    e = est - est.mean(-1, keepdim=True)
    ss = s.square().sum(-1)
    proj = (e * s).sum(-1, keepdim=True) / (ss[:, None] + eps) * s
    ratio = proj.square().sum(-1) / ((e - proj).square().sum(-1) + eps)
    sdr = torch.clamp(10 * torch.log10(ratio + eps), max=ceiling_db)
    live = (ss > eps).to(est.dtype)
    return -(sdr * live).sum() / live.sum().clamp_min(1.0)


ZEROED_BELOW_DB = -10.0  # the engine's min_lsnr_db
LSNR_FLOOR_DB = -15.0


def near(mask: Tensor, frames: int) -> Tensor:
    """[B, T] bool: True within `frames` frames (either side) of a True frame of mask [B, T]."""
    if frames <= 0:
        return mask
    x = mask.to(torch.float32)[:, None]
    return torch.nn.functional.max_pool1d(x, 2 * frames + 1, stride=1, padding=frames)[:, 0] > 0


def lsnr_flips(lsnr: Tensor, target: Tensor, softness_db: float, far_frames: int = 0) -> Tensor:
    """Mean change from one frame to the next of the engine's zeroing decision (soft: a logistic
    of (-10 dB - lsnr) / softness_db), over the pairs of frames that both have a target at the
    floor (noise alone) and, with far_frames > 1, lie at least that many frames from any frame
    whose target is above it (far_frames 0 and 1: every such pair); lsnr, target [B, T]."""
    zeroed = torch.sigmoid((ZEROED_BELOW_DB - lsnr) / softness_db)
    noise = target <= LSNR_FLOOR_DB + 1e-3
    noise = noise & ~near(~noise, far_frames - 1)  # at distance far_frames - 1 or less: near
    steady = (noise[:, 1:] & noise[:, :-1]).to(lsnr.dtype)
    return ((zeroed[:, 1:] - zeroed[:, :-1]).abs() * steady).sum() / steady.sum().clamp_min(1.0)


def silenced_speech(lsnr: Tensor, target: Tensor, margin_db: float) -> Tensor:
    """Mean over the speech frames (target above -10 dB, where the engine keeps a frame) of how
    far lsnr lies below -10 dB + margin_db (0 above it), in dB; lsnr, target [B, T]."""
    speech = (target > ZEROED_BELOW_DB).to(lsnr.dtype)
    short = torch.relu(ZEROED_BELOW_DB + margin_db - lsnr)
    return (short * speech).sum() / speech.sum().clamp_min(1.0)


def local_snr_target(stft: Stft, speech_spec: Tensor, noise_spec: Tensor, context: int = 1,
                     lo: float = -15.0, hi: float = 35.0) -> Tensor:
    """Local SNR in dB of each frame [B, T], clamped to lo .. hi: speech over noise energy of the
    frame and `context` frames either side."""
    es = speech_spec.abs().square().sum(-1)
    en = noise_spec.abs().square().sum(-1)
    k = 2 * context + 1
    kernel = torch.ones(1, 1, k, device=es.device)
    es = torch.nn.functional.conv1d(es[:, None], kernel, padding=context)[:, 0]
    en = torch.nn.functional.conv1d(en[:, None], kernel, padding=context)[:, 0]
    snr = 10.0 * torch.log10((es + 1e-12) / (en + 1e-12))
    return snr.clamp(lo, hi)


@dataclass
class Batch:
    """One batch of training pairs, already analysed."""

    noisy: Tensor     # [B, N] samples
    clean: Tensor     # [B, N]
    spec: Tensor      # [B, T, F] noisy spectra
    clean_spec: Tensor
    lsnr_target: Tensor  # [B, T], aligned with the frames the outputs apply to
    band_hz: Tensor   # [B] float64
    # A segment of longer sequences (truncated back-propagation) brings what lies before it:
    target_spec: Tensor | None = None    # [B, T, F] clean spectra the frames target (default: clean_spec delayed)
    target_signal: Tensor | None = None  # [B, N] clean samples the output samples target (default: clean delayed)
    prev_frame: Tensor | None = None     # [B, 1, F] the output spectrum of the frame before the segment


def make_batch(stft: Stft, noisy: Tensor, clean: Tensor, noise: Tensor, band_hz: Tensor) -> Batch:
    with torch.no_grad():
        spec = stft.analyse(noisy)
        clean_spec = stft.analyse(clean)
        speech_spec = stft.analyse(noisy - noise)
        noise_spec = stft.analyse(noise)
        lt = local_snr_target(stft, speech_spec, noise_spec)
        la = stft.fe.conv_lookahead  # frames before the start are silence
        lt = torch.cat([torch.full_like(lt[:, :la], -15.0), lt[:, :-la]], dim=1)
    return Batch(noisy, clean, spec, clean_spec, lt, band_hz)


def total_loss(stft: Stft, batch: Batch, enhanced: Tensor, lsnr: Tensor, w: LossWeights,
               gains_only: Tensor | None = None) -> dict[str, Tensor]:
    """Loss terms of one batch; enhanced [B, T, F] is frame t's output spectrum, which targets the
    clean spectrum of frame t - conv_lookahead; lsnr [B, T, 1]; gains_only [B, T, F], when given,
    is the output with the band gains alone (no deep filter)."""
    fe = stft.fe
    mask = band_mask_bins(stft.freqs_hz, batch.band_hz)
    target = batch.target_spec if batch.target_spec is not None else delay_frames(batch.clean_spec, fe.conv_lookahead)
    fw = None
    if w.onset:
        with torch.no_grad():
            fw = 1.0 + w.onset * onset_frames(target, w.onset_frames, w.onset_pause_frames).to(torch.float32)
    spec = spectral_loss(enhanced, target, mask, w.gamma, w.spectral, w.spectral_complex, w.under, fw)
    out = {"spectral": spec}
    low = slice(0, fe.nb_df)

    def low_bins(est: Tensor) -> Tensor:
        return spectral_loss(est[..., low], target[..., low], mask[:, low], w.gamma,
                             w.spectral, w.spectral_complex, w.under, fw)

    if w.df_band:
        out["df_band"] = w.df_band * low_bins(enhanced)
    if gains_only is not None and w.gains_only:
        out["gains_only"] = w.gains_only * low_bins(gains_only)
    if w.multires or w.sisdr:
        if batch.prev_frame is None:
            est_t = stft.synthesise(enhanced)
        else:  # the overlap-add continues from the frame before the segment
            est_t = stft.synthesise(torch.cat([batch.prev_frame, enhanced], dim=1))[:, fe.hop_size:]
        tgt_t = batch.target_signal
        if tgt_t is None:
            tgt_t = torch.nn.functional.pad(batch.clean, (fe.delay_samples, 0))[:, :batch.clean.shape[1]]
        if w.multires:
            out["multires"] = multires_loss(est_t, tgt_t, batch.band_hz, fe.sr, w)
        if w.sisdr:
            out["sisdr"] = w.sisdr * neg_si_sdr(est_t, tgt_t)
    err = lsnr[..., 0] - batch.lsnr_target
    out["lsnr"] = w.lsnr * weigh_under(err.square(), err < 0, w.lsnr_under).mean()
    if w.lsnr_flip:
        out["lsnr_flip"] = w.lsnr_flip * lsnr_flips(lsnr[..., 0], batch.lsnr_target, w.lsnr_flip_softness_db,
                                                    w.lsnr_flip_far_frames)
    if w.silenced_speech:
        out["silenced_speech"] = w.silenced_speech * silenced_speech(lsnr[..., 0], batch.lsnr_target,
                                                                     w.silenced_speech_margin_db)
    out["total"] = sum(out.values())
    return out
