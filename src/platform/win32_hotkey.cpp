// The global hot-key on Windows: RegisterHotKey on a hidden window of the GUI thread. WM_HOTKEY
// arrives through that thread's message queue, so the handler runs on the GUI thread, whether the
// window is focused, hidden or minimised. Windows reports presses only; there is no release event.
#include <utility>

#include "platform/hotkey.h"
#include "platform/win32_message_window.h"

namespace hushwave::platform {
namespace {

constexpr int HOTKEY_ID = 1;  // application hot-key identifiers are 0x0000..0xBFFF

class Win32HotKeyManager final : public HotKeyManager, win32::MessageSink {
public:
    Win32HotKeyManager() : window_(win32::create_message_window(L"HushwaveHotKey", this)) {}

    ~Win32HotKeyManager() override {
        if (registered_) UnregisterHotKey(window_, HOTKEY_ID);
        if (window_ != nullptr) DestroyWindow(window_);
    }

    Win32HotKeyManager(const Win32HotKeyManager&) = delete;
    Win32HotKeyManager& operator=(const Win32HotKeyManager&) = delete;

    bool usable() const { return window_ != nullptr; }

    std::optional<int> register_ctrl_alt_q() override {
        if (registered_) return HOTKEY_ID;
        // Fails when another program holds the combination; MOD_NOREPEAT keeps a held key from
        // toggling again and again.
        if (!RegisterHotKey(window_, HOTKEY_ID, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'Q')) return std::nullopt;
        registered_ = true;
        return HOTKEY_ID;
    }

    void set_handler(std::function<void(const HotKeyEvent&)> handler) override { handler_ = std::move(handler); }

    void poll() override { win32::dispatch_pending(window_); }

    bool on_message(HWND, UINT message, WPARAM wparam, LPARAM, LRESULT& result) override {
        if (message != WM_HOTKEY) return false;
        if (handler_) handler_(HotKeyEvent{static_cast<int>(wparam), true});
        result = 0;
        return true;
    }

private:
    HWND window_;
    bool registered_ = false;
    std::function<void(const HotKeyEvent&)> handler_;
};

}  // namespace

std::unique_ptr<HotKeyManager> create_hotkey_manager() {
    auto manager = std::make_unique<Win32HotKeyManager>();
    if (!manager->usable()) return nullptr;
    return manager;
}

}  // namespace hushwave::platform
