#include "main_app.h"

#include <SDL.h>

#include <algorithm>
#include <cstdlib>

#include "app_icon.h"
#include "app_info.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "theme.h"

namespace hushwave {

MainApp::MainApp(MainAppParts parts)
    : hotkey(std::move(parts.hotkey)),
      tray(std::move(parts.tray)),
      pipeline(parts.build_engine),
      devices(std::move(parts.devices)),
      status(parts.hotkey_active ? READY_WITH_HINT : READY),
      shared(parts.shared ? std::move(parts.shared) : std::make_shared<audio::SharedControls>()),
      selected_input(parts.selected_input),
      selected_output(parts.selected_output),
      window_handle(parts.window_handle),
      fonts(parts.fonts) {}

// The pipeline goes first (streams, then worker); the tray and hot-key registration after it.
MainApp::~MainApp() { pipeline.stop(); }

void MainApp::update(Frame& frame) {
    compare_on = shared->bypass.load(std::memory_order_relaxed);

    if (frame.close_requested() && tray != nullptr && window_handle != nullptr) {
        frame.cancel_close();
        platform::hide_window(window_handle);
    }

    const bool running = pipeline.is_running();
    const PanelActions actions = draw_panel(running);
    if (show_about) draw_about(show_about);

    if (actions.refresh) refresh();
    if (actions.start) start();
    if (actions.stop) stop();

    if (running && (selected_input != running_input || selected_output != running_output ||
                    selected_engine != running_engine)) {
        pipeline.stop();
        status = "Stopped.";
        start();
    }

    frame.request_repaint_after(std::chrono::milliseconds(running ? 50 : 200));
}

void MainApp::handle_event(const SDL_Event& event) { pipeline.handle_audio_event(event); }

void MainApp::poll_services() {
    if (hotkey) hotkey->poll();
    if (tray) tray->poll();
}

void MainApp::start() {
    if (devices.inputs.empty() || devices.outputs.empty()) {
        status = "No audio devices found.";
        return;
    }
    selected_input = std::min(selected_input, devices.inputs.size() - 1);
    selected_output = std::min(selected_output, devices.outputs.size() - 1);
    auto started = pipeline.start(devices.inputs[selected_input].device, devices.outputs[selected_output].device,
                                  selected_engine, shared);
    if (!started) {
        status = "Couldn't start: " + started.error();
        return;
    }
    running_input = selected_input;
    running_output = selected_output;
    running_engine = selected_engine;
    status = "Running.";
}

void MainApp::stop() {
    pipeline.stop();
    status = "Stopped.";
}

void MainApp::refresh() { devices = audio::list_devices(); }

std::function<void(const platform::HotKeyEvent&)> make_hotkey_handler(std::shared_ptr<audio::SharedControls> shared,
                                                                      RepaintHandle repaint, int hotkey_id) {
    return [shared = std::move(shared), repaint, hotkey_id](const platform::HotKeyEvent& event) {
        if (!event.pressed || event.id != hotkey_id) return;
        // Plain load and store: the only other writer, the Compare checkbox, is on this thread.
        shared->bypass.store(!shared->bypass.load(std::memory_order_relaxed), std::memory_order_relaxed);
        repaint.request();
    };
}

std::unique_ptr<MainApp> create_main_app(const CreationContext& context) {
    apply_dark_theme();
    MainAppParts parts;
    parts.shared = std::make_shared<audio::SharedControls>();
    parts.window_handle = context.window;
    parts.fonts = context.fonts;

    parts.hotkey = platform::create_hotkey_manager();
    if (parts.hotkey) {
        if (const std::optional<int> id = parts.hotkey->register_ctrl_alt_q()) {
            parts.hotkey->set_handler(make_hotkey_handler(parts.shared, context.repaint, *id));
            parts.hotkey_active = true;
        }
    }

    SDL_Window* window = context.window;
    platform::TrayOptions tray;
    tray.tooltip = APP_NAME;
    tray.icon_rgba = app_icon_rgba();
    tray.icon_width = APP_ICON_SIZE;
    tray.icon_height = APP_ICON_SIZE;
    tray.menu = {
        {"Show Hushwave", [window] { platform::restore_window(window); }},
        {"", nullptr},
        // Quit ends the process at once: the system reclaims the streams and the grab.
        {"Quit", [] { platform::quit_now(0); }},
    };
    tray.activate_entry = 0;
    if (auto created = platform::create_tray(std::move(tray))) parts.tray = std::move(*created);

    parts.devices = audio::list_devices();
    const audio::DeviceSelection selection = audio::initial_selection(parts.devices);
    parts.selected_input = selection.input;
    parts.selected_output = selection.output;
    return std::make_unique<MainApp>(std::move(parts));
}

}  // namespace hushwave
