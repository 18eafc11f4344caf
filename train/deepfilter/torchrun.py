"""PyTorch's launcher (`torchrun`, torch.distributed.run) with one repair for Debian's PyTorch 1.13
on Python 3.11, then the launcher itself, unchanged:

    /usr/bin/python3 -m train.deepfilter.torchrun --nnodes 2 --nproc_per_node 4 --node_rank 0 \\
        --master_addr HOST0 --master_port 29500 -m train.deepfilter.train --run RUN ...

The launcher reads its --redirects and --tee values ("0" by default) through `Std.from_str`, which
looks the number up by iterating over the `Std` flags; since Python 3.11 that iteration leaves out
the zero member (and the combined ones), so "0" becomes None and the launcher fails before starting
any worker. Here the number is converted with `Std(int)` instead. A newer PyTorch (a PyPI wheel in
a venv on a GPU machine) needs no repair: its `torchrun` takes the same arguments."""

from __future__ import annotations

import re
import sys

from torch.distributed.elastic.multiprocessing import api


def _std_from_str(cls, vm: str):
    if re.fullmatch(r"[0-3]", vm):
        return cls(int(vm))
    if re.fullmatch(r"(\d:[0-3],)*\d:[0-3]", vm):
        return {int(i): cls(int(v)) for i, v in (m.split(":") for m in vm.split(","))}
    raise ValueError(f"{vm} does not match the redirect/tee format")


def repair() -> None:
    if api.Std.from_str("0") is None:
        api.Std.from_str = classmethod(_std_from_str)


if __name__ == "__main__":
    repair()
    from torch.distributed.run import main

    sys.argv[0] = "torchrun"
    sys.exit(main())
