"""Data-parallel training over local processes (`train.py --ranks N`).

The batch is split among N processes on this machine ("ranks"): each draws batch/N crops from its
stripe of the shard pool, runs the networks forward and back, and the gradients are averaged over
all ranks before every rank applies the same optimiser step, so the weights stay identical
everywhere (they are re-sent from rank 0 every `RESYNC_STEPS` steps all the same). Rank 0 is the
process that was started: it spawns the others, owns the run directory (state, weights, log,
validation) and decides when to checkpoint, validate or stop; the others follow its decisions.

Per step this is one all-reduce of the gradients (about 2 M floats) and two small ones, over
Gloo on the loopback interface. A worker dies with rank 0 (parent-death signal)."""

from __future__ import annotations

import ctypes
import os
import signal
import socket
import subprocess
import sys
from datetime import timedelta

import torch

RESYNC_STEPS = 100
# rank 0 validates (about a minute) and loads shards while the others wait in a collective
TIMEOUT = timedelta(hours=2)


class Ranks:
    """This process's place among the ranks; with size 1 every operation is the identity."""

    def __init__(self, rank: int = 0, size: int = 1):
        self.rank, self.size = rank, size

    @property
    def parallel(self) -> bool:
        return self.size > 1

    @property
    def leader(self) -> bool:
        return self.rank == 0

    @classmethod
    def join(cls, rank: int, size: int, port: int) -> "Ranks":
        import torch.distributed as dist

        dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank,
                                world_size=size, timeout=TIMEOUT)
        return cls(rank, size)

    def all_true(self, flag: bool) -> bool:
        if not self.parallel:
            return flag
        import torch.distributed as dist

        t = torch.tensor([1 if flag else 0], dtype=torch.int32)
        dist.all_reduce(t, op=dist.ReduceOp.MIN)
        return bool(t.item())

    def average_grads(self, params: list[torch.Tensor]) -> None:
        """Replaces every gradient with its mean over the ranks (one flat all-reduce)."""
        if not self.parallel:
            return
        import torch.distributed as dist

        def mean(flat):
            dist.all_reduce(flat)
            flat /= self.size

        _through_flat([q.grad for q in params if q.grad is not None], mean)

    def average(self, values: dict[str, float]) -> dict[str, float]:
        """The mean over the ranks of figures every rank has under the same keys."""
        if not self.parallel:
            return values
        import torch.distributed as dist

        keys = sorted(values)
        t = torch.tensor([values[k] for k in keys], dtype=torch.float64)
        dist.all_reduce(t)
        return {k: float(v) / self.size for k, v in zip(keys, t.tolist())}

    def broadcast_params(self, params: list[torch.Tensor]) -> None:
        if not self.parallel:
            return
        import torch.distributed as dist

        with torch.no_grad():
            _through_flat([q.detach() for q in params], lambda flat: dist.broadcast(flat, 0))

    def decide(self, flags: list[bool]) -> list[bool]:
        """Rank 0's flags, on every rank."""
        if not self.parallel:
            return flags
        import torch.distributed as dist

        t = torch.tensor([1 if f else 0 for f in flags], dtype=torch.int32)
        dist.broadcast(t, 0)
        return [bool(v) for v in t.tolist()]

    def close(self) -> None:
        if self.parallel:
            import torch.distributed as dist

            dist.destroy_process_group()


def _through_flat(tensors: list[torch.Tensor], op) -> None:
    """Runs the in-place collective `op` on all of `tensors` as one flat buffer (one message
    instead of one per tensor) and copies the result back."""
    flat = torch.cat([t.reshape(-1) for t in tensors])
    op(flat)
    pos = 0
    for t in tensors:
        n = t.numel()
        t.copy_(flat[pos:pos + n].view_as(t))
        pos += n


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _die_with_parent() -> None:
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def spawn(module: str, argv: list[str], size: int, port: int) -> list[subprocess.Popen]:
    """Starts ranks 1 .. size-1 as `python3 -m module ARGV --rank R --rank-port PORT`; their
    output goes nowhere but their errors to this process's standard error."""
    procs = []
    for r in range(1, size):
        cmd = [sys.executable, "-m", module, *argv, "--rank", str(r), "--rank-port", str(port)]
        procs.append(subprocess.Popen(cmd, stdout=subprocess.DEVNULL, preexec_fn=_die_with_parent,
                                      env=dict(os.environ)))
    return procs
