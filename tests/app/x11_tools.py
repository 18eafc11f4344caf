"""Small X11 requests the window tests need and xdotool lacks, through libX11 with ctypes:
asking a window to close the way a window manager's close button does, and holding a key grab."""
import ctypes
import ctypes.util

_x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int]

_x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong))]
_x11.XFree.argtypes = [ctypes.c_void_p]

CLIENT_MESSAGE = 33
CONTROL_MASK, MOD1_MASK, LOCK_MASK, MOD2_MASK = 4, 8, 2, 16
XK_Q = 0x71


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def _open():
    display = _x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the X display")
    return display


def request_close(window_id):
    """Sends WM_DELETE_WINDOW to the window, as a window manager does for its close button."""
    display = _open()
    try:
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = window_id
        event.xclient.message_type = _x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = _x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        _x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
        _x11.XSync(display, 0)
    finally:
        _x11.XCloseDisplay(display)


def focus_root():
    """Gives the keyboard focus to the root window, as a desktop does when the focused window hides
    (without a window manager the focus would be None, and the server would discard key events)."""
    display = _open()
    try:
        _x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        pointer_root = 1
        _x11.XSetInputFocus(display, pointer_root, pointer_root, 0)
        _x11.XSync(display, 0)
    finally:
        _x11.XCloseDisplay(display)


def icon_size(window_id):
    """Width and height of the window's first _NET_WM_ICON picture, or None."""
    display = _open()
    try:
        kind, fmt, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ulong)()
        atom = _x11.XInternAtom(display, b"_NET_WM_ICON", 0)
        _x11.XGetWindowProperty(display, window_id, atom, 0, 2, 0, 0, ctypes.byref(kind), ctypes.byref(fmt),
                                ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
        if count.value < 2:
            return None
        size = (data[0], data[1])
        _x11.XFree(data)
        return size
    finally:
        _x11.XCloseDisplay(display)


class KeyGrab:
    """Holds Ctrl+Alt+Q (with every lock combination) for as long as the object lives, as another
    program that owns the hot-key would."""

    def __init__(self):
        self.display = _open()
        root = _x11.XDefaultRootWindow(self.display)
        keycode = _x11.XKeysymToKeycode(self.display, XK_Q)
        for extra in (0, LOCK_MASK, MOD2_MASK, LOCK_MASK | MOD2_MASK):
            _x11.XGrabKey(self.display, keycode, CONTROL_MASK | MOD1_MASK | extra, root, 0, 1, 1)
        _x11.XSync(self.display, 0)

    def release(self):
        if self.display:
            _x11.XCloseDisplay(self.display)
            self.display = None
