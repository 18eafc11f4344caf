"""Writes the model card of the shipped RNNoise weight table (assets/rnnoise_weights.md).

    /usr/bin/python3 -m train.rnnoise.model_card --run train/runs/main --data train/runs/data \
        --eval train/runs/main/eval/results.json

Everything in the card is read from the run (history.json, checkpoint arguments), the dataset
shards, the evaluation results and the corpus's attribution file, so it can be rebuilt at any
time; --notes adds a hand-written Markdown section (how the run actually went).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import sys
from pathlib import Path

import numpy as np
import torch

from .dataset import Split

ROOT = Path(__file__).resolve().parents[2]
SNRS = ["-5", "0", "5", "10", "15", "20"]
REPRODUCE = "bash scripts/train-rnnoise.sh"


def _fmt(x, digits=2):
    return "" if x is None else f"{x:.{digits}f}"


def goals(table: dict) -> list[str]:
    """The quality goals of the table, each as a line with its measured value."""
    rn = table.get("RNNoise", {})
    out = []
    peers = [p for p in ("SpeexDSP", "WebRTC NS") if p in table]
    for metric, name in (("si_sdr_i", "SI-SDR improvement"), ("stoi", "STOI")):
        worst = []
        for s in SNRS[:-1]:  # -5 to 15 dB
            if s in rn and peers:
                margin = min(rn[s][metric] - table[p][s][metric] for p in peers)
                worst.append((margin, s))
        if worst:
            margin, s = min(worst)
            ok = margin > 0
            out.append(f"- {'met' if ok else 'NOT met'}: better than {' and '.join(peers)} in {name} at every "
                       f"input SNR from -5 to 15 dB (smallest margin {margin:+.3f} at {s} dB)")
    inp = table.get("input", {})
    if rn and inp:
        worst = min((rn[s]["stoi"] - inp[s]["stoi"], s) for s in SNRS if s in rn and s in inp)
        out.append(f"- {'met' if worst[0] >= 0 else 'NOT met'}: STOI not below the input at any SNR "
                   f"(smallest margin {worst[0]:+.3f} at {worst[1]} dB)")
    if "all" in rn:
        gain, att = rn["all"]["si_sdr_i"], rn["all"]["pause_atten_db"]
        out.append(f"- {'met' if gain >= 5.4 else 'NOT met'}: SI-SDR improvement of at least 5.4 dB over all SNRs "
                   f"({gain:.2f} dB)")
        engine = table.get("RNNoise engine, ideal gains")
        if engine:
            out.append(f"  (for reference: the engine itself with the ideal gains in the network's place reaches "
                       f"{engine['all']['si_sdr_i']:.2f} dB)")
        out.append(f"- {'met' if att >= 22 else 'NOT met'}: at least 22 dB noise attenuation in pauses over all SNRs "
                   f"({att:.1f} dB)")
    if "10" in rn:
        lvl = rn["10"]["speech_level_db"]
        out.append(f"- {'met' if abs(lvl) <= 2 else 'NOT met'}: speech level within 2 dB of the clean speech at "
                   f"10 dB ({lvl:+.2f} dB)")
    return out


def eval_tables(results: dict) -> list[str]:
    table = results["table"]
    lines = []
    for key, title, d in (("si_sdr_i", "SI-SDR improvement (dB)", 2), ("stoi", "STOI", 3),
                          ("pesq", "PESQ, wide band (P.862.2, at 16 kHz)", 2),
                          ("pause_atten_db", "Noise attenuation in speech pauses (dB)", 1),
                          ("speech_level_db", "Speech level change in speech frames (dB)", 2),
                          ("onset_level_db", "Word onsets: level of the first 100 ms after a pause of 300 ms or "
                                             "more, output against clean (dB; an onset removed counts -40)", 2)):
        if not any(key in per.get("all", {}) for per in table.values()):
            continue  # results of an evaluation that did not have this measure
        lines += [f"**{title}**", "", "| method | " + " | ".join(f"{s} dB" for s in SNRS) + " | all |",
                  "|---|" + "---:|" * (len(SNRS) + 1)]
        for name, per in table.items():
            cells = [_fmt(per.get(s, {}).get(key), d) for s in SNRS + ["all"]]
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
        lines.append("")
    return lines


def _stream_hours(streams: Path) -> float:
    s = Split(streams, "train")
    return len(s) * s.frames / 100 / 3600


def card(run: Path, data: Path, results: dict | None, attribution: str | None, notes: str | None,
         streams: Path | None = None, long_use: str | None = None, replay: str | None = None) -> str:
    table_bytes = (ROOT / "assets/rnnoise_weights.bin").read_bytes()
    history = json.loads((run / "history.json").read_text())
    ckpt = torch.load(run / "checkpoint.pt", map_location="cpu")
    args, state = ckpt["args"], ckpt["train_state"]
    train, valid = Split(data, "train"), Split(data, "valid")
    float_passes = [h for h in history if not h["qat"]]
    final = history[-1]
    # a lane that starts afresh at every step carries nothing
    carried = args.get("carry_state") and args.get("carry_reset", 0.0) < 1.0

    lines = [
        "# RNNoise weight table: model card",
        "",
        f"`assets/rnnoise_weights.bin`: the built-in network of the RNNoise engine, {len(table_bytes):,} bytes, "
        f"SHA-256 `{hashlib.sha256(table_bytes).hexdigest()}`. Trained here from a seeded random start on the "
        "project's own corpus; no published weights were used.",
        "",
        "Retrain (fresh Debian 12 machine, as root; builds the corpus, the training frames, trains, exports, "
        "evaluates and rewrites this card). The script trains the same network on the same data in three legs "
        "(see \"How this table was made\"); it does not replay the legs this table came from, whose data "
        "grew while they ran, so expect similar figures, not the same table:",
        "",
        f"    {REPRODUCE}",
        *(["", "The round of training that made this table replays with its own data and runs (see \"How "
           "this table was made\"):", "", f"    {REPRODUCE} {replay}"] if replay else []),
        "",
        "## Network",
        "",
        "42 features -> dense 24 (tanh) -> GRU 24 / GRU 48 / GRU 96 (reset gate on the old state, ReLU "
        "candidate) -> 22 band gains (sigmoid) and voice activity (sigmoid); 8-bit weights, scale 1/256.",
        "",
        "## Data",
        "",
        "Corpus: exactly the lists `train_speech.tsv`, `bandlimited_speech.tsv` and `train_noise.tsv` of the "
        "project's corpus lists (Debian package audio, converted to 48 kHz mono by `train.data.build_corpus`), "
        "split by speaker group into train and validation, plus the mixer's synthetic noises (coloured noise, "
        "hum, fans, typing, babble) and room responses. Band-limited speech counts only up to its band: "
        "the gains of bands reaching above it are left out of the loss.",
        "",
        f"- Training mixtures: {len(train) * train.frames / 100 / 3600:.1f} h "
        f"({len(train.infos)} mixtures of {train.mixture_frames / 100:g} s, mixer split `train`, seed 1), "
        f"random SNR -5 to 25 dB, random level, equalisation, speed, reverberation, low-pass and clipping.",
        *([f"- Stream mixtures: {_stream_hours(streams):.1f} h (`train.rnnoise.dataset --streams`, seed 11): each "
           "10 s mixture a stretch of a long stream, pieces of 1-4 s of other pairs (new voice, noise, SNR and "
           "level, the level jumping by up to 12 dB), with digital silence, faint noise alone, the noise alone "
           "6-12 dB louder or quieter, DC steps (0.1-2 s at 0.3-1.0 of full scale) and clicks in the input."]
          if streams else []),
        f"- Validation mixtures (loss): {len(valid) * valid.frames / 100 / 3600:.2f} h ({len(valid.infos)} "
        "mixtures, split `valid`, seed 2): speakers and noise files never seen in training.",
        "- Targets per 10 ms frame, from the engine's own analysis (`hushwave-rnnoise-targets`): the 42 "
        "features of the noisy input, ideal gains sqrt(E_clean / E_noisy) clipped to [0, 1] (undefined "
        "where both energies are negligible), voice activity from the clean speech (within 30 dB of its "
        "loudest frame: 1; more than 40 dB below: 0; between: undefined).",
        "",
        "## Training",
        "",
        f"- Seed {args['seed']}; Adam, learning rate {args['lr']:g} falling as 1 / (1 + hours seen / "
        f"{args['lr_half_hours']:g}); gradient norm clipped at {args['clip']:g}; batches of {args['batch']} "
        f"sequences of {args['seq_frames']} frames ({args['seq_frames'] / 100:g} s).",
        "- Loss: squared error of the square-rooted gains over the defined bands"
        + (f" (errors below the target x {args['under_weight']:g})" if args.get("under_weight", 1.0) != 1.0 else "")
        + (f" (below a target of 0.9 or more, nearly clean speech, x {args['speech_weight']:g})"
           if args.get("speech_weight", 1.0) != 1.0 else "")
        + (f" (above the target in frames without speech x {args['pause_weight']:g})"
           if args.get("pause_weight", 1.0) != 1.0 else "")
        + (f", plus {args['energy_weight']:g} x log10 of the energy-weighted band error ratio (error energy "
           "E (g - target)^2 over speech energy E target^2 of each sequence, E the noisy band energy; the "
           "\"train gain loss\" column includes it, hence below zero)" if args.get("energy_weight") else "")
        + f", plus {args['vad_weight']:g} x the voice-activity cross-entropy; silent frames (which the engine "
        "never feeds to the network) are left out. The validation gain loss is the plain squared error."
        + (" Lanes carry their recurrent state from step to step (each a long stream of random sequences; a lane "
           f"starts from zero with chance {args['carry_reset']:g} per step)" if carried else "")
        + (f", and the same batch from a zero state is added to the loss x {args['fresh_weight']:g}"
           if carried and args.get("fresh_weight") else "")
        + ("." if carried else " Every sequence starts from a zero state."),
        (f"- Weights clamped to [-128/256, 127/256] after every step; the last {args['qat_steps']} steps "
         f"{'are' if state['qat_step'] else '(not run yet) will be'} quantisation-aware (forward pass on the 8-bit "
         "values, gradient to the float weights), and the result is rounded to the table grid, so the table is "
         "exactly the network validated last." if args["qat_steps"] else
         "- Weights clamped to [-128/256, 127/256] after every step; no quantisation-aware steps: the table is "
         "the last epoch's weights rounded to the grid."),
        f"- {len(float_passes)} epochs + {state['qat_step']} quantisation-aware steps = {state['step']} steps, "
        f"{state['frames'] / 360000:.1f} h of frames seen, {state['seconds'] / 3600:.2f} h of training on "
        f"{args['threads']} thread{'s' if args['threads'] > 1 else ''} (OpenBLAS) for this leg.",
        "",
        "| pass | training hours available | train gain loss | valid gain loss | valid VAD loss | time (min) |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for h in history:
        lines.append(f"| {h['pass']}{' (8-bit)' if h['qat'] else ''} | {h.get('train_hours', 0):.1f} | "
                     f"{h['train']['gain']:.5f} | {h['valid']['gain']:.5f} | {h['valid']['vad']:.4f} | "
                     f"{h['seconds'] / 60:.0f} |")
    which = "the 8-bit table" if final["qat"] else "the float network of the last epoch"
    lines += ["", f"Final validation loss of {which}: gain {final['valid']['gain']:.5f}, "
              f"voice activity {final['valid']['vad']:.4f}.", ""]
    if notes:
        lines += ["## How this table was made", "", notes.strip(), ""]
    if results:
        n = len({(r['snr'], r['index']) for r in results["rows"]}) // 6
        lines += ["## Evaluation", "",
                  f"`train.eval.evaluate` on the validation split: {n} mixtures per input SNR, "
                  "engine through `hushwave-denoise --engine rnnoise`, peers through "
                  "`hushwave-peer-denoise`, oracle = ideal gains on the same 22 bands.", ""]
        lines += eval_tables(results)
        lines += ["Quality goals:", ""] + goals(results["table"]) + [""]
    if long_use:
        lines += ["## Long use: one stream against fresh runs", "", long_use.strip(), ""]
    if attribution:
        body = attribution.split("\n", 1)[1] if attribution.startswith("#") else attribution
        lines += ["## Attribution of the training audio", "", body.strip(), ""]
    return "\n".join(lines)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Write the model card of the RNNoise weight table.")
    p.add_argument("--run", default="train/runs/main")
    p.add_argument("--data", default="train/runs/data")
    p.add_argument("--eval", default=None, help="results.json of train.eval.evaluate")
    p.add_argument("--attribution", default="/var/cache/hushwave/corpus/ATTRIBUTION.md")
    p.add_argument("--notes", default=None, help="Markdown file with notes on the run")
    p.add_argument("--streams", default=None, help="frames of stream mixtures the run also trained on")
    p.add_argument("--long-use", default=None, help="Markdown file: the long-stream section")
    p.add_argument("--replay", default=None, help="the mode of scripts/train-rnnoise.sh that replays this table")
    p.add_argument("--out", default=str(ROOT / "assets/rnnoise_weights.md"))
    a = p.parse_args(argv)
    results = json.loads(Path(a.eval).read_text()) if a.eval else None
    attribution = Path(a.attribution).read_text() if a.attribution and Path(a.attribution).exists() else None
    notes = Path(a.notes).read_text() if a.notes else None
    long_use = Path(a.long_use).read_text() if a.long_use else None
    Path(a.out).write_text(card(Path(a.run), Path(a.data), results, attribution, notes,
                                Path(a.streams) if a.streams else None, long_use, a.replay))
    print(f"wrote {a.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
