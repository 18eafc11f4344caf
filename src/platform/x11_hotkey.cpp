// Hot-keys on X11: a passive key grab on the root window, on a display connection of our own.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <optional>

#include "platform/hotkey.h"

namespace hushwave::platform {
namespace {

// XGrabKey reports a taken combination asynchronously as BadAccess; the handler records it
// while the grab requests are flushed with XSync.
bool g_grab_failed = false;

int record_grab_error(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) g_grab_failed = true;
    return 0;
}

// The modifier bit that Num Lock sets (usually Mod2), or 0 when Num Lock is not mapped.
unsigned int num_lock_mask(Display* display) {
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    if (num_lock == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned int mask = 0;
    for (int mod = 0; mod < 8 && mask == 0; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) mask = 1u << mod;
    XFreeModifiermap(map);
    return mask;
}

class X11HotKeyManager final : public HotKeyManager {
public:
    explicit X11HotKeyManager(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
        // Without detectable auto-repeat a held key arrives as release/press pairs.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display_, True, &supported);
    }

    ~X11HotKeyManager() override {
        if (keycode_ != 0)
            for (unsigned int extra : lock_combinations()) XUngrabKey(display_, keycode_, modifiers_ | extra, root_);
        XCloseDisplay(display_);
    }

    std::optional<int> register_ctrl_alt_q() override {
        if (keycode_ != 0) return std::nullopt;  // one registration per manager
        const KeyCode keycode = XKeysymToKeycode(display_, XK_q);
        if (keycode == 0) return std::nullopt;
        num_lock_ = num_lock_mask(display_);
        const unsigned int modifiers = ControlMask | Mod1Mask;

        XSync(display_, False);
        g_grab_failed = false;
        XErrorHandler previous = XSetErrorHandler(record_grab_error);
        // The grab matches the exact modifier state, so Caps Lock and Num Lock each need their own.
        for (unsigned int extra : lock_combinations())
            XGrabKey(display_, keycode, modifiers | extra, root_, False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
        const bool failed = g_grab_failed;
        if (failed) {
            for (unsigned int extra : lock_combinations()) XUngrabKey(display_, keycode, modifiers | extra, root_);
            XSync(display_, False);
        }
        XSetErrorHandler(previous);
        if (failed) return std::nullopt;
        keycode_ = keycode;
        modifiers_ = modifiers;
        return static_cast<int>(keycode) << 16 | static_cast<int>(modifiers);
    }

    void set_handler(std::function<void(const HotKeyEvent&)> handler) override { handler_ = std::move(handler); }

    void poll() override {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != KeyPress && event.type != KeyRelease) continue;
            if (keycode_ == 0 || event.xkey.keycode != keycode_) continue;
            if ((event.xkey.state & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask)) != modifiers_) continue;
            if (handler_)
                handler_(HotKeyEvent{static_cast<int>(keycode_) << 16 | static_cast<int>(modifiers_),
                                     event.type == KeyPress});
        }
    }

private:
    std::array<unsigned int, 4> lock_combinations() const { return {0u, LockMask, num_lock_, LockMask | num_lock_}; }

    Display* display_;
    Window root_;
    KeyCode keycode_ = 0;
    unsigned int modifiers_ = 0;
    unsigned int num_lock_ = 0;
    std::function<void(const HotKeyEvent&)> handler_;
};

}  // namespace

std::unique_ptr<HotKeyManager> create_hotkey_manager() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    return std::make_unique<X11HotKeyManager>(display);
}

}  // namespace hushwave::platform
