#pragma once

struct SDL_Window;

namespace hushwave::platform {

// Hides the window (it leaves the screen and the task bar). No-op for nullptr. GUI thread.
void hide_window(SDL_Window* window);

// Restores the window from minimised, shows it and brings it to the foreground. No-op for nullptr.
// GUI thread.
void restore_window(SDL_Window* window);

// True when the window is shown (not hidden). GUI thread.
bool window_shown(SDL_Window* window);

// The SDL video driver whose windows this platform layer works with, or nullptr when SDL's own
// choice serves.
const char* required_video_driver();

}  // namespace hushwave::platform
