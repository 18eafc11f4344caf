#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "fonts.h"

struct SDL_Window;
union SDL_Event;

namespace hushwave {

// The native window the shell opens. Sizes are logical points.
struct WindowOptions {
    const char* app_name = nullptr;
    const char* title = nullptr;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    std::span<const std::uint8_t> icon_rgba;  // straight alpha, rows top to bottom
    int icon_width = 0;
    int icon_height = 0;
};

// Hushwave's window: 460x640, at least 400x560, titled and iconed, resizable.
WindowOptions main_window_options();

// Asks the shell's loop for an immediate repaint. Copyable; any thread may call request().
class RepaintHandle {
public:
    RepaintHandle() = default;
    explicit RepaintHandle(std::uint32_t event_type) : event_type_(event_type) {}
    // Wakes the loop with an SDL user event; does nothing for a default-constructed handle.
    void request() const;

private:
    std::uint32_t event_type_ = 0;
};

// What a frame of the application may ask of the shell, and whether a close is pending.
class Frame {
public:
    explicit Frame(bool close_requested) : close_requested_(close_requested) {}
    // The user asked to close the window (close button, Alt+F4) since the last frame.
    bool close_requested() const { return close_requested_; }
    // Keeps the window open despite the close request.
    void cancel_close() { close_cancelled_ = true; }
    bool close_cancelled() const { return close_cancelled_; }
    // The next frame is drawn after this delay at the latest (input repaints sooner).
    void request_repaint_after(std::chrono::milliseconds delay) { repaint_after_ = delay; }
    std::chrono::milliseconds repaint_after() const { return repaint_after_; }

private:
    bool close_requested_ = false;
    bool close_cancelled_ = false;
    std::chrono::milliseconds repaint_after_{1000};
};

// What the application object is given when the shell creates it.
struct CreationContext {
    RepaintHandle repaint;
    SDL_Window* window = nullptr;  // the main window, when the shell has a native one
    Fonts fonts;
};

// The application the shell runs. All calls come on the GUI thread.
class WindowApp {
public:
    virtual ~WindowApp() = default;
    // Draws one frame (an ImGui frame is open) and acts on what the user asked for.
    virtual void update(Frame& frame) = 0;
    // Sees every SDL event before the GUI does (audio device events, for instance).
    virtual void handle_event(const SDL_Event& event) = 0;
    // Called on every turn of the loop: dispatches the platform services' events (tray, hot-key).
    virtual void poll_services() = 0;
};

using CreateApp = std::function<std::unique_ptr<WindowApp>(const CreationContext&)>;

// Opens the window with an OpenGL 3 context and Dear ImGui, creates the application and runs the
// event loop until a close goes through. Returns the reason when the window or its GL context
// cannot be created. Main thread only.
std::expected<void, std::string> run_window_shell(const WindowOptions& options, const CreateApp& create_app);

}  // namespace hushwave
