"""Where trained DeepFilterNet weights lose against the oracle: the low band (deep filter, bins below
nb_df) or the high band (ERB gains above it).

On mixtures of the valid split, each output is built in the engine's frame alignment and scored as
SI-SDR improvement against the clean speech, per input SNR:

  network          band gains and deep filter, as the engine runs them (stage decisions left out)
  gains only       the network's band gains on every bin, deep filter off
  oracle ERB       band gains sqrt(E_clean / E_noisy) per ERB band, clipped to 1, on every bin
  ideal low        the network's high band, the clean spectrum below nb_df (what a perfect deep
                   filter would give: with its look-ahead tap the filter can reach any complex
                   ratio, so the clean spectrum is within its reach)
  oracle high      oracle ERB gains above nb_df, the network's deep filter below
  ideal both       oracle ERB gains above nb_df, the clean spectrum below (the bound of this layout)

  /usr/bin/python3 -m train.deepfilter.gap --checkpoint train/checkpoints/deepfilter.pt --out gap.json
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import numpy as np
import torch

from train.data.mixer import Mixer
from train.metrics import si_sdr

from .checkpoint import load_checkpoint
from .frontend import FrontEnd, Stft, delay_frames, enhance, features, run_networks

DEFAULT_CORPUS = Path("/var/cache/hushwave/corpus")
SNRS = [-5.0, 0.0, 5.0, 10.0, 15.0, 20.0]
OUTPUTS = ["network", "gains only", "oracle ERB", "ideal low", "oracle high", "ideal both"]


def oracle_gains(stft: Stft, spec: torch.Tensor, clean_spec: torch.Tensor) -> torch.Tensor:
    """Per-bin oracle ERB gains [B, T, F] for the spectrum frames they multiply."""
    bands = stft.bands.to(torch.float64)                    # [nb_erb, F], 0/1
    en = (spec.abs().to(torch.float64) ** 2) @ bands.T
    ec = (clean_spec.abs().to(torch.float64) ** 2) @ bands.T
    g = torch.clamp(torch.sqrt(ec / en.clamp_min(1e-20)), 0.0, 1.0)
    return (g @ bands).to(torch.float32)


def outputs(nets: dict, stft: Stft, noisy: torch.Tensor, clean: torch.Tensor) -> dict[str, torch.Tensor]:
    """The spectra of every output in OUTPUTS for signals [B, N]."""
    fe = stft.fe
    spec, clean_spec = stft.analyse(noisy), stft.analyse(clean)
    with torch.no_grad():
        feat_erb, feat_spec = features(stft, spec)
        m, coefs, _ = run_networks(nets, feat_erb, feat_spec)
        net = enhance(stft, spec, m, coefs)
        gains = enhance(stft, spec, m, None)
    late, clean_late = delay_frames(spec, fe.conv_lookahead), delay_frames(clean_spec, fe.conv_lookahead)
    oracle = late * oracle_gains(stft, late, clean_late)
    k = fe.nb_df

    def join(low: torch.Tensor, high: torch.Tensor) -> torch.Tensor:
        return torch.cat([low[..., :k], high[..., k:]], dim=-1)

    return {"network": net, "gains only": gains, "oracle ERB": oracle, "ideal low": join(clean_late, net),
            "oracle high": join(net, oracle), "ideal both": join(clean_late, oracle)}


def study(checkpoint: Path, corpus: Path, per_snr: int, seconds: float, seed: int) -> dict:
    nets, p, _ = load_checkpoint(checkpoint)
    stft = Stft(FrontEnd.for_params(p))
    d = stft.fe.delay_samples
    mixer = Mixer(corpus, "valid", seed=seed)
    table: dict[str, dict[str, float]] = {name: {} for name in OUTPUTS}
    for s_i, snr in enumerate(SNRS):
        items = [mixer.example(s_i * per_snr + i, seconds, snr_db=snr) for i in range(per_snr)]
        noisy = torch.from_numpy(np.stack([x[0] for x in items]).astype(np.float32))
        clean = torch.from_numpy(np.stack([x[1] for x in items]).astype(np.float32))
        specs = outputs(nets, stft, noisy, clean)
        sdr_in = [si_sdr(clean[j].numpy()[:-d], noisy[j].numpy()[:-d]) for j in range(per_snr)]
        for name, spec in specs.items():
            y = stft.synthesise(spec).numpy()
            gain = [si_sdr(clean[j].numpy()[:-d], y[j][d:]) - sdr_in[j] for j in range(per_snr)]
            table[name][f"{snr:g}"] = float(np.mean(gain))
    for name in OUTPUTS:
        row = table[name]
        row["all"] = float(np.mean([row[f"{s:g}"] for s in SNRS]))
    return {"checkpoint": str(checkpoint), "seed": seed, "per_snr": per_snr, "seconds": seconds,
            "si_sdr_improvement_db": table}


def markdown(result: dict) -> str:
    t = result["si_sdr_improvement_db"]
    cols = [f"{s:g}" for s in SNRS] + ["all"]
    lines = ["| SI-SDR improvement (dB) | " + " | ".join(cols) + " |", "|---" * (len(cols) + 1) + "|"]
    for name in OUTPUTS:
        lines.append(f"| {name} | " + " | ".join(f"{t[name][c]:.2f}" for c in cols) + " |")
    return "\n".join(lines)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--checkpoint", required=True, type=Path)
    ap.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS)
    ap.add_argument("--per-snr", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=6.0)
    ap.add_argument("--seed", type=int, default=2025)
    ap.add_argument("--out", type=Path)
    a = ap.parse_args(argv)
    torch.set_num_threads(1)
    result = study(a.checkpoint, a.corpus, a.per_snr, a.seconds, a.seed)
    print(markdown(result))
    if a.out:
        a.out.write_text(json.dumps(result, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
