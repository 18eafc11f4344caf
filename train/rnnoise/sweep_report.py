"""The learning curves of a sweep of training runs: for each run and each of its epochs, the hours
of training along the run's lineage (one thread), the hours of frames seen, the training and
validation gain losses (history.json), and the held-out scores of the epoch's table where
<sweep>/eval/<run>-e<epoch>-s7 and -s8 hold them (scripts/evaluate-rnnoise.sh with --seed 7 and
--seed 8): SI-SDR improvement / STOI / pause attenuation / PESQ over all SNRs.

    /usr/bin/python3 -m train.rnnoise.sweep_report train/runs/r4
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path


def scores(path: Path) -> str:
    results = path / "results.json"
    if not results.exists():
        return "-"
    a = json.loads(results.read_text())["table"]["RNNoise"]["all"]
    pesq = f" / {a['pesq']:.2f}" if "pesq" in a else ""
    return f"{a['si_sdr_i']:.2f} / {a['stoi']:.3f} / {a['pause_atten_db']:.1f}{pesq}"


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("sweep", type=Path)
    a = p.parse_args(argv)
    print("| run | epoch | training h | frames h | train loss | valid loss | seed 7 | seed 8 |")
    print("|---|---|---|---|---|---|---|---|")
    for run in sorted(d for d in a.sweep.iterdir() if (d / "history.json").exists()):
        for k, h in enumerate(json.loads((run / "history.json").read_text()), 1):
            ev = a.sweep / "eval" / f"{run.name}-e{k}"
            print(f"| {run.name} | {k} | {h['seconds'] / 3600:.2f} | {h['frames_seen'] / 360000:.0f} | "
                  f"{h['train']['gain']:.5f} | {h['valid']['gain']:.5f} | {scores(Path(f'{ev}-s7'))} | "
                  f"{scores(Path(f'{ev}-s8'))} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
