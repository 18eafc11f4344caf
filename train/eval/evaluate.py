"""Objective evaluation of Hushwave's engines against peer suppressors and oracle band gains.

    /usr/bin/python3 -m train.eval.evaluate --out eval-results            # validation corpus
    /usr/bin/python3 -m train.eval.evaluate --synthetic --per-snr 2 --seconds 3 --out /tmp/e

A fixed set of validation mixtures (Mixer(corpus, "valid", seed).example(i, seconds, snr)) at
input SNRs -5, 0, 5, 10, 15, 20 dB goes through every method; each output is scored against the
clean target: SI-SDR and its improvement over the input, STOI, wide-band PESQ (when the `pesq`
package is installed, see pesq_wb.py), noise attenuation in speech pauses, speech level change in
speech frames and the level of word onsets. Writes results.md (tables per SNR and overall),
results.json, improvement.png and spectrograms.png into --out.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile

from train.data.mixer import Mixer
from train.metrics import noise_attenuation_db, onset_level_change_db, si_sdr, speech_level_change_db, stoi

from . import oracle, pesq_wb

SR = 48000
SNRS = [-5, 0, 5, 10, 15, 20]
REPO = Path(__file__).resolve().parents[2]
DEFAULT_CORPUS = Path(os.environ.get("HUSHWAVE_CACHE", "/var/cache/hushwave")) / "corpus"


def file_method(command):
    """A method that runs an executable on a WAV file: command(input, output) -> argv."""
    def run(noisy, clean, workdir):
        src, dst = Path(workdir) / "in.wav", Path(workdir) / "out.wav"
        soundfile.write(src, noisy, SR, subtype="FLOAT")
        subprocess.run(command(str(src), str(dst)), check=True, capture_output=True)
        out, _ = soundfile.read(dst, dtype="float32")
        return out
    return run


def ideal_gain_method(targets_tool):
    """The RNNoise engine with the ideal band gains in the network's place (pitch filter, gain
    smoothing, input high-pass and all): what this engine could reach with a perfect network."""
    def run(noisy, clean, workdir):
        src, ref, dst = (Path(workdir) / n for n in ("in.wav", "clean.wav", "out.wav"))
        soundfile.write(src, noisy, SR, subtype="FLOAT")
        soundfile.write(ref, clean, SR, subtype="FLOAT")
        subprocess.run([targets_tool, "--ideal-output", str(src), str(ref), str(dst)], check=True, capture_output=True)
        out, _ = soundfile.read(dst, dtype="float32")
        return out
    return run


def methods(bin_dir: Path):
    denoise = str(bin_dir / "hushwave-denoise")
    peer = str(bin_dir / "hushwave-peer-denoise")
    return {
        "input": lambda noisy, clean, workdir: noisy,
        "RNNoise": file_method(lambda i, o: [denoise, "--engine", "rnnoise", i, o]),
        "DeepFilterNet": file_method(lambda i, o: [denoise, "--engine", "deepfilternet", i, o]),
        "SpeexDSP": file_method(lambda i, o: [peer, "--method", "speex", i, o]),
        "WebRTC NS": file_method(lambda i, o: [peer, "--method", "webrtc", i, o]),
        "oracle 22 bands": lambda noisy, clean, workdir: oracle.oracle_rnnoise(noisy, clean),
        "oracle 32 ERB": lambda noisy, clean, workdir: oracle.oracle_erb(noisy, clean),
        "RNNoise engine, ideal gains": ideal_gain_method(str(bin_dir / "hushwave-rnnoise-targets")),
    }


def score(noisy, out, clean):
    out = np.asarray(out, dtype=np.float64)[: len(clean)]
    sdr_in = si_sdr(clean, noisy)
    sdr = si_sdr(clean, out)
    return {
        "si_sdr": sdr,
        "si_sdr_i": sdr - sdr_in,
        "stoi": stoi(clean, out, SR),
        **({"pesq": pesq_wb.pesq_wb(clean, out, SR)} if pesq_wb.available() else {}),
        "pause_atten_db": noise_attenuation_db(noisy, out, clean, SR),
        "speech_level_db": speech_level_change_db(clean, out, SR),
        "onset_level_db": onset_level_change_db(clean, out, SR),
    }


def evaluate(corpus, bin_dir, per_snr, seconds, seed=2024, only=None, log=print, split="valid"):
    mixer = Mixer(corpus, split=split, seed=seed)
    runners = methods(Path(bin_dir))
    if only:
        runners = {k: v for k, v in runners.items() if k in only}
    rows, failed, example = [], {}, None
    timing = {name: 0.0 for name in runners}
    with tempfile.TemporaryDirectory() as workdir:
        for snr in SNRS:
            for i in range(per_snr):
                noisy, clean, _, info = mixer.example(1000 * (snr + 10) + i, seconds, snr_db=snr)
                outputs = {}
                for name, run in runners.items():
                    if name in failed:
                        continue
                    start = time.perf_counter()
                    try:
                        out = run(noisy, clean, workdir)
                    except (subprocess.CalledProcessError, OSError) as e:
                        why = e.stderr.decode(errors="replace").strip() if getattr(e, "stderr", None) else str(e)
                        failed[name] = why
                        log(f"{name}: skipped ({why})")
                        continue
                    timing[name] += time.perf_counter() - start
                    outputs[name] = out
                    rows.append({"method": name, "snr": snr, "index": i, **score(noisy, out, clean)})
                if example is None and snr == 5:
                    example = (clean, outputs)
            log(f"SNR {snr:+d} dB done")
    return rows, failed, example


def nanmean(values) -> float:
    v = np.asarray(values, dtype=np.float64)
    return float(np.mean(v[~np.isnan(v)])) if np.any(~np.isnan(v)) else float("nan")


def summarise(rows):
    names = list(dict.fromkeys(r["method"] for r in rows))
    metrics = ["si_sdr", "si_sdr_i", "stoi", "pesq", "pause_atten_db", "speech_level_db", "onset_level_db"]
    table = {}
    for name in names:
        mine = [r for r in rows if r["method"] == name]
        per = {}
        for snr in SNRS + ["all"]:
            sel = [r for r in mine if snr == "all" or r["snr"] == snr]
            if sel:
                per[str(snr)] = {m: nanmean([r[m] for r in sel if m in r]) for m in metrics
                                 if any(m in r for r in sel)}
        table[name] = per
    return table


def markdown(table, failed, n_files, seconds):
    lines = [f"Validation mixtures: {n_files} per input SNR, {seconds:g} s each, 48 kHz.", ""]
    headers = [("si_sdr_i", "SI-SDR improvement (dB)"), ("stoi", "STOI"),
               ("pesq", "PESQ, wide band (P.862.2, at 16 kHz)"),
               ("pause_atten_db", "Noise attenuation in pauses (dB)"),
               ("speech_level_db", "Speech level change in speech frames (dB)"),
               ("onset_level_db", "Word onsets: level of the first 100 ms after a pause of 300 ms or more, "
                                  "output against clean (dB; an onset removed counts -40)"),
               ("si_sdr", "SI-SDR (dB)")]
    for key, title in headers:
        if not any(key in per.get("all", {}) for per in table.values()):
            continue  # a measure this evaluation did not take (PESQ without its package)
        lines += [f"### {title}", "", "| method | " + " | ".join(f"{s:+d} dB" for s in SNRS) + " | all |",
                  "|---|" + "---|" * (len(SNRS) + 1)]
        for name, per in table.items():
            fmt = "{:.3f}" if key == "stoi" else "{:.2f}"
            cells = [fmt.format(per[str(s)][key]) if key in per.get(str(s), {}) else "" for s in SNRS + ["all"]]
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
        lines.append("")
    for name, why in failed.items():
        lines.append(f"- {name}: not evaluated ({why})")
    if not pesq_wb.available():
        lines.append(f"- {pesq_wb.MISSING}")
    return "\n".join(lines) + "\n"


def plots(table, example, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5))
    for name, per in table.items():
        if name == "input":
            continue
        ys = [per[str(s)]["si_sdr_i"] for s in SNRS if str(s) in per]
        ax.plot(SNRS[: len(ys)], ys, marker="o", label=name)
    ax.set_xlabel("input SNR (dB)")
    ax.set_ylabel("SI-SDR improvement (dB)")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(out_dir / "improvement.png", dpi=110)
    plt.close(fig)

    if example is None:
        return
    clean, outputs = example
    panels = [("clean", clean)] + list(outputs.items())
    fig, axes = plt.subplots(len(panels), 1, figsize=(8, 1.6 * len(panels)), sharex=True)
    for ax, (name, x) in zip(np.atleast_1d(axes), panels):
        ax.specgram(np.asarray(x, dtype=np.float64) + 1e-9, NFFT=960, Fs=SR, noverlap=480, cmap="magma", vmin=-150)
        ax.set_ylabel("Hz")
        ax.set_title(name, fontsize=9)
    fig.tight_layout()
    fig.savefig(out_dir / "spectrograms.png", dpi=100)
    plt.close(fig)


def add_common_args(p: argparse.ArgumentParser, per_snr: int) -> None:
    """The options of both evaluations (this one and long_stream.py): the corpus, the binaries, the
    mixture set and where the results go."""
    p.add_argument("--corpus", type=Path, default=DEFAULT_CORPUS)
    p.add_argument("--synthetic", action="store_true", help="use a tiny generated corpus (for tests)")
    p.add_argument("--bin-dir", type=Path, default=REPO / "build" / "tools")
    p.add_argument("--per-snr", type=int, default=per_snr)
    p.add_argument("--seconds", type=float, default=6.0)
    p.add_argument("--seed", type=int, default=2024,
                   help="mixture set; another seed gives held-out mixtures to choose checkpoints on")
    p.add_argument("--out", type=Path, required=True)


def corpus_for(a: argparse.Namespace) -> Path:
    """Creates the output folder; the corpus to mix from (with --synthetic, a tiny one made there)."""
    a.out.mkdir(parents=True, exist_ok=True)
    if not a.synthetic:
        return a.corpus
    from train.data.synthetic_corpus import make_synthetic_corpus
    return make_synthetic_corpus(a.out / "synthetic-corpus", seed=1)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_common_args(p, per_snr=20)
    p.add_argument("--only", nargs="*", help="evaluate only these methods")
    p.add_argument("--split", choices=("valid", "train"), default="valid",
                   help="train: mixtures of the training speakers and noises (how far the held-out "
                        "scores fall behind them)")
    a = p.parse_args(argv)
    corpus = corpus_for(a)
    log = lambda m: print(m, file=sys.stderr, flush=True)  # noqa: E731
    if not pesq_wb.available():
        log(pesq_wb.MISSING)
    rows, failed, example = evaluate(corpus, a.bin_dir, a.per_snr, a.seconds, seed=a.seed, only=a.only, log=log,
                                     split=a.split)
    table = summarise(rows)
    (a.out / "results.json").write_text(json.dumps({"rows": rows, "table": table, "failed": failed}, indent=1))
    (a.out / "results.md").write_text(markdown(table, failed, a.per_snr, a.seconds))
    plots(table, example, a.out)
    print((a.out / "results.md").read_text())


if __name__ == "__main__":
    main()
