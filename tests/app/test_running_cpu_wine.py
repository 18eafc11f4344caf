"""The Windows program's CPU use while it runs, under Wine, against the Linux program's measured in
the same run on the same machine: both programs side by side on the Xvfb display, D-Bus session and
sound server of scripts/services.sh, each engine with the window shown and hidden to the tray, and
stopped. The figures come from each process's own CPU time (/proc/PID/stat). A ratio, not a
figure: a slow or busy machine slows both programs alike, while a wait that returns at once keeps a
whole core busy in one of them.

Each measurement is written as one line to the file named by HUSHWAVE_FIGURES (when set)."""
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import test_window as linux  # noqa: E402
import test_window_wine as wine  # noqa: E402
from test_window import START_BUTTON, streams_into, wait_until, xdotool  # noqa: E402

SECONDS = float(os.environ.get("HUSHWAVE_CPU_SECONDS", "20"))
RATIO = 3.0  # the running Windows program may use at most this many times the Linux program's CPU
IDLE_FLOOR = 1.0  # % of a core: stopped, both are this close to nothing that a ratio says nothing
DEEPFILTER_BUTTON = (183, 298)  # the DeepFilterNet radio button in the 460x640 window
TICKS = os.sysconf("SC_CLK_TCK")

pytestmark = pytest.mark.skipif(
    not (linux.EXE and wine.EXE and os.environ.get("WINEPREFIX") and os.environ.get("DISPLAY")
         and os.environ.get("DBUS_SESSION_BUS_ADDRESS") and os.environ.get("HUSHWAVE_AUDIO_TESTS") == "1"),
    reason="needs HUSHWAVE_EXE, HUSHWAVE_WINE_EXE, a Wine prefix and the services of scripts/services.sh "
           "(scripts/test-windows.sh)")


def cpu_seconds(pid):
    """User plus system CPU time of the process, all its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def wineserver_pid():
    """The wineserver of this test's prefix (other Wine sessions may run on the machine), or None."""
    prefix = "WINEPREFIX=" + os.environ["WINEPREFIX"]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if not f.read().startswith("wineserver"):
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if prefix in f.read().decode(errors="replace").split("\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def cpu_percent(pids, seconds):
    """Per process: % of one core over the same `seconds` of wall time."""
    start = {name: cpu_seconds(pid) for name, pid in pids.items()}
    began = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - began
    return {name: 100.0 * (cpu_seconds(pid) - start[name]) / wall for name, pid in pids.items()}


def report(line):
    print(line)
    if os.environ.get("HUSHWAVE_FIGURES"):
        with open(os.environ["HUSHWAVE_FIGURES"], "a") as f:
            f.write(line + "\n")


class Pair:
    """The Linux program and the Windows one under Wine, side by side on the screen (the Linux one
    with its tray icon in the test notification area, so that closing its window hides it as on
    Windows)."""

    def __init__(self, watcher, started):
        self.linux = linux.App({"SDL_AUDIODRIVER": "pulseaudio"})
        started.append(self.linux)
        # xdotool's search matches any of its conditions: keep the window of this very process.
        self.linux.window = wait_until(lambda: linux_window(self.linux.proc.pid))
        if watcher.next_item(10) is None:
            # As in test_window.tray_item: a first registration now and then never reaches a watcher
            # that took its name moments before; an item registers again with a new watcher.
            watcher.stop()
            watcher.start()
            assert watcher.next_item(10), "the Linux program's tray icon never registered"
        self.wine = wine.WineApp()
        started.append(self.wine)
        # Both open at the screen's centre: the Windows one moves aside, so that clicks and
        # screenshots reach each window. (Wine follows the move; the Linux program would not, its
        # SDL keeps the old position for the pointer without a window manager.)
        xdotool("windowmove", str(self.wine.window), "720", "0")
        wine_pid = xdotool("getwindowpid", str(self.wine.window)).strip()  # the process running the exe
        self.pids = {"linux": self.linux.proc.pid, "wine": int(wine_pid)}
        server = wineserver_pid()
        if server is not None:
            self.pids["wineserver"] = server
        for app in self.both():
            app.wait_for_text("Start", "Engine", timeout=30)

    def both(self):
        return (self.linux, self.wine)

    def start(self, engine):
        for app in self.both():
            if engine == "DeepFilterNet":
                app.click(*DEEPFILTER_BUTTON)
                app.wait_for_text("Highest quality")
            app.click(*START_BUTTON)
            app.wait_for_text("Running.", timeout=30)
        assert wait_until(lambda: streams_into("cable_input") == 2, timeout=20), "both play into the cable"
        time.sleep(2.0)  # past the streams' start

    def hide(self):
        for app in self.both():
            app.close()  # with a tray icon: hidden, still running
        assert wait_until(lambda: linux_window(self.linux.proc.pid) is None and not self.wine.visible())
        assert self.linux.proc.poll() is None and self.wine.proc.poll() is None

    def kill(self):
        for app in self.both():
            app.kill()


def linux_window(pid):
    """The visible main window of the Linux program with this process id, or None."""
    for window in linux.visible_windows(pid):
        if xdotool("getwindowpid", str(window), check=False).strip() == str(pid):
            return window
    return None


@pytest.fixture
def pairs():
    started = []
    watcher = linux.Watcher()

    def start():
        return Pair(watcher, started)

    yield start
    for app in started:
        app.kill()
    watcher.stop()
    wine.subprocess.run(["wineserver", "-k"], check=False)


def test_the_running_windows_program_uses_no_more_cpu_than_a_few_times_the_linux_one(pairs):
    figures = []  # (what, {process: % of a core})

    def measure(what, pair):
        shares = cpu_percent(pair.pids, SECONDS)
        figures.append((what, shares))
        report(f"cpu {what:<32} " + "  ".join(f"{name} {share:5.1f} %" for name, share in shares.items())
               + f"  (over {SECONDS:.0f} s, % of one core)")

    for engine in ("RNNoise", "DeepFilterNet"):
        pair = pairs()
        if engine == "RNNoise":
            measure("stopped", pair)
        pair.start(engine)
        measure(f"{engine}, window shown", pair)
        pair.hide()
        measure(f"{engine}, window hidden", pair)
        pair.kill()

    for what, shares in figures:
        floor = IDLE_FLOOR if what == "stopped" else 0.0
        assert shares["wine"] <= max(RATIO * shares["linux"], floor), (
            f"{what}: the Windows program used {shares['wine']:.1f} % of a core, "
            f"the Linux one {shares['linux']:.1f} %")
