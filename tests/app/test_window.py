"""The program's window end to end, under a real X server (Xvfb), a private D-Bus session and the
sound server of scripts/services.sh: screenshots read back with tesseract, clicks and keys with
xdotool, the tray through a test StatusNotifierWatcher and dbusmenu."""
import math
import os
import random
import select
import struct
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import x11_tools  # noqa: E402

EXE = os.environ.get("HUSHWAVE_EXE", "")
HERE = os.path.dirname(os.path.abspath(__file__))

pytestmark = pytest.mark.skipif(
    not (EXE and os.environ.get("DISPLAY") and os.environ.get("DBUS_SESSION_BUS_ADDRESS")
         and os.environ.get("HUSHWAVE_AUDIO_TESTS") == "1"),
    reason="needs HUSHWAVE_EXE and the services of scripts/services.sh (scripts/test.sh provides both)")

START_BUTTON = (230, 116)  # centre of Start/Stop in the 460x640 window


def wait_until(predicate, timeout=10.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def xdotool(*args, check=True):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, check=check).stdout


def visible_windows(pid):
    out = xdotool("search", "--onlyvisible", "--pid", str(pid), "--name", "^Hushwave$", check=False)
    return [int(w) for w in out.split()]


class App:
    """The program, started with the test environment (plus `env`), and its main window."""

    def __init__(self, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([EXE], env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        windows = wait_until(lambda: visible_windows(self.proc.pid), timeout=20)
        assert windows, "the window never appeared"
        self.window = windows[0]
        time.sleep(0.3)  # the first frames

    def text(self):
        """What tesseract reads in the window: light-on-dark texts, then dark-on-light ones."""
        with tempfile.TemporaryDirectory() as tmp:
            shot = os.path.join(tmp, "shot.png")
            subprocess.run(["import", "-window", str(self.window), shot], check=True)
            out = []
            for filters in (["-negate"], ["-threshold", "60%", "-negate"]):
                page = os.path.join(tmp, "page.png")
                subprocess.run(["convert", shot, "-resize", "200%", "-colorspace", "Gray", *filters, page], check=True)
                out.append(subprocess.run(["tesseract", page, "-"], capture_output=True, text=True).stdout)
            return "\n".join(out)

    def wait_for_text(self, *words, timeout=8.0):
        seen = ""

        def found():
            nonlocal seen
            seen = self.text()
            return all(w in seen for w in words)

        assert wait_until(found, timeout=timeout, step=0.2), f"{words} not in:\n{seen}"
        return seen

    def click(self, x, y):
        xdotool("mousemove", "--window", str(self.window), str(x), str(y), "click", "1")

    def close(self):
        x11_tools.request_close(self.window)

    def wait_exit(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def apps():
    started = []

    def start(env=None):
        app = App(env)
        started.append(app)
        return app

    yield start
    for app in started:
        app.kill()


class Watcher:
    """The test notification area (sni_watcher.py): one line per item that registers with it."""

    def __init__(self):
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py")],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def next_item(self, timeout):
        """BUS_NAME, OBJECT_PATH of the next registration, or None after `timeout` seconds."""
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().split() if ready else None


@pytest.fixture
def watcher():
    w = Watcher()
    yield w
    w.stop()


RATE = 48000
WINDOW = RATE // 100  # 10 ms


def through_the_cable(samples):
    """What the program plays into "CABLE Input" while the mono float `samples` feed the microphone:
    the recording of its monitor after the first third (the start-up)."""
    fmt = ["--format=float32le", f"--rate={RATE}", "--channels=1", "--raw", "--latency-msec=20"]
    # The recorder writes into a file: a pipe read only at the end fills after 0.34 s, and pacat,
    # blocked on it, may then end on SIGTERM before it hands over what it holds.
    with tempfile.TemporaryFile() as recording:
        rec = subprocess.Popen(["pacat", "--record", "-d", "cable_input.monitor", *fmt], stdout=recording)
        time.sleep(0.3)  # the recorder is connected before the feed starts
        subprocess.run(["pacat", "--playback", "-d", "mic_feed", *fmt],
                       input=struct.pack(f"<{len(samples)}f", *samples), check=True)
        time.sleep(0.3)
        rec.terminate()
        rec.wait()
        recording.seek(0)
        data = recording.read()
    out = struct.unpack(f"<{len(data) // 4}f", data[: len(data) // 4 * 4])
    assert len(out) >= len(samples), f"recorded {len(out) / RATE:.2f} s of the cable for {len(samples) / RATE:.2f} s played"
    return out[len(out) // 3:]


def level(samples):
    """The median RMS of the 10 ms windows: what most of the recording carries, so that neither a
    hiccup nor a burst decides it, and a cable silent half of the time reads as silent."""
    rms = sorted(math.sqrt(sum(s * s for s in samples[i:i + WINDOW]) / WINDOW)
                 for i in range(0, len(samples) - WINDOW + 1, WINDOW))
    return rms[len(rms) // 2] if rms else 0.0


def cable_rms(seconds=1.6):
    """The level in "CABLE Input" while a 440 Hz tone of RMS 0.21 feeds the microphone."""
    tone = [0.3 * math.sin(2 * math.pi * 440 * i / RATE) for i in range(int(RATE * seconds))]
    return level(through_the_cable(tone))


# Below this share of the input's level the cable counts as silent: the engines take white noise
# down by about 40 dB (0.008), a cable that plays nothing gives 0.
SILENCE_RATIO = 5e-4


def noise_rms_ratio(seconds=2.0):
    """The cable's level over the input's while white noise of RMS 0.1 feeds the microphone: what
    the filter lets through."""
    rng = random.Random(7)
    return level(through_the_cable([rng.gauss(0.0, 0.1) for _ in range(int(RATE * seconds))])) / 0.1


def streams_into(sink_name):
    """Number of playback streams the sound server currently routes into the named sink."""
    sinks = subprocess.run(["pactl", "list", "sinks", "short"], capture_output=True, text=True, check=True).stdout
    index = next(line.split()[0] for line in sinks.splitlines() if line.split()[1] == sink_name)
    inputs = subprocess.run(["pactl", "list", "sink-inputs", "short"], capture_output=True, text=True,
                            check=True).stdout
    return sum(1 for line in inputs.splitlines() if line.split()[1] == index)


def tray_item(watcher):
    from gi.repository import Gio, GLib
    item = watcher.next_item(10)
    if item is None:
        # Seen now and then (CI runs): the first registration never reaches a watcher that took its
        # bus name moments before the program started. An item registers again when a new watcher
        # appears, as after a desktop panel's restart; so the notification area restarts once.
        watcher.stop()
        watcher.start()
        item = watcher.next_item(10)
    assert item, "the tray icon never registered with the notification area"
    name, path = item
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(obj, iface, method, sig, args, reply=None):
        return bus.call_sync(name, obj, iface, method, GLib.Variant(sig, args),
                             GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 3000, None)

    props = call(path, "org.freedesktop.DBus.Properties", "GetAll", "(s)", ("org.kde.StatusNotifierItem",)).unpack()[0]
    layout = call(props["Menu"], "com.canonical.dbusmenu", "GetLayout", "(iias)", (0, -1, [])).unpack()[1]

    def click(item_id):
        try:
            call(props["Menu"], "com.canonical.dbusmenu", "Event", "(isvu)",
                 (item_id, "clicked", GLib.Variant("s", ""), 0))
        except GLib.Error as error:  # "Quit" may end the process before it replies
            if "NoReply" not in str(error):
                raise

    def activate_icon():
        """What a host sends for a middle click on the icon (SecondaryActivate)."""
        call(path, "org.kde.StatusNotifierItem", "SecondaryActivate", "(ii)", (0, 0))

    return props, layout[2], click, activate_icon


def test_main_window_shows_the_panel_and_starts(apps):
    app = apps()
    geometry = xdotool("getwindowgeometry", str(app.window))
    assert "460x640" in geometry
    hints = subprocess.run(["xprop", "-id", str(app.window), "WM_NORMAL_HINTS", "WM_NAME"],
                           capture_output=True, text=True, check=True).stdout
    assert "minimum size: 400 by 560" in hints, hints
    assert x11_tools.icon_size(app.window) == (256, 256)
    assert 'WM_NAME(STRING) = "Hushwave"' in hints or 'WM_NAME(UTF8_STRING) = "Hushwave"' in hints
    text = app.wait_for_text("Hushwave", "Start", "Microphone", "Output", "Strength", "Refresh", "Engine",
                             "About", "Input level")
    # The starting status names the hot-key (the footer hint names it too).
    assert text.count("toggles bypass") >= 2, text
    app.click(*START_BUTTON)
    app.wait_for_text("Running.", "Stop", "Denoising")
    assert wait_until(lambda: streams_into("cable_input") == 1)
    # Noise in, much less noise out, but not silence: the denoiser, not a pass-through or a stalled
    # stream, fills the cable.
    ratio = noise_rms_ratio()
    assert SILENCE_RATIO < ratio < 0.3, f"noise let through: {ratio:.4f} of the input's level"


def test_hotkey_flips_bypass_from_another_window(apps):
    other = subprocess.Popen(["xmessage", "-geometry", "+700+10", "another program"])
    try:
        app = apps()
        app.click(*START_BUTTON)
        app.wait_for_text("Running.", "Denoising")
        other_window = int(wait_until(lambda: xdotool("search", "--name", "^xmessage$", check=False).split()[:1])[0])
        xdotool("windowfocus", "--sync", str(other_window))
        xdotool("key", "ctrl+alt+q")
        app.wait_for_text("Bypassed")
        assert wait_until(lambda: cable_rms() > 0.05, timeout=15)  # the raw tone
        xdotool("key", "ctrl+alt+q")
        app.wait_for_text("Denoising")
    finally:
        other.terminate()
        other.wait()


def test_hotkey_held_elsewhere_leaves_the_status_without_hint(apps):
    grab = x11_tools.KeyGrab()
    try:
        app = apps()
        text = app.wait_for_text("Ready", "X hides to tray")
        assert text.count("toggles bypass") == 1, text  # the footer's only
    finally:
        grab.release()


def test_tray_menu_hides_shows_and_quits(apps, watcher, tmp_path):
    app = apps({"TMPDIR": str(tmp_path)})  # where the tray keeps its picture file
    props, entries, click, activate_icon = tray_item(watcher)
    assert props["Title"] == "Hushwave"
    assert [e[1].get("label", e[1].get("type")) for e in entries] == ["Show Hushwave", "separator", "Quit"]
    show_id, quit_id = entries[0][0], entries[2][0]

    app.click(*START_BUTTON)
    app.wait_for_text("Running.")
    app.close()  # with a tray: hidden, still running
    assert wait_until(lambda: not visible_windows(app.proc.pid))
    assert app.proc.poll() is None
    assert streams_into("cable_input") == 1
    x11_tools.focus_root()
    xdotool("key", "ctrl+alt+q")  # bypass: the microphone's tone reaches the cable while hidden
    assert wait_until(lambda: cable_rms() > 0.05, timeout=15)

    click(show_id)
    assert wait_until(lambda: visible_windows(app.proc.pid))
    app.wait_for_text("Running.", "Stop", "Bypassed")  # as it was left

    app.close()
    assert wait_until(lambda: not visible_windows(app.proc.pid))
    activate_icon()  # the icon itself shows the window as well
    assert wait_until(lambda: visible_windows(app.proc.pid))

    click(quit_id)
    assert app.wait_exit() == 0
    assert list(tmp_path.iterdir()) == []  # Quit leaves no picture file behind


@pytest.mark.parametrize("bus", ["private session, no watcher", "no session bus"])
def test_close_ends_the_program_without_a_tray(apps, bus):
    env = {} if bus.startswith("private") else {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}
    app = apps(env)
    app.close()
    assert app.wait_exit() == 0


def streams_from(source_name):
    """Number of capture streams the sound server currently takes from the named source."""
    sources = subprocess.run(["pactl", "list", "sources", "short"], capture_output=True, text=True, check=True).stdout
    index = next((line.split()[0] for line in sources.splitlines() if line.split()[1] == source_name), None)
    outputs = subprocess.run(["pactl", "list", "source-outputs", "short"], capture_output=True, text=True,
                             check=True).stdout
    return sum(1 for line in outputs.splitlines() if index is not None and line.split()[1] == index)


def test_hidden_window_shows_a_lost_microphone_on_the_tray_and_resumes_when_it_returns(apps, watcher):
    from gi.repository import Gio, GLib
    module = ["module-remap-source", "source_name=removable_mic", "master=mic_feed.monitor", "channels=1",
              "source_properties='device.description=\"Removable Microphone\"'"]

    def load():
        return subprocess.run(["pactl", "load-module", *module], capture_output=True, text=True,
                              check=True).stdout.strip()

    index = load()
    subprocess.run(["pactl", "set-default-source", "removable_mic"], check=True)
    try:
        app = apps()
        props, entries, _, _ = tray_item(watcher)
        assert props["Title"] == "Hushwave"
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        item = props["Menu"]

        def tray():
            """The item's title and its menu labels as they are now."""
            names = bus.call_sync("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                  "org.freedesktop.DBus.Properties", "Get",
                                  GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher",
                                                        "RegisteredStatusNotifierItems")),
                                  None, Gio.DBusCallFlags.NONE, 3000, None).unpack()[0]
            name, path = names[-1].split("/", 1)
            reply = bus.call_sync(name, "/" + path, "org.freedesktop.DBus.Properties", "Get",
                                  GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Title")),
                                  None, Gio.DBusCallFlags.NONE, 3000, None).unpack()[0]
            layout = bus.call_sync(name, item, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 3000,
                                   None).unpack()[1]
            return reply, [e[1].get("label", e[1].get("type")) for e in layout[2]
                           if e[1].get("visible", True)]

        app.click(*START_BUTTON)
        app.wait_for_text("Running.")
        assert wait_until(lambda: streams_from("removable_mic") == 1)
        app.close()  # hidden to the tray
        assert wait_until(lambda: not visible_windows(app.proc.pid))

        subprocess.run(["pactl", "unload-module", index], check=True)
        lost = "Microphone lost, audio stopped"
        assert wait_until(lambda: tray() == ("Hushwave \u2014 " + lost, [lost, "separator", "Show Hushwave",
                                                                         "separator", "Quit"])), tray()

        index = load()  # back: the same pipeline starts by itself, the tray says nothing more
        assert wait_until(lambda: streams_from("removable_mic") == 1, timeout=10)
        assert wait_until(lambda: tray() == ("Hushwave", ["Show Hushwave", "separator", "Quit"])), tray()
        assert app.proc.poll() is None
    finally:
        subprocess.run(["pactl", "set-default-source", "test_mic"], check=True)
        subprocess.run(["pactl", "unload-module", index], check=False)


@pytest.mark.parametrize("signal_name", ["SIGTERM", "SIGINT", "SIGHUP"])
def test_an_ending_signal_leaves_no_tray_picture_behind(apps, watcher, tmp_path, signal_name):
    import signal
    app = apps({"TMPDIR": str(tmp_path)})  # where the tray keeps its picture file
    tray_item(watcher)
    assert len(list(tmp_path.iterdir())) == 1  # the picture's folder
    app.proc.send_signal(getattr(signal, signal_name))
    assert app.wait_exit() == -getattr(signal, signal_name)  # ended by the signal, as without a tray
    assert list(tmp_path.iterdir()) == []


def test_a_second_start_shows_the_first_window_and_ends(apps, watcher, tmp_path):
    first = apps({"XDG_RUNTIME_DIR": str(tmp_path)})
    tray_item(watcher)
    first.close()  # with a tray: hidden, still running
    assert wait_until(lambda: not visible_windows(first.proc.pid))
    second = subprocess.run([EXE], env={**os.environ, "XDG_RUNTIME_DIR": str(tmp_path)}, capture_output=True,
                            timeout=20)
    assert second.returncode == 0, second.stderr
    assert wait_until(lambda: visible_windows(first.proc.pid) == [first.window])  # brought back
    assert first.proc.poll() is None

    # Another session (here: another runtime directory) runs a program of its own.
    third = apps({"XDG_RUNTIME_DIR": tempfile.mkdtemp(dir=str(tmp_path))})
    assert third.proc.poll() is None and visible_windows(third.proc.pid)
