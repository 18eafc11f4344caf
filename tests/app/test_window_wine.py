"""The Windows program's window end to end under Wine, on the Xvfb display, D-Bus session and sound
server of scripts/services.sh (Wine's own PulseAudio driver carries the program's WASAPI streams):
screenshots read back with tesseract, clicks and keys with xdotool."""
import os
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import test_window as linux  # noqa: E402  (the helpers are the same)
from test_window import (SILENCE_RATIO, START_BUTTON, cable_rms, noise_rms_ratio, streams_into,  # noqa: E402
                         wait_until, xdotool)

EXE = os.environ.get("HUSHWAVE_WINE_EXE", "")

pytestmark = pytest.mark.skipif(
    not (EXE and os.environ.get("WINEPREFIX") and os.environ.get("DISPLAY")
         and os.environ.get("HUSHWAVE_AUDIO_TESTS") == "1"),
    reason="needs HUSHWAVE_WINE_EXE, a Wine prefix and the services of scripts/services.sh (scripts/test-windows.sh)")


def wine_windows(name):
    out = xdotool("search", "--onlyvisible", "--name", name, check=False)
    return [int(w) for w in out.split()]


class WineApp(linux.App):
    """Hushwave.exe under Wine and its main window (Wine maps each top-level window to an X window
    carrying the same title)."""

    def __init__(self, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        before = set(wine_windows("^Hushwave$"))
        self.proc = subprocess.Popen(["wine", EXE], env=full_env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        windows = wait_until(lambda: [w for w in wine_windows("^Hushwave$") if w not in before], timeout=60)
        assert windows, "the window never appeared"
        self.window = windows[0]
        time.sleep(1.0)  # the first frames

    def visible(self):
        return self.window in wine_windows("^Hushwave$")


@pytest.fixture
def wine_apps():
    started = []

    def start(env=None):
        app = WineApp(env)
        started.append(app)
        return app

    yield start
    for app in started:
        app.kill()
    subprocess.run(["wineserver", "-k"], check=False)


def program_pids():
    """The ids of the processes that run Hushwave.exe in this test's Wine prefix."""
    out = subprocess.run(["pgrep", "-f", "Hushwave.exe$"], capture_output=True, text=True).stdout.split()
    mine = []
    for pid in out:
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if ("WINEPREFIX=" + os.environ["WINEPREFIX"]).encode() in env:
            mine.append(int(pid))
    return mine


def tray_window():
    windows = wine_windows("^Wine System Tray$")
    return windows[0] if windows else None


def read_window(window):
    """What tesseract reads in a small window (dark text on a light menu)."""
    with tempfile.TemporaryDirectory() as tmp:
        shot, page = os.path.join(tmp, "shot.png"), os.path.join(tmp, "page.png")
        subprocess.run(["import", "-window", str(window), shot], check=True)
        subprocess.run(["convert", shot, "-resize", "300%", "-colorspace", "Gray", page], check=True)
        return subprocess.run(["tesseract", page, "-"], capture_output=True, text=True).stdout


def test_window_starts_denoises_into_the_cable_and_the_hotkey_works_from_another_wine_window(wine_apps):
    app = wine_apps()
    assert "460x640" in xdotool("getwindowgeometry", str(app.window))
    app.wait_for_text("Hushwave", "Start", "Microphone", "Output", "CABLE Input", "Strength", "Refresh",
                      "Engine", "About", "Input level", timeout=20)
    app.click(*START_BUTTON)
    app.wait_for_text("Running.", "Stop", "Denoising", timeout=20)
    assert wait_until(lambda: streams_into("cable_input") == 1, timeout=10)
    # Noise in, much less noise out, but not silence (the denoiser, not a pass-through or a stalled
    # stream, fills the cable).
    ratio = noise_rms_ratio()
    assert SILENCE_RATIO < ratio < 0.3, f"noise let through: {ratio:.4f} of the input's level"

    # Wine delivers WM_HOTKEY only while one of its own windows has the focus: another Windows
    # program's window, activated by a click, as a person would.
    notepad = subprocess.Popen(["wine", "notepad"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        other = wait_until(lambda: wine_windows("Notepad$"), timeout=30)
        assert other, "notepad's window never appeared"
        xdotool("windowsize", str(other[0]), "300", "150")
        xdotool("windowmove", str(other[0]), "900", "600")  # beside the panel, which is read back
        time.sleep(0.5)
        xdotool("mousemove", "--window", str(other[0]), "100", "80", "click", "1")
        time.sleep(0.5)
        xdotool("key", "ctrl+alt+q")
        app.wait_for_text("Bypassed")
        assert wait_until(lambda: cable_rms() > 0.05, timeout=20)  # the raw tone
        xdotool("key", "ctrl+alt+q")
        app.wait_for_text("Denoising")
    finally:
        notepad.kill()


def test_tray_icon_shows_the_window_and_quits(wine_apps):
    app = wine_apps()
    tray = wait_until(tray_window, timeout=20)
    assert tray, "no icon in Wine's notification area"

    app.close()  # with a tray icon: hidden, still running
    assert wait_until(lambda: not app.visible(), timeout=10)
    assert app.proc.poll() is None

    def open_menu():
        known = set(wine_windows("."))
        xdotool("mousemove", "--window", str(tray), "10", "10", "click", "3")  # the first icon
        found = wait_until(lambda: [w for w in wine_windows("^$") if w not in known
                                    and xdotool("getwindowpid", str(w), check=False).strip() == str(app_pid())],
                           timeout=10)
        assert found, "the icon's menu never opened"
        return found[0]

    def app_pid():
        # `wine` starts the program as a process of its own; its windows carry that process's id.
        # Only this test's prefix counts: other Wine sessions of the machine may run the program.
        return next(iter(program_pids()), -1)

    menu = open_menu()
    text = read_window(menu)
    assert "Show Hushwave" in text and "Quit" in text, text
    xdotool("mousemove", "--window", str(menu), "20", "12", "click", "1")  # Show Hushwave
    assert wait_until(app.visible, timeout=10)

    menu = open_menu()
    xdotool("mousemove", "--window", str(menu), "20", "37", "click", "1")  # Quit
    assert app.wait_exit(timeout=30) == 0
    assert wait_until(lambda: tray_window() is None, timeout=10), "the icon stayed in the notification area"


def test_a_second_start_shows_the_first_window_and_ends(wine_apps):
    app = wine_apps()
    assert wait_until(tray_window, timeout=20), "no icon in Wine's notification area"
    app.close()  # with a tray icon: hidden, still running
    assert wait_until(lambda: not app.visible(), timeout=10)
    second = subprocess.run(["wine", EXE], capture_output=True, timeout=60)
    assert second.returncode == 0, second.stderr
    assert wait_until(app.visible, timeout=10)  # the first window, brought back
    assert len(wine_windows("^Hushwave$")) == 1
