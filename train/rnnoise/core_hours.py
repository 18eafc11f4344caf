"""Core-hours of a sweep of training runs: the CPU time (user + system) of each run's training
processes, from the `/usr/bin/time -v` report of every finished process (time-*.txt in the run's
folder) and /proc of the one still running (its /usr/bin/time process id in time.pid), and the
hours of mixture frames each run went through in this sweep (steps since its first log line, times
the frames of a step).

    /usr/bin/python3 -m train.rnnoise.core_hours train/runs/r4 > train/runs/r4/core-hours.txt
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from pathlib import Path

FRAMES_PER_HOUR = 360000  # 100 frames a second


def finished_seconds(report: str) -> float:
    """User + system seconds of a `/usr/bin/time -v` report (0 for an empty one)."""
    found = {k: float(v) for k, v in re.findall(r"(User|System) time \(seconds\): ([\d.]+)", report)}
    return found.get("User", 0.0) + found.get("System", 0.0)


def running_seconds(time_pid: int) -> float:
    """User + system seconds so far of the children of a running /usr/bin/time process."""
    total = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == time_pid:  # fields[1] is the parent's id
            total += (int(fields[11]) + int(fields[12])) / tick
    return total


def run_row(run: Path, frames_per_step: int) -> dict:
    seconds = sum(finished_seconds(p.read_text()) for p in sorted(run.glob("time-*.txt")))
    pid_file = run / "time.pid"
    running = False
    if pid_file.exists():
        pid = int(pid_file.read_text())
        if Path(f"/proc/{pid}").exists():
            running = True
            seconds += running_seconds(pid)
    log = (run / "log.txt").read_text().splitlines() if (run / "log.txt").exists() else []
    steps = [int(s) for line in log for s in re.findall(r"step (\d+)", line)]
    start = re.search(r"step (\d+)", log[0]) if log else None  # a resumed or continued run's first step
    seen = (max(steps) - (int(start.group(1)) if start else 0)) * frames_per_step if steps else 0
    return {"run": run.name, "core_hours": seconds / 3600, "frames_hours": seen / FRAMES_PER_HOUR,
            "last_step": max(steps) if steps else 0, "running": running}


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("sweep", type=Path)
    p.add_argument("--frames-per-step", type=int, default=32 * 500, help="batch x sequence frames")
    a = p.parse_args(argv)
    rows = [run_row(d, a.frames_per_step) for d in sorted(a.sweep.iterdir()) if (d / "log.txt").exists()]
    print("| run | core-hours (CPU time) | hours of frames seen | last step |")
    print("|---|---|---|---|")
    for r in rows:
        print(f"| {r['run']}{' (running)' if r['running'] else ''} | {r['core_hours']:.2f} | "
              f"{r['frames_hours']:.0f} | {r['last_step']} |")
    print(f"| all | {sum(r['core_hours'] for r in rows):.2f} | {sum(r['frames_hours'] for r in rows):.0f} | |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
