#pragma once
#include <functional>
#include <memory>
#include <optional>

namespace hushwave::platform {

// A hot-key event: the registration's identifier and whether the keys went down or up.
struct HotKeyEvent {
    int id = 0;
    bool pressed = false;
};

// System-wide hot-keys. The registrations live as long as the manager. GUI thread only: events
// are delivered by poll(), which the frame loop calls, so the handler runs on the GUI thread.
class HotKeyManager {
public:
    virtual ~HotKeyManager() = default;

    // Registers Control+Alt+Q (no other modifier). Returns the registration's identifier, or
    // nothing when another program holds the combination.
    virtual std::optional<int> register_ctrl_alt_q() = 0;

    // Installs the one handler for presses and releases of registered hot-keys.
    virtual void set_handler(std::function<void(const HotKeyEvent&)> handler) = 0;

    // Delivers the events that arrived since the last call; never blocks.
    virtual void poll() = 0;
};

// The system's hot-key service, or nullptr when it cannot be reached.
std::unique_ptr<HotKeyManager> create_hotkey_manager();

}  // namespace hushwave::platform
