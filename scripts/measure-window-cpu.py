#!/usr/bin/python3
"""CPU of the whole running program with the window shown and hidden to the tray, from the
process's own CPU time (/proc/PID/stat), for each engine.

    scripts/measure-window-cpu.py EXE [SECONDS]

Needs the services of scripts/services.sh in the environment (source DIR/env) and a tray watcher
(tests/app/sni_watcher.py is started here). Prints one line per engine and window state."""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
import x11_tools  # noqa: E402

START_BUTTON = (230, 116)
DEEPFILTER_BUTTON = (230, 298)  # "DeepFilterNet · best" in the 460x640 window


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def window_of(pid):
    for _ in range(200):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Hushwave$"],
                             capture_output=True, text=True).stdout.split()
        if out:
            return int(out[0])
        time.sleep(0.1)
    raise SystemExit("the window never appeared")


def measure(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def main():
    exe = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "tests", "app", "sni_watcher.py")],
                               stdout=subprocess.PIPE, text=True)
    watcher.stdout.readline()  # ready
    try:
        for engine in ("rnnoise", "deepfilternet"):
            app = subprocess.Popen([exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                window = window_of(app.pid)
                time.sleep(1.0)
                if engine == "deepfilternet":
                    subprocess.run(["xdotool", "mousemove", "--window", str(window), *map(str, DEEPFILTER_BUTTON),
                                    "click", "1"], check=True)
                    time.sleep(0.5)
                subprocess.run(["xdotool", "mousemove", "--window", str(window), *map(str, START_BUTTON), "click", "1"],
                               check=True)
                time.sleep(3.0)  # the engine is built and the streams run
                shown = measure(app.pid, seconds)
                x11_tools.request_close(window)  # hidden to the tray, still running
                time.sleep(1.0)
                hidden = measure(app.pid, seconds)
                print(f"{engine}: window shown {shown:.1f} % of a core, hidden {hidden:.1f} % ({seconds:.0f} s each)",
                      flush=True)
            finally:
                app.kill()
                app.wait()
    finally:
        watcher.terminate()
        watcher.wait()


if __name__ == "__main__":
    main()
