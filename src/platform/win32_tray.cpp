// The tray icon on Windows: Shell_NotifyIcon with a popup menu. The shell reports clicks on the
// icon as messages to a hidden window of the GUI thread, so every handler runs on that thread.
// A left button press activates the chosen entry; a right click opens the menu.
#include "platform/win32_message_window.h"  // before shellapi.h: windows.h first

#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace hushwave::platform {
namespace {

constexpr UINT WM_TRAY_NOTIFY = WM_APP + 1;
constexpr UINT ICON_ID = 1;

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// The picture scaled to `size` x `size` by area averaging (in premultiplied alpha, so transparent
// pixels lend no colour to the edges), as 32-bit BGRA rows from top to bottom.
std::vector<std::uint8_t> scaled_bgra(std::span<const std::uint8_t> rgba, int width, int height, int size) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        const int y0 = y * height / size, y1 = std::max(y0 + 1, (y + 1) * height / size);
        for (int x = 0; x < size; ++x) {
            const int x0 = x * width / size, x1 = std::max(x0 + 1, (x + 1) * width / size);
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx) {
                    const std::uint8_t* p = &rgba[(static_cast<std::size_t>(sy) * width + sx) * 4];
                    const double alpha = p[3] / 255.0;
                    r += p[0] * alpha;
                    g += p[1] * alpha;
                    b += p[2] * alpha;
                    a += p[3];
                }
            const double n = static_cast<double>(y1 - y0) * (x1 - x0);
            const double alpha = a / n;
            const double unpremultiply = alpha > 0 ? 255.0 / alpha : 0.0;
            std::uint8_t* q = &out[(static_cast<std::size_t>(y) * size + x) * 4];
            q[0] = static_cast<std::uint8_t>(std::min(255.0, b / n * unpremultiply + 0.5));
            q[1] = static_cast<std::uint8_t>(std::min(255.0, g / n * unpremultiply + 0.5));
            q[2] = static_cast<std::uint8_t>(std::min(255.0, r / n * unpremultiply + 0.5));
            q[3] = static_cast<std::uint8_t>(alpha + 0.5);
        }
    }
    return out;
}

// An icon of the notification area's size made from the RGBA picture; nullptr on failure.
HICON make_icon(const TrayOptions& options) {
    const int size = std::max(16, GetSystemMetrics(SM_CXSMICON));
    const std::vector<std::uint8_t> bgra = scaled_bgra(options.icon_rgba, options.icon_width, options.icon_height, size);
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = size;
    header.bV5Height = -size;  // rows from top to bottom
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (color == nullptr) return nullptr;
    std::copy(bgra.begin(), bgra.end(), static_cast<std::uint8_t*>(bits));
    HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
    DeleteObject(color);
    if (mask != nullptr) DeleteObject(mask);
    return icon;
}

class Win32Tray;
Win32Tray* live_tray = nullptr;  // the one tray icon of the process, for quit_now

class Win32Tray final : public Tray, win32::MessageSink {
public:
    explicit Win32Tray(TrayOptions options) : options_(std::move(options)) { live_tray = this; }

    ~Win32Tray() override {
        if (live_tray == this) live_tray = nullptr;
        remove_icon();
        if (window_ != nullptr) DestroyWindow(window_);
        if (menu_ != nullptr) DestroyMenu(menu_);
        if (icon_ != nullptr) DestroyIcon(icon_);
    }

    Win32Tray(const Win32Tray&) = delete;
    Win32Tray& operator=(const Win32Tray&) = delete;

    std::expected<void, std::string> build() {
        window_ = win32::create_message_window(L"HushwaveTray", this);
        if (window_ == nullptr) return std::unexpected(std::string("tray window: CreateWindowEx failed"));
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        icon_ = make_icon(options_);
        if (icon_ == nullptr) return std::unexpected(std::string("icon: CreateIconIndirect failed"));
        menu_ = CreatePopupMenu();
        if (menu_ == nullptr) return std::unexpected(std::string("menu: CreatePopupMenu failed"));
        for (std::size_t i = 0; i < options_.menu.size(); ++i) {
            const TrayMenuEntry& entry = options_.menu[i];
            const BOOL appended = entry.text.empty()
                                      ? AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr)
                                      : AppendMenuW(menu_, MF_STRING, i + 1, widen(entry.text).c_str());
            if (!appended) return std::unexpected(std::string("menu: AppendMenu failed"));
        }
        if (!add_icon()) return std::unexpected(std::string("Shell_NotifyIcon(NIM_ADD) failed"));
        return {};
    }

    void poll() override { win32::dispatch_pending(window_); }

    void set_status(const std::string& text) override {
        if (text == status_) return;
        const bool news = !text.empty();
        status_ = text;
        if (!added_) return;
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window_;
        data.uID = ICON_ID;
        data.uFlags = NIF_TIP;
        lstrcpynW(data.szTip, widen(tooltip()).c_str(), static_cast<int>(std::size(data.szTip)));
        if (news) {  // a balloon, once per new text: the icon itself may sit in the overflow area
            data.uFlags |= NIF_INFO;
            data.dwInfoFlags = NIIF_WARNING;
            lstrcpynW(data.szInfoTitle, widen(options_.tooltip).c_str(), static_cast<int>(std::size(data.szInfoTitle)));
            lstrcpynW(data.szInfo, widen(text).c_str(), static_cast<int>(std::size(data.szInfo)));
        }
        Shell_NotifyIconW(NIM_MODIFY, &data);
    }

    // Takes the icon out of the notification area; without this a killed process leaves a ghost
    // icon there until the pointer passes over it.
    void remove_icon() {
        if (!added_) return;
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window_;
        data.uID = ICON_ID;
        Shell_NotifyIconW(NIM_DELETE, &data);
        added_ = false;
    }

    bool on_message(HWND window, UINT message, WPARAM, LPARAM lparam, LRESULT& result) override {
        if (message == taskbar_created_ && taskbar_created_ != 0) {  // the shell restarted: show the icon again
            added_ = false;
            add_icon();
            return false;
        }
        if (message != WM_TRAY_NOTIFY) return false;
        switch (static_cast<UINT>(lparam)) {
            case WM_LBUTTONDOWN:
                if (options_.activate_entry) activate(*options_.activate_entry);
                break;
            case WM_RBUTTONUP:
                show_menu(window);
                break;
            default:
                break;
        }
        result = 0;
        return true;
    }

private:
    bool add_icon() {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window_;
        data.uID = ICON_ID;
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        data.uCallbackMessage = WM_TRAY_NOTIFY;
        data.hIcon = icon_;
        lstrcpynW(data.szTip, widen(tooltip()).c_str(), static_cast<int>(std::size(data.szTip)));
        added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
        return added_;
    }

    void show_menu(HWND window) {
        POINT at{};
        GetCursorPos(&at);
        // The owner must be in the foreground, or the menu stays open when the user clicks elsewhere.
        SetForegroundWindow(window);
        const UINT chosen =
            TrackPopupMenu(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
        PostMessageW(window, WM_NULL, 0, 0);
        if (chosen != 0) activate(chosen - 1);
    }

    void activate(std::size_t index) {
        if (index < options_.menu.size() && options_.menu[index].on_activate) options_.menu[index].on_activate();
    }

    std::string tooltip() const { return status_.empty() ? options_.tooltip : options_.tooltip + " \u2014 " + status_; }

    TrayOptions options_;
    std::string status_;
    HWND window_ = nullptr;
    HICON icon_ = nullptr;
    HMENU menu_ = nullptr;
    UINT taskbar_created_ = 0;
    bool added_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> create_tray(TrayOptions options) {
    if (options.icon_width <= 0 || options.icon_height <= 0 ||
        options.icon_rgba.size() != static_cast<std::size_t>(options.icon_width) * options.icon_height * 4)
        return std::unexpected(std::string("icon: size does not match the picture"));
    auto tray = std::make_unique<Win32Tray>(std::move(options));
    if (auto built = tray->build(); !built) return std::unexpected(built.error());
    return tray;
}

void quit_now(int status) {
    if (live_tray != nullptr) live_tray->remove_icon();
    std::_Exit(status);
}

}  // namespace hushwave::platform
