#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_pipeline.h"
#include "audio/devices.h"
#include "audio/shared_controls.h"
#include "audio/sound_system.h"
#include "engine/create_denoiser.h"
#include "fonts.h"
#include "platform/hotkey.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "window_shell.h"

namespace hushwave {

// The two starting status texts: with the hot-key registered, and without.
inline constexpr const char* READY_WITH_HINT =
    "Ready \u2014 pick your output and press Start.   (Ctrl+Alt+Q toggles bypass)";
inline constexpr const char* READY = "Ready \u2014 pick your output and press Start.";

inline constexpr std::size_t NO_INDEX = std::numeric_limits<std::size_t>::max();

// What the panel's click handlers asked for in one frame; acted on after drawing.
struct PanelActions {
    bool start = false;
    bool stop = false;
    bool refresh = false;
};

// Everything MainApp is made of; create_main_app gathers it from the system, tests supply their own.
struct MainAppParts {
    std::unique_ptr<platform::HotKeyManager> hotkey;  // may be absent
    bool hotkey_active = false;                       // Ctrl+Alt+Q is registered
    std::unique_ptr<platform::Tray> tray;             // may be absent; enables hide-to-tray
    std::shared_ptr<audio::SharedControls> shared;
    audio::DeviceList devices;
    std::size_t selected_input = 0;
    std::size_t selected_output = 0;
    SDL_Window* window_handle = nullptr;  // target of hide and restore; none in headless runs
    Fonts fonts;
    audio::EngineBuilder build_engine = create_denoiser;
    std::unique_ptr<platform::SingleInstance> instance;  // may be absent; its wake-ups show the window
};

// Which of the running pipeline's devices went away (the pipeline then stops itself).
enum class DeviceLoss { none, input, output, both };

// An engine built on a thread of its own while the running pipeline keeps playing, so that an
// engine switch does not freeze the window for the engine's construction. GUI thread only.
class EngineBuild {
public:
    using Result = std::expected<std::unique_ptr<Denoiser>, std::string>;
    EngineBuild(audio::EngineBuilder builder, EngineKind kind);
    EngineBuild(const EngineBuild&) = delete;
    EngineBuild& operator=(const EngineBuild&) = delete;
    // Waits for the build thread (only at the program's end or for an abandoned build).
    ~EngineBuild();

    EngineKind kind() const { return kind_; }
    bool done() const { return state_->done.load(std::memory_order_acquire); }
    // The built engine or its error text; only once done().
    Result take();

private:
    struct State {
        std::atomic<bool> done{false};
        Result result;
    };
    EngineKind kind_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The application object of the windowed run: owns the pipeline, the device lists, the selection,
// the status text, the tray icon and the hot-key registration. GUI thread only.
class MainApp final : public WindowApp {
public:
    explicit MainApp(MainAppParts parts);
    ~MainApp() override;

    // One frame: mirror the bypass flag, handle a close request, draw the panel and the About
    // window, act on the panel's clicks, restart after a selection change, schedule the next frame.
    void update(Frame& frame) override;
    void handle_event(const SDL_Event& event) override;
    void poll_services() override;

    // Draws the control panel for one frame; `running` is whether the pipeline ran when the frame
    // began. Selection, Compare and Strength take effect at once; clicks come back as actions.
    PanelActions draw_panel(bool running);
    // Draws the About window; clears `open` when its close button is clicked.
    void draw_about(bool& open);

    // The Start action: checks the lists, clamps the selection, starts the pipeline, sets `status`.
    void start();
    // The Stop action: stops the pipeline and sets `status` to "Stopped.".
    void stop();
    // Re-enumerates the devices (while stopped, bringing the audio backend's list up to date
    // first, so that devices plugged in since are seen); each picker keeps its device by name, or when that device is gone
    // falls back to what the starting selection would choose.
    void refresh();
    // While running: raises the audio threads' scheduling and stops the pipeline when a stream has
    // lost its device, saying which in the status line and on the tray icon. Called at the start
    // of every frame.
    void check_streams();
    // While stopped by a loss, and the pickers still name the devices that ran: looks (every
    // RESUME_POLL) whether those devices are listed again and then starts the same pipeline
    // again, saying so. Called every frame.
    void resume_after_loss();

    // The fields the panel shows and edits (public for the panel's tests).
    std::unique_ptr<platform::HotKeyManager> hotkey;
    std::unique_ptr<platform::Tray> tray;
    audio::AudioPipeline pipeline;
    audio::DeviceList devices;
    std::string status;
    std::shared_ptr<audio::SharedControls> shared;
    std::size_t selected_input = 0;
    std::size_t selected_output = 0;
    std::size_t running_input = NO_INDEX;
    std::size_t running_output = NO_INDEX;
    SDL_Window* window_handle = nullptr;
    float strength = 1.0f;
    EngineKind selected_engine = EngineKind::RNNoise;
    EngineKind running_engine = EngineKind::RNNoise;
    bool compare_on = false;
    bool show_about = false;
    DeviceLoss device_loss = DeviceLoss::none;  // why the pipeline stopped itself; cleared by Start and Stop
    Fonts fonts;
    std::unique_ptr<platform::SingleInstance> instance;

private:
    // The Start action, with an engine built beforehand or (none) built by the worker.
    void launch(std::unique_ptr<Denoiser> prepared);
    // The restart step for a changed engine alone: build it beside the running pipeline, switch when built.
    void switch_engine();
    void abandon_pending_engine();

    // Shows `text` as the tray icon's status (nothing when empty), if there is a tray.
    void show_tray_status(const std::string& text);

    // How long a loss of one stream waits for the other's before the pipeline stops.
    static constexpr std::chrono::milliseconds LOSS_SETTLE{150};
    // How often a pipeline stopped by a loss looks for its devices.
    static constexpr std::chrono::milliseconds RESUME_POLL{400};
    std::chrono::steady_clock::time_point next_resume_poll_{};
    std::string lost_input_name_;   // the devices the pipeline ran with when it lost one
    std::string lost_output_name_;
    std::chrono::steady_clock::time_point loss_seen_{};  // first frame that saw a stream lost
    audio::EngineBuilder build_engine_;
    std::unique_ptr<EngineBuild> pending_engine_;
    std::vector<std::unique_ptr<EngineBuild>> abandoned_engines_;  // finished off before they are released
};

// The status line after the pipeline stopped itself because a device went away.
std::string device_loss_status(DeviceLoss loss, std::string_view input_name, std::string_view output_name);
// The status line once the devices of a loss came back and the pipeline started again by itself.
std::string device_return_status(DeviceLoss loss, std::string_view input_name, std::string_view output_name);
// The short text the tray icon shows for a loss (empty for none).
std::string device_loss_tray_text(DeviceLoss loss);

// Which of two streams the audio library reported lost really lost its device. One reported
// stream is that one. Both reported happens when the sound system stopped both, and also when
// only one device went (SDL 2.26 stops an open stream of the other direction that carries the
// removed device's server index): then the sound system's own list, when it can be asked
// (`server`), tells which device is gone; nothing from it means both.
DeviceLoss classify_loss(bool input_lost, bool output_lost, std::string_view input_name, std::string_view output_name,
                         const std::optional<audio::SoundSystemView>& server);

// The hot-key handler: on a press of the registration `hotkey_id`, inverts `bypass` and asks for
// an immediate repaint; releases and other identifiers change nothing. GUI thread.
std::function<void(const platform::HotKeyEvent&)> make_hotkey_handler(std::shared_ptr<audio::SharedControls> shared,
                                                                      RepaintHandle repaint, int hotkey_id);

// The application-creation callback: theme, shared controls, hot-key, tray, devices, status.
// Cannot fail; a hot-key or tray that does not come up is simply absent. `instance` is the
// program's claim on the session (see platform/single_instance.h), if it has one.
std::unique_ptr<MainApp> create_main_app(const CreationContext& context,
                                         std::unique_ptr<platform::SingleInstance> instance = nullptr);

}  // namespace hushwave
