#!/usr/bin/python3
"""How soon the running program carries on after a lost microphone returns: the time from the
device's return to the program's capture stream on it, five times over.

    scripts/measure-resume.py EXE

Needs the services of scripts/services.sh in the environment (source DIR/env)."""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
os.environ["HUSHWAVE_EXE"] = os.path.abspath(sys.argv[1])
import test_window as tw  # noqa: E402

mod = ["module-remap-source", "source_name=removable_mic", "master=mic_feed.monitor", "channels=1",
       "source_properties='device.description=\"Removable Microphone\"'"]
load = lambda: subprocess.run(["pactl", "load-module", *mod], capture_output=True, text=True, check=True).stdout.strip()
idx = load()
subprocess.run(["pactl", "set-default-source", "removable_mic"], check=True)
app = tw.App()
try:
    app.click(*tw.START_BUTTON)
    assert tw.wait_until(lambda: tw.streams_from("removable_mic") == 1, timeout=20)
    times = []
    for k in range(5):
        subprocess.run(["pactl", "unload-module", idx], check=True)
        time.sleep(1.5)
        t0 = time.monotonic()
        idx = load()
        assert tw.wait_until(lambda: tw.streams_from("removable_mic") == 1, timeout=10, step=0.02)
        times.append(time.monotonic() - t0)
    print("resume after the microphone returns: " + ", ".join(f"{t:.2f} s" for t in times))
finally:
    app.kill()
    subprocess.run(["pactl", "set-default-source", "test_mic"])
    subprocess.run(["pactl", "unload-module", idx])
