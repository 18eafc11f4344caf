"""Export a NoiseNet to the engine's 8-bit weight table, and import a table back.

    /usr/bin/python3 -m train.rnnoise.export --random-init --seed 1 --out assets/rnnoise_weights.bin
    /usr/bin/python3 -m train.rnnoise.export --checkpoint PATH --out assets/rnnoise_weights.bin
    /usr/bin/python3 -m train.rnnoise.export --average A.bin B.bin --out assets/rnnoise_weights.bin

--average takes the mean of the weights of several tables (runs from one start that traded noise
removal against speech differently), rounded to the table grid.
"""

from __future__ import annotations

import argparse
import sys

import numpy as np
import torch

from .model import DenseModule, GruModule, NoiseNet, load_checkpoint
from .table import WEIGHT_SCALE, DenseLayer, GruLayer, NoiseModel


def _to_int8(p: torch.Tensor) -> np.ndarray:
    # round(w * 256), ties to even as in model.quantize, then clipped to the byte range
    q = np.rint(p.detach().cpu().double().numpy() * WEIGHT_SCALE)
    return np.clip(q, -128, 127).astype(np.int8)


def _from_int8(a: np.ndarray) -> torch.Tensor:
    return torch.from_numpy(a.astype(np.float32) / np.float32(WEIGHT_SCALE))


def table_from_network(net: NoiseNet) -> NoiseModel:
    """Quantises the network's parameters into a table (checked for shapes)."""
    layers = []
    for layer in net.layers():
        if isinstance(layer, GruModule):
            layers.append(GruLayer(layer.activation, _to_int8(layer.input_weight),
                                   _to_int8(layer.recurrent_weight), _to_int8(layer.bias)))
        else:
            layers.append(DenseLayer(layer.activation, _to_int8(layer.weight), _to_int8(layer.bias)))
    model = NoiseModel(*layers)
    model.check_shapes()
    return model


def network_from_table(model: NoiseModel) -> NoiseNet:
    """A NoiseNet holding exactly the table's weights (byte / 256) and activations."""
    net = NoiseNet(input_size=model.input.neurons, vad_size=model.vad_gru.neurons,
                   noise_size=model.noise_gru.neurons, denoise_size=model.denoise_gru.neurons, seed=None)
    with torch.no_grad():
        for module, layer in zip(net.layers(), model.layers()):
            module.activation = layer.activation
            if isinstance(module, GruModule):
                module.input_weight.copy_(_from_int8(layer.input_weights))
                module.recurrent_weight.copy_(_from_int8(layer.recurrent_weights))
            else:
                assert isinstance(module, DenseModule)
                module.weight.copy_(_from_int8(layer.weights))
            module.bias.copy_(_from_int8(layer.bias))
    return net


def export_bytes(net: NoiseNet) -> bytes:
    return table_from_network(net).to_bytes()


def import_bytes(data: bytes) -> NoiseNet:
    """Validates as the engine does (ValueError with the reason) and builds the network."""
    return network_from_table(NoiseModel.from_bytes(data))


def average_tables(tables: list[bytes]) -> NoiseNet:
    """The network whose weights are the mean of the tables' weights (not yet on the grid)."""
    nets = [import_bytes(t) for t in tables]
    net = nets[0]
    with torch.no_grad():
        for ps in zip(*(n.parameters() for n in nets)):
            ps[0].copy_(torch.stack([p.detach() for p in ps]).mean(0))
    return net


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Write the RNNoise 8-bit weight table.")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--random-init", action="store_true", help="untrained network from --seed")
    source.add_argument("--checkpoint", help="checkpoint written by model.save_checkpoint")
    source.add_argument("--average", nargs="+", metavar="TABLE", help="the mean of these tables' weights")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)

    if args.average:
        net = average_tables([open(t, "rb").read() for t in args.average])
    else:
        net = NoiseNet(seed=args.seed) if args.random_init else load_checkpoint(args.checkpoint)
    clipped = sum(int(((q < -128) | (q > 127)).sum())
                  for q in (torch.round(p.detach() * WEIGHT_SCALE) for p in net.parameters()))
    if clipped:
        print(f"warning: {clipped} parameters outside the byte range were clipped", file=sys.stderr)
    data = export_bytes(net)
    NoiseModel.from_bytes(data)  # never write a table the engine would refuse
    with open(args.out, "wb") as f:
        f.write(data)
    print(f"wrote {args.out}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
