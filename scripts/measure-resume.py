#!/usr/bin/python3
"""How the running program carries on after a lost microphone returns, five times over: the time
from the device's return to the program's capture stream on it, the time until the sound is back
in the cable, and whether the cable clicks as the sound stops and comes back.

    scripts/measure-resume.py EXE

A 440 Hz tone of amplitude 0.5 feeds the microphone throughout, the program runs bypassed (its
hot-key), and the cable is recorded. A click is a step from one sample to the next beyond 1.3
times the tone's own steepest (0.0288); the script prints the largest step near each loss and
each return.

Needs the services of scripts/services.sh in the environment (source DIR/env)."""
import math
import os
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app"))
os.environ["HUSHWAVE_EXE"] = os.path.abspath(sys.argv[1])
import test_window as tw  # noqa: E402

RATE = 48000
AMPLITUDE = 0.5
OWN_STEP = 2 * AMPLITUDE * math.sin(math.pi * 440 / RATE)
FMT = ["--format=float32le", f"--rate={RATE}", "--channels=1", "--raw"]

mod = ["module-remap-source", "source_name=removable_mic", "master=mic_feed.monitor", "channels=1",
       "source_properties='device.description=\"Removable Microphone\"'"]
load = lambda: subprocess.run(["pactl", "load-module", *mod], capture_output=True, text=True, check=True).stdout.strip()


def largest_step(x, start, end):
    start, end = max(start, 1), min(end, len(x))
    return max((abs(x[i] - x[i - 1]), i) for i in range(start, end)) if end > start else (0.0, start)


idx = load()
subprocess.run(["pactl", "set-default-source", "removable_mic"], check=True)
tone = struct.pack(f"<{RATE * 60}f", *(AMPLITUDE * math.sin(2 * math.pi * 440 * i / RATE) for i in range(RATE * 60)))
other = subprocess.Popen(["xmessage", "-geometry", "+700+10", "another program"])
player = recorder = None
app = tw.App()
events = []  # (what, seconds since the recording started)
with tempfile.TemporaryFile() as recording:
    try:
        app.click(*tw.START_BUTTON)
        assert tw.wait_until(lambda: tw.streams_from("removable_mic") == 1, timeout=20)
        window = int(tw.wait_until(lambda: tw.xdotool("search", "--name", "^xmessage$", check=False).split()[:1])[0])
        tw.xdotool("windowfocus", "--sync", str(window))
        tw.xdotool("key", "ctrl+alt+q")  # bypassed: the tone reaches the cable as it is
        app.wait_for_text("Bypassed")
        tone_file = tempfile.NamedTemporaryFile(suffix=".raw")
        tone_file.write(tone)
        tone_file.flush()
        player = subprocess.Popen(["pacat", "--playback", "-d", "mic_feed", *FMT, "--latency-msec=200", tone_file.name])
        time.sleep(0.5)
        assert player.poll() is None, "the tone player ended at once"
        recorder = subprocess.Popen(["pacat", "--record", "-d", "cable_input.monitor", *FMT, "--latency-msec=20"],
                                    stdout=recording)
        t_rec = time.monotonic()
        time.sleep(3.0)
        times = []
        for k in range(5):
            events.append(("lost", time.monotonic() - t_rec))
            subprocess.run(["pactl", "unload-module", idx], check=True)
            time.sleep(1.5)
            t0 = time.monotonic()
            events.append(("back", t0 - t_rec))
            idx = load()
            assert tw.wait_until(lambda: tw.streams_from("removable_mic") == 1, timeout=10, step=0.02)
            times.append(time.monotonic() - t0)
            time.sleep(2.0)
        print("capture stream on the returned microphone: " + ", ".join(f"{t:.2f} s" for t in times))
    finally:
        for p in (recorder, player):
            if p is not None:
                p.terminate()
                p.wait()
        app.kill()
        other.terminate()
        other.wait()
        subprocess.run(["pactl", "set-default-source", "test_mic"])
        subprocess.run(["pactl", "unload-module", idx])
    recording.seek(0)
    data = recording.read()
x = struct.unpack(f"<{len(data) // 4}f", data[: len(data) // 4 * 4])
print(f"recorded {len(x) / RATE:.1f} s; the tone's own largest step {OWN_STEP:.4f}, a click beyond {1.3 * OWN_STEP:.4f}")
loud = lambda i: max(abs(s) for s in x[i:i + 480]) > 0.5 * AMPLITUDE
backs, clicks = [], 0
for what, at in events:
    i = int(at * RATE)
    if what == "lost":
        step, where = largest_step(x, i - RATE // 2, i + RATE)
        print(f"loss at {at:6.2f} s: largest step {step:.4f} at {where / RATE:.3f} s")
    else:
        j = i
        while j + 480 < len(x) and not loud(j):
            j += 480
        backs.append((j - i) / RATE)
        step, where = largest_step(x, i, j + RATE // 2)
        print(f"return at {at:6.2f} s: sound back after {(j - i) / RATE:.2f} s, largest step {step:.4f} at {where / RATE:.3f} s")
    clicks += step > 1.3 * OWN_STEP
print(f"sound back after the return: {', '.join(f'{b:.2f} s' for b in backs)}; clicks at loss or return: {clicks} of {len(events)}")
