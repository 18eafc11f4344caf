"""Data-parallel training over several processes, on one machine or several.

Two ways to start the ranks:

- `train.py --ranks N`: this process is rank 0 and starts ranks 1 .. N-1 on this machine, which
  meet it over TCP on the loopback interface;
- PyTorch's launcher, `python3 -m torch.distributed.run` (torchrun) with `-m train.deepfilter.train`:
  it starts the processes on each host and sets RANK, WORLD_SIZE, LOCAL_RANK, MASTER_ADDR and
  MASTER_PORT, from which the ranks meet (`Ranks.from_env`, env:// initialisation); the ranks of
  several hosts train one model as those of one host do.

The batch is split among the N ranks: each draws batch/N crops from its
stripe of the shard pool, runs the networks forward and back, and the gradients are averaged over
all ranks before every rank applies the same optimiser step, so the weights stay identical
everywhere (they are re-sent from rank 0 every `RESYNC_STEPS` steps all the same). Rank 0 is the
process that was started: it spawns the others, owns the run directory (state, weights, log,
validation) and decides when to checkpoint, validate or stop; the others follow its decisions.

Per step this is one all-reduce of the gradients (about 2 M floats) and two small ones, over Gloo
(NCCL when the ranks train on CUDA devices). A worker started by `--ranks` dies with rank 0
(parent-death signal); torchrun ends the processes of a host when one of them fails."""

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

    def __init__(self, rank: int = 0, size: int = 1, device: torch.device | str = "cpu", local_rank: int = 0):
        self.rank, self.size, self.local_rank = rank, size, local_rank
        self.device = torch.device(device)  # where the collectives' tensors live (NCCL: the GPU)

    @property
    def parallel(self) -> bool:
        return self.size > 1

    @property
    def leader(self) -> bool:
        return self.rank == 0

    @classmethod
    def join(cls, rank: int, size: int, port: int, device: str = "cpu") -> "Ranks":
        """Joins the ranks `train.py --ranks` started on this machine (rank r on GPU r modulo the
        GPUs there when `device` is "cuda")."""
        import torch.distributed as dist

        dev = torch.device("cpu")
        if torch.device(device).type == "cuda":
            dev = torch.device("cuda", rank % torch.cuda.device_count())
            torch.cuda.set_device(dev)
        dist.init_process_group("nccl" if dev.type == "cuda" else "gloo", init_method=f"tcp://127.0.0.1:{port}",
                                rank=rank, world_size=size, timeout=TIMEOUT)
        return cls(rank, size, dev, rank)

    @staticmethod
    def launched() -> bool:
        """Whether a launcher (torchrun) started this process as one of several ranks."""
        return int(os.environ.get("WORLD_SIZE", "1")) > 1 and "RANK" in os.environ

    @classmethod
    def from_env(cls, device: str = "cpu") -> "Ranks":
        """Joins the ranks a launcher started: RANK and WORLD_SIZE say who and how many, MASTER_ADDR
        and MASTER_PORT where they meet (env://), LOCAL_RANK which GPU of its host a rank takes.
        `device` "cuda" puts rank r on cuda:LOCAL_RANK and its collectives on NCCL."""
        import torch.distributed as dist

        rank, size = int(os.environ["RANK"]), int(os.environ["WORLD_SIZE"])
        local = int(os.environ.get("LOCAL_RANK", "0"))
        dev = torch.device("cpu")
        if torch.device(device).type == "cuda":
            dev = torch.device("cuda", local)
            torch.cuda.set_device(dev)
        dist.init_process_group("nccl" if dev.type == "cuda" else "gloo", init_method="env://", rank=rank,
                                world_size=size, timeout=TIMEOUT)
        return cls(rank, size, dev, local)

    def all_true(self, flag: bool) -> bool:
        if not self.parallel:
            return flag
        import torch.distributed as dist

        t = torch.tensor([1 if flag else 0], dtype=torch.int32, device=self.device)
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
        t = torch.tensor([values[k] for k in keys], dtype=torch.float64, device=self.device)
        dist.all_reduce(t)
        return {k: float(v) / self.size for k, v in zip(keys, t.tolist())}

    def share(self, obj):
        """Rank 0's `obj` (any picklable value), on every rank."""
        if not self.parallel:
            return obj
        import torch.distributed as dist

        box = [obj]
        dist.broadcast_object_list(box, src=0)
        return box[0]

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

        t = torch.tensor([1 if f else 0 for f in flags], dtype=torch.int32, device=self.device)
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
