"""End-to-end parity: the training graph's output against `hushwave-denoise --engine deepfilternet`
on the same audio, with the networks of the bundle that the program embeds.

    /usr/bin/python3 -m train.deepfilter.parity --checkpoint PATH [--bin build/tools] [--count 4]
    /usr/bin/python3 -m train.deepfilter.parity --random-init --seed 1      (the untrained bundle)

The PyTorch side runs the front end, the three networks over the whole file, the engine's
per-frame stage decisions from lsnr and the enhancement, then removes the 1440-sample delay as the
tool does. Where every frame runs both decoders (lsnr within -10 .. 20 dB) the two must agree to
float rounding; frames outside that range pause the engine's decoders, which the whole-sequence
graph does not, so files with such frames agree only approximately (reported per file).
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
import soundfile  # noqa: E402
import torch  # noqa: E402

from .export import add_source_args, networks_from_args  # noqa: E402
from .frontend import FrontEnd, Stft, features, gate, run_networks  # noqa: E402

REPO = Path(__file__).resolve().parents[2]


@torch.no_grad()
def torch_pipeline(nets: dict, x: np.ndarray, fe: FrontEnd = FrontEnd()) -> tuple[np.ndarray, np.ndarray]:
    """Enhanced signal, time-aligned with x (as hushwave-denoise writes it), and per-frame lsnr."""
    stft = Stft(fe)
    d = fe.delay_samples
    n = len(x) + d
    n += (-n) % fe.hop_size
    xp = np.zeros(n, np.float32)
    xp[:len(x)] = x
    spec = stft.analyse(torch.from_numpy(xp)[None])
    m, coefs, lsnr = run_networks(nets, *features(stft, spec))
    y = stft.synthesise(gate(stft, spec, m, coefs, lsnr))[0].numpy()
    return y[d:d + len(x)], lsnr[0, :, 0].numpy()


def engine_output(binary: Path, x: np.ndarray) -> np.ndarray:
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = Path(tmp) / "in.wav", Path(tmp) / "out.wav"
        soundfile.write(src, x, 48000, subtype="FLOAT")
        subprocess.run([str(binary), "--engine", "deepfilternet", str(src), str(dst)], check=True,
                       capture_output=True)
        y, _ = soundfile.read(dst, dtype="float32")
    return y


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m train.deepfilter.parity", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    add_source_args(ap)
    ap.add_argument("--bin", default=str(REPO / "build" / "tools"), help="directory of hushwave-denoise")
    ap.add_argument("--valid", default=str(REPO / "train" / "cache" / "dfn_valid.npz"),
                    help="validation pairs (written by train.deepfilter.train)")
    ap.add_argument("--count", type=int, default=4)
    ap.add_argument("--tolerance", type=float, default=1e-4, help="largest sample difference allowed")
    a = ap.parse_args(argv)
    torch.set_num_threads(1)
    nets, _, _ = networks_from_args(a)
    with np.load(a.valid) as z:
        noisy = z["noisy"][:a.count]
    ok = True
    for i, x in enumerate(noisy):
        ref, lsnr = torch_pipeline(nets, x)
        out = engine_output(Path(a.bin) / "hushwave-denoise", x)
        diff = np.abs(out - ref)
        snr = 10 * np.log10(np.sum(ref ** 2) / max(np.sum((out - ref) ** 2), 1e-30))
        exact = bool(np.all((lsnr >= -10) & (lsnr <= 20)))
        verdict = diff.max() <= a.tolerance if exact else None
        ok &= verdict is not False
        print(f"file {i}: max |diff| {diff.max():.3g}, output/difference {snr:.1f} dB, lsnr "
              f"{lsnr.min():.1f} .. {lsnr.max():.1f} dB, "
              + ("both decoders on every frame: " + ("OK" if verdict else "FAIL") if exact
                 else f"{np.mean((lsnr < -10) | (lsnr > 20)) * 100:.0f} % frames with paused decoders"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
