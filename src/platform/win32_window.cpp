// Window visibility on Windows: ShowWindow and SetForegroundWindow on the SDL window's HWND.
#include <SDL.h>
#include <SDL_syswm.h>

#include "platform/win32_message_window.h"
#include "platform/window.h"

namespace hushwave::platform {
namespace {

HWND native_handle(SDL_Window* window) {
    if (window == nullptr) return nullptr;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_WINDOWS) return nullptr;
    return info.info.win.window;
}

}  // namespace

void hide_window(SDL_Window* window) {
    if (HWND handle = native_handle(window)) ShowWindow(handle, SW_HIDE);
}

void restore_window(SDL_Window* window) {
    HWND handle = native_handle(window);
    if (handle == nullptr) return;
    ShowWindow(handle, SW_RESTORE);  // out of the minimised state, if it was
    ShowWindow(handle, SW_SHOW);     // and out of hiding
    SetForegroundWindow(handle);
}

bool window_shown(SDL_Window* window) {
    HWND handle = native_handle(window);
    return handle != nullptr && IsWindowVisible(handle) != FALSE;
}

const char* required_video_driver() { return nullptr; }

}  // namespace hushwave::platform
