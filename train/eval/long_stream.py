"""The engines as a person runs them: for hours, through silences, level changes and new noises,
their state never reset.

    /usr/bin/python3 -m train.eval.long_stream --out eval-long              # validation corpus
    /usr/bin/python3 -m train.eval.long_stream --synthetic --per-snr 1 --seconds 2 --out /tmp/l

Two measurements per engine, both against fresh runs of the same audio:

- one stream: the evaluation's validation mixtures (evaluate.py's set, -5..20 dB, interleaved so
  the SNR, level and noise change at every joint) joined into one signal and processed in one run;
  each mixture's stretch of the output is scored against the clean target and compared with a
  fresh run of that mixture alone. Reported: SI-SDR improvement and pause attenuation lost (fresh
  minus stream; mean and worst mixture).
- recovery: a mixture X, then an event, then a mixture Y: 0.1 s of digital silence, 2 s of faint
  noise (Y's noise 40 dB down), Y 10 dB louder than X, Y's noise 6 dB louder, or 0.3 s of Y's noise
  with a DC offset of half full scale (the microphone bumped). Y's output from
  1 s after the event on is compared with a fresh run of Y over the same stretch: SI-SDR and pause
  attenuation lost there (0: recovered within 1 s). "no event" (Y right after X) is the control:
  what having run before costs without any event.
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
from pathlib import Path

import numpy as np

from train.data.mixer import Mixer
from train.metrics import noise_attenuation_db, si_sdr

from . import evaluate

SR = evaluate.SR
ENGINES = ("RNNoise", "DeepFilterNet")
EVENTS = ("no event", "digital silence 0.1 s", "faint noise 2 s", "level +10 dB", "noise +6 dB", "DC step 0.3 s")


def mixtures(corpus, per_snr: int, seconds: float, seed: int):
    """evaluate.py's mixtures (same indices), interleaved: i-th of every SNR, then the next i."""
    mixer = Mixer(corpus, split="valid", seed=seed)
    out = []
    for i in range(per_snr):
        for snr in evaluate.SNRS:
            noisy, clean, noise, _ = mixer.example(1000 * (snr + 10) + i, seconds, snr_db=snr)
            out.append((snr, noisy.astype(np.float32), clean.astype(np.float32), noise.astype(np.float32)))
    return out


def _scores(noisy, out, clean):
    return si_sdr(clean, out) - si_sdr(clean, noisy), noise_attenuation_db(noisy, out, clean, SR)


def one_stream(run, mix, workdir):
    """Per mixture: (snr, SI-SDR improvement fresh, in the stream, pause attenuation fresh, in the stream)."""
    stream = np.concatenate([m[1] for m in mix])
    y = np.asarray(run(stream, None, workdir), dtype=np.float32)[: stream.size]
    rows, pos = [], 0
    for snr, noisy, clean, _ in mix:
        fresh = np.asarray(run(noisy, clean, workdir), dtype=np.float32)[: noisy.size]
        part = y[pos:pos + noisy.size]
        pos += noisy.size
        (gi_f, pa_f), (gi_s, pa_s) = _scores(noisy, fresh, clean), _scores(noisy, part, clean)
        rows.append({"snr": snr, "si_sdr_i_fresh": gi_f, "si_sdr_i_stream": gi_s,
                     "pause_atten_fresh": pa_f, "pause_atten_stream": pa_s})
    return rows


def event_pairs(mix, count: int):
    """(X, Y) pairs of mixtures at 5 and 10 dB input SNR, different noises."""
    mid = [m for m in mix if m[0] in (5, 10)]
    return [(mid[i], mid[(i + 1) % len(mid)]) for i in range(min(count, len(mid)))]


def with_event(event: str, x, y):
    """The stream X + event + Y', the Y' that follows (noisy, clean) and where it starts."""
    _, xn, _, _ = x
    _, yn, yc, yz = y
    gap = np.zeros(0, np.float32)
    if event == "no event":
        pass
    elif event == "digital silence 0.1 s":
        gap = np.zeros(SR // 10, np.float32)
    elif event == "faint noise 2 s":
        gap = (np.resize(yz, 2 * SR) * 0.01).astype(np.float32)
    elif event == "level +10 dB":
        g = np.float32(10 ** 0.5)
        g = min(g, np.float32(0.99 / max(np.abs(yn).max(), 1e-9)))
        yn, yc = yn * g, yc * g
    elif event == "noise +6 dB":
        yn = yn + yz  # twice the noise amplitude
    elif event == "DC step 0.3 s":
        gap = (np.resize(yz, 3 * SR // 10) + 0.5).astype(np.float32)
    else:
        raise ValueError(event)
    return np.concatenate([xn, gap, yn]), yn, yc, xn.size + gap.size


def recovery(run, pairs, workdir, settle_s: float = 1.0):
    """Per event: SI-SDR and pause attenuation of Y from settle_s after the event on, fresh minus stream."""
    out = {}
    k = int(settle_s * SR)
    for event in EVENTS:
        lost_sdr, lost_pa = [], []
        for x, y in pairs:
            stream, yn, yc, start = with_event(event, x, y)
            ys = np.asarray(run(stream, None, workdir), dtype=np.float32)[start:start + yn.size]
            yf = np.asarray(run(yn, yc, workdir), dtype=np.float32)[: yn.size]
            (gf, pf), (gs, ps) = _scores(yn[k:], yf[k:], yc[k:]), _scores(yn[k:], ys[k:], yc[k:])
            lost_sdr.append(gf - gs)
            lost_pa.append(pf - ps)
        out[event] = {"si_sdr_i_lost": evaluate.nanmean(lost_sdr), "pause_atten_lost": evaluate.nanmean(lost_pa),
                      "worst_pause_atten_lost": float(np.nanmax(lost_pa))}
    return out


def run_all(corpus, bin_dir, per_snr, seconds, seed, engines=ENGINES, pairs=4, log=print):
    mix = mixtures(corpus, per_snr, seconds, seed)
    runners = evaluate.methods(Path(bin_dir))
    result = {"mixtures": len(mix), "seconds": seconds, "stream_seconds": len(mix) * seconds, "engines": {}}
    with tempfile.TemporaryDirectory() as workdir:
        for name in engines:
            rows = one_stream(runners[name], mix, workdir)
            d_sdr = [r["si_sdr_i_fresh"] - r["si_sdr_i_stream"] for r in rows]
            d_pa = [r["pause_atten_fresh"] - r["pause_atten_stream"] for r in rows]
            rec = recovery(runners[name], event_pairs(mix, pairs), workdir)
            result["engines"][name] = {
                "rows": rows,
                "si_sdr_i_fresh": evaluate.nanmean([r["si_sdr_i_fresh"] for r in rows]),
                "si_sdr_i_stream": evaluate.nanmean([r["si_sdr_i_stream"] for r in rows]),
                "si_sdr_i_lost": evaluate.nanmean(d_sdr), "worst_si_sdr_i_lost": float(np.nanmax(d_sdr)),
                "pause_atten_fresh": evaluate.nanmean([r["pause_atten_fresh"] for r in rows]),
                "pause_atten_stream": evaluate.nanmean([r["pause_atten_stream"] for r in rows]),
                "pause_atten_lost": evaluate.nanmean(d_pa), "worst_pause_atten_lost": float(np.nanmax(d_pa)),
                "recovery": rec}
            log(f"{name}: done")
    return result


def markdown(result) -> str:
    lines = [f"One stream: {result['mixtures']} validation mixtures of {result['seconds']:g} s joined "
             f"({result['stream_seconds'] / 60:.1f} min), each scored against a fresh run of it.", "",
             "| engine | SI-SDR impr. fresh | in the stream | lost (mean) | lost (worst) | pause att. fresh | "
             "in the stream | lost (mean) | lost (worst) |", "|---|---|---|---|---|---|---|---|---|"]
    for name, e in result["engines"].items():
        lines.append(f"| {name} | {e['si_sdr_i_fresh']:.2f} | {e['si_sdr_i_stream']:.2f} | {e['si_sdr_i_lost']:.2f} | "
                     f"{e['worst_si_sdr_i_lost']:.2f} | {e['pause_atten_fresh']:.1f} | {e['pause_atten_stream']:.1f} | "
                     f"{e['pause_atten_lost']:.1f} | {e['worst_pause_atten_lost']:.1f} |")
    lines += ["", "Recovery: the mixture after the event, from 1 s after it on, against a fresh run "
              "(SI-SDR improvement lost dB / pause attenuation lost dB, mean; worst pause attenuation lost).", "",
              "| engine | " + " | ".join(EVENTS) + " |", "|---|" + "---|" * len(EVENTS)]
    for name, e in result["engines"].items():
        cells = [f"{r['si_sdr_i_lost']:.2f} / {r['pause_atten_lost']:.1f} ({r['worst_pause_atten_lost']:.1f})"
                 for r in (e["recovery"][ev] for ev in EVENTS)]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    evaluate.add_common_args(p, per_snr=4)
    p.add_argument("--pairs", type=int, default=4, help="mixture pairs per recovery event")
    p.add_argument("--only", nargs="*", default=list(ENGINES))
    a = p.parse_args(argv)
    corpus = evaluate.corpus_for(a)
    log = lambda m: print(m, file=sys.stderr, flush=True)  # noqa: E731
    result = run_all(corpus, a.bin_dir, a.per_snr, a.seconds, a.seed, a.only, a.pairs, log)
    (a.out / "long_stream.json").write_text(json.dumps(result, indent=1))
    (a.out / "long_stream.md").write_text(markdown(result))
    print(markdown(result))


if __name__ == "__main__":
    main()
