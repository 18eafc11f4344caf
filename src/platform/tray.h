#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hushwave::platform {

// One entry of the tray menu: a text item with a handler, or a separator (empty text).
struct TrayMenuEntry {
    std::string text;
    std::function<void()> on_activate;
};

// What the tray icon shows and offers.
struct TrayOptions {
    std::string tooltip;                       // also the item's title
    std::span<const std::uint8_t> icon_rgba;   // straight alpha, rows top to bottom
    int icon_width = 0;
    int icon_height = 0;
    std::vector<TrayMenuEntry> menu;           // top to bottom
    // The menu entry that activating the icon itself (a middle click on most desktops) triggers.
    std::optional<std::size_t> activate_entry;
};

// A notification-area icon with a popup menu. It stays in the notification area until destroyed.
// GUI thread only: handlers run inside poll(), which the frame loop calls.
class Tray {
public:
    virtual ~Tray() = default;
    // Dispatches pending tray and menu events to their handlers; never blocks.
    virtual void poll() = 0;
    // What the icon says about the program beside its name, for a window that may be hidden (a
    // lost device); empty for nothing to report. Linux: the item's title becomes "{tooltip} —
    // {text}" and the text stands, disabled, at the top of the menu. Windows: the tooltip becomes
    // "{tooltip} — {text}" and a notification balloon shows the text once.
    virtual void set_status(const std::string& text) = 0;
};

// Builds the tray icon, or returns the reason it cannot exist (no notification-area service,
// an icon of the wrong size, no session bus).
std::expected<std::unique_ptr<Tray>, std::string> create_tray(TrayOptions options);

// Ends the process at once with `status`, tearing nothing down except what the system would leave
// behind: the tray icon's traces (a ghost icon in the Windows notification area, the picture file
// on Linux). Any thread.
[[noreturn]] void quit_now(int status);

}  // namespace hushwave::platform
