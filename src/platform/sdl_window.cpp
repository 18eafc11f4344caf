// Window visibility through SDL, the portable form of ShowWindow / SetForegroundWindow.
#include <SDL.h>

#include "platform/window.h"

namespace hushwave::platform {

void hide_window(SDL_Window* window) {
    if (window != nullptr) SDL_HideWindow(window);
}

void restore_window(SDL_Window* window) {
    if (window == nullptr) return;
    SDL_RestoreWindow(window);
    SDL_ShowWindow(window);
    SDL_RaiseWindow(window);
}

bool window_shown(SDL_Window* window) {
    return window != nullptr && (SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN) != 0;
}

// The hot-key grabs keys on the X server, so the window must be an X11 one (also under Wayland).
const char* required_video_driver() { return "x11"; }

}  // namespace hushwave::platform
