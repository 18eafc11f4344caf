"""Steady noise in the pauses: validation mixtures whose noise is stationary (pink, brown or
fan-like, `augment.steady_noise`, nothing else), through each method, scored on how deeply and how
steadily the noise goes in the pauses.

    /usr/bin/python3 -m train.eval.steady_noise --only DeepFilterNet RNNoise --out eval-steady
    /usr/bin/python3 -m train.eval.steady_noise --noise any --out eval-steady   # evaluate.py's mixtures

Per input SNR (-5 .. 20 dB) and method: the pause attenuation, the share of pause frames that are
exact digital silence, the spread (standard deviation, dB) of the level of the others, the share
of consecutive pause frames where the output switches between silence and noise
(`train.metrics.steadiness`), the speech frames gated to silence and the share of the speech
energy in them, and the SI-SDR improvement. Writes results.md and results.json.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from train.data.mixer import Mixer
from train.metrics import noise_attenuation_db, si_sdr
from train.metrics.steadiness import gated_speech, pause_steadiness

from . import evaluate

SR = evaluate.SR
COLUMNS = [("pause_atten_db", "Noise attenuation in pauses (dB)", "{:.1f}"),
           ("zero_share", "Pause frames of exact digital silence (share)", "{:.3f}"),
           ("level_spread_db", "Spread of the level of the other pause frames (dB, standard deviation)", "{:.2f}"),
           ("switch_share", "Consecutive pause frames switching between silence and noise (share)", "{:.3f}"),
           ("speech_zero_share", "Speech frames of exact digital silence (share)", "{:.4f}"),
           ("speech_energy_zeroed", "Clean speech energy in them (share)", "{:.4f}"),
           ("si_sdr_i", "SI-SDR improvement (dB)", "{:.2f}")]


def mixer_for(corpus, noise: str, seed: int) -> Mixer:
    if noise == "steady":
        return Mixer(corpus, split="valid", seed=seed, noise_weights={"steady": 1.0}, p_second_noise=0.0,
                     p_noise_eq=0.0)
    return Mixer(corpus, split="valid", seed=seed)


def score(noisy, out, clean) -> dict[str, float]:
    out = np.asarray(out, dtype=np.float64)[: len(clean)]
    return {"pause_atten_db": noise_attenuation_db(noisy, out, clean, SR),
            "si_sdr_i": si_sdr(clean, out) - si_sdr(clean, noisy), **pause_steadiness(out, clean, SR),
            **gated_speech(out, clean, SR)}


def run(corpus, bin_dir, per_snr: int, seconds: float, seed: int, noise: str, only=None, log=print):
    mixer = mixer_for(corpus, noise, seed)
    runners = evaluate.methods(Path(bin_dir))
    if only:
        runners = {k: v for k, v in runners.items() if k in only}
    rows, failed = [], {}
    with tempfile.TemporaryDirectory() as workdir:
        for snr in evaluate.SNRS:
            for i in range(per_snr):
                noisy, clean, _, info = mixer.example(1000 * (snr + 10) + i, seconds, snr_db=snr)
                for name, method in runners.items():
                    if name in failed:
                        continue
                    try:
                        out = method(noisy, clean, workdir)
                    except (subprocess.CalledProcessError, OSError) as e:
                        failed[name] = e.stderr.decode(errors="replace").strip() if getattr(e, "stderr", None) else str(e)
                        log(f"{name}: skipped ({failed[name]})")
                        continue
                    rows.append({"method": name, "snr": snr, "index": i,
                                 "noise": [d.get("steady", d["kind"]) for d in info["noise"]], **score(noisy, out, clean)})
            log(f"SNR {snr:+d} dB done")
    return rows, failed


def summarise(rows) -> dict:
    table = {}
    for name in dict.fromkeys(r["method"] for r in rows):
        mine = [r for r in rows if r["method"] == name]
        table[name] = {str(s): {k: evaluate.nanmean([r[k] for r in mine if s == "all" or r["snr"] == s])
                                for k, _, _ in COLUMNS}
                       for s in evaluate.SNRS + ["all"] if any(s == "all" or r["snr"] == s for r in mine)}
    return table


def markdown(table, failed, per_snr: int, seconds: float, noise: str) -> str:
    kind = "steady noise (pink, brown, fan-like)" if noise == "steady" else "the evaluation's noises"
    lines = [f"Validation mixtures with {kind}: {per_snr} per input SNR, {seconds:g} s each.", ""]
    for key, title, fmt in COLUMNS:
        lines += [f"### {title}", "", "| method | " + " | ".join(f"{s:+d} dB" for s in evaluate.SNRS) + " | all |",
                  "|---|" + "---|" * (len(evaluate.SNRS) + 1)]
        for name, per in table.items():
            cells = [fmt.format(per[str(s)][key]) if str(s) in per else "" for s in evaluate.SNRS + ["all"]]
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
        lines.append("")
    lines += [f"- {name}: not evaluated ({why})" for name, why in failed.items()]
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    evaluate.add_common_args(p, per_snr=8)
    p.add_argument("--only", nargs="*", help="evaluate only these methods")
    p.add_argument("--noise", choices=("steady", "any"), default="steady",
                   help="steady: stationary noise only; any: evaluate.py's mixtures")
    a = p.parse_args(argv)
    corpus = evaluate.corpus_for(a)
    log = lambda m: print(m, file=sys.stderr, flush=True)  # noqa: E731
    rows, failed = run(corpus, a.bin_dir, a.per_snr, a.seconds, a.seed, a.noise, a.only, log)
    table = summarise(rows)
    (a.out / "results.json").write_text(json.dumps({"rows": rows, "table": table, "failed": failed}, indent=1))
    (a.out / "results.md").write_text(markdown(table, failed, a.per_snr, a.seconds, a.noise))
    print((a.out / "results.md").read_text())
    return 0


if __name__ == "__main__":
    sys.exit(main())
