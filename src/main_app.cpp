#include "main_app.h"

#include <SDL.h>

#include <algorithm>
#include <cstdlib>

#include "app_icon.h"
#include "app_info.h"
#include "audio/sdl_backend.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "theme.h"

namespace hushwave {

namespace {

// The position of the entry named `name`, if the list holds one.
std::optional<std::size_t> find_name(const std::vector<audio::DeviceEntry>& entries, const std::string& name) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].name == name) return i;
    return std::nullopt;
}

std::optional<std::string> name_at(const std::vector<audio::DeviceEntry>& entries, std::size_t index) {
    if (index >= entries.size()) return std::nullopt;
    return entries[index].name;
}

}  // namespace

EngineBuild::EngineBuild(audio::EngineBuilder builder, EngineKind kind)
    : kind_(kind), state_(std::make_shared<State>()) {
    thread_ = std::thread([builder, kind, state = state_] {
        try {
            state->result = builder(kind);
        } catch (...) {  // as the worker does: a builder that throws has failed
            state->result = std::unexpected(std::string("denoise worker failed to start"));
        }
        state->done.store(true, std::memory_order_release);
    });
}

EngineBuild::~EngineBuild() {
    if (thread_.joinable()) thread_.join();
}

EngineBuild::Result EngineBuild::take() {
    require(done(), "EngineBuild::take: the engine is still being built");
    if (thread_.joinable()) thread_.join();
    return std::move(state_->result);
}

namespace {
std::string quoted(std::string_view name) { return "\u201C" + std::string(name) + "\u201D"; }
}  // namespace

std::string device_loss_status(DeviceLoss loss, std::string_view input_name, std::string_view output_name) {
    switch (loss) {
        case DeviceLoss::output:
            return "Output lost \u2014 " + quoted(output_name) +
                   " is gone. Hushwave starts again when it is back, or pick another output and press Start.";
        case DeviceLoss::input:
            return "Microphone lost \u2014 " + quoted(input_name) +
                   " is gone. Hushwave starts again when it is back, or pick another microphone and press Start.";
        case DeviceLoss::both:
            return "Audio devices lost \u2014 the sound system stopped both streams. Hushwave starts again once they "
                   "are back.";
        case DeviceLoss::none:
            break;
    }
    return {};
}

std::string device_return_status(DeviceLoss loss, std::string_view input_name, std::string_view output_name) {
    switch (loss) {
        case DeviceLoss::output:
            return "Running again \u2014 " + quoted(output_name) + " is back.";
        case DeviceLoss::input:
            return "Running again \u2014 " + quoted(input_name) + " is back.";
        case DeviceLoss::both:
            return "Running again \u2014 the audio devices are back.";
        case DeviceLoss::none:
            break;
    }
    return "Running.";
}

std::string device_loss_tray_text(DeviceLoss loss) {
    switch (loss) {
        case DeviceLoss::output: return "Output lost, audio stopped";
        case DeviceLoss::input: return "Microphone lost, audio stopped";
        case DeviceLoss::both: return "Audio devices lost, audio stopped";
        case DeviceLoss::none: break;
    }
    return {};
}

DeviceLoss classify_loss(bool input_lost, bool output_lost, std::string_view input_name, std::string_view output_name,
                         const std::optional<audio::SoundSystemView>& server) {
    if (!input_lost && !output_lost) return DeviceLoss::none;
    if (input_lost != output_lost) return input_lost ? DeviceLoss::input : DeviceLoss::output;
    if (!server) return DeviceLoss::both;
    auto listed = [](const std::vector<std::string>& names, std::string_view name) {
        return std::ranges::find(names, name) != names.end();
    };
    const bool input_gone = !listed(server->inputs, input_name);
    const bool output_gone = !listed(server->outputs, output_name);
    if (input_gone != output_gone) return input_gone ? DeviceLoss::input : DeviceLoss::output;
    return DeviceLoss::both;
}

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
      fonts(parts.fonts),
      instance(std::move(parts.instance)),
      build_engine_(parts.build_engine) {}

// The pipeline goes first (streams, then worker); the tray and hot-key registration after it.
MainApp::~MainApp() { pipeline.stop(); }

void MainApp::check_streams() {
    if (!pipeline.is_running()) return;
    const audio::AudioPipeline::Health health = pipeline.service();
    if (!health.input_lost && !health.output_lost) {
        loss_seen_ = {};
        return;
    }
    // When the sound server goes, its streams report it one after the other: give the second a
    // moment, so that the status names what really happened.
    const auto now = std::chrono::steady_clock::now();
    if (loss_seen_ == std::chrono::steady_clock::time_point{}) loss_seen_ = now;
    if (!(health.input_lost && health.output_lost) && now - loss_seen_ < LOSS_SETTLE) return;
    loss_seen_ = {};
    // A stream whose device went away never plays again, and a pipeline that kept "running" would
    // show moving meters while nothing reaches the meeting. Stop, release the devices, and say
    // what happened and what brings the audio back.
    pipeline.stop();
    abandon_pending_engine();
    const std::string input_name = name_at(devices.inputs, running_input).value_or("");
    const std::string output_name = name_at(devices.outputs, running_output).value_or("");
    const std::optional<audio::SoundSystemView> server =
        health.input_lost && health.output_lost ? audio::query_sound_system() : std::nullopt;
    device_loss = classify_loss(health.input_lost, health.output_lost, input_name, output_name, server);
    status = device_loss_status(device_loss, input_name, output_name);
    show_tray_status(device_loss_tray_text(device_loss));
    lost_input_name_ = input_name;
    lost_output_name_ = output_name;
    next_resume_poll_ = now + RESUME_POLL;
}

void MainApp::resume_after_loss() {
    if (device_loss == DeviceLoss::none || pipeline.is_running()) return;
    // The pickers moved to other devices: the user takes it from here, with Start.
    if (name_at(devices.inputs, selected_input) != lost_input_name_ ||
        name_at(devices.outputs, selected_output) != lost_output_name_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_resume_poll_) return;
    next_resume_poll_ = now + RESUME_POLL;
    // No stream is open: the backend may bring its list up to date (restarting if need be).
    if (!audio::reset_audio_backend()) return;
    const audio::DeviceList listed = audio::list_devices();
    if (!find_name(listed.inputs, lost_input_name_) || !find_name(listed.outputs, lost_output_name_)) return;
    refresh();  // keeps the pickers on the two devices by name
    const DeviceLoss loss = device_loss;
    launch(nullptr);
    if (pipeline.is_running()) {
        status = device_return_status(loss, lost_input_name_, lost_output_name_);
        show_tray_status("");
        return;
    }
    // Listed but not yet usable (a device that is still coming up): keep waiting.
    device_loss = loss;
    status = device_loss_status(loss, lost_input_name_, lost_output_name_);
    show_tray_status(device_loss_tray_text(loss));
}

void MainApp::show_tray_status(const std::string& text) {
    if (tray) tray->set_status(text);
}

void MainApp::update(Frame& frame) {
    compare_on = shared->bypass.load(std::memory_order_relaxed);
    check_streams();
    resume_after_loss();

    if (frame.close_requested() && tray != nullptr && window_handle != nullptr) {
        frame.cancel_close();
        platform::hide_window(window_handle);
    }

    const bool running = pipeline.is_running();
    // Hidden to the tray, the window is not drawn at all: nothing would show it. What it would
    // have asked for stays undone, and the rest of the frame (losses, returns, restarts) runs.
    const bool visible = window_handle == nullptr || platform::window_shown(window_handle);
    const PanelActions actions = visible ? draw_panel(running) : PanelActions{};
    if (visible && show_about) draw_about(show_about);

    if (actions.refresh) refresh();
    if (actions.start) start();
    if (actions.stop) stop();

    if (running && pipeline.is_running()) {
        if (selected_input != running_input || selected_output != running_output) {
            abandon_pending_engine();
            pipeline.stop();
            status = "Stopped.";
            start();
        } else if (selected_engine != running_engine || pending_engine_) {
            switch_engine();
        }
    }

    if (!abandoned_engines_.empty()) abandon_pending_engine();  // releases the builds that have ended
    // The meters move every 50 ms while running; hidden, nothing moves that anyone sees.
    frame.request_repaint_after(std::chrono::milliseconds(running && visible ? 50 : 200));
}

void MainApp::handle_event(const SDL_Event& event) { pipeline.handle_audio_event(event); }

void MainApp::poll_services() {
    if (hotkey) hotkey->poll();
    if (tray) tray->poll();
    // Another start of the program in this session: it ends, and this window comes forward.
    if (instance && instance->take_show_request()) platform::restore_window(window_handle);
}

void MainApp::abandon_pending_engine() {
    // Not waited for here: the build ends on its own thread and is released once done.
    if (pending_engine_) abandoned_engines_.push_back(std::move(pending_engine_));
    std::erase_if(abandoned_engines_, [](const std::unique_ptr<EngineBuild>& b) { return b->done(); });
}

void MainApp::switch_engine() {
    if (selected_engine == running_engine) {
        abandon_pending_engine();  // switched back before the other engine was ready
    } else if (!pending_engine_ || pending_engine_->kind() != selected_engine) {
        abandon_pending_engine();
        pending_engine_ = std::make_unique<EngineBuild>(build_engine_, selected_engine);
    } else if (pending_engine_->done()) {
        EngineBuild::Result built = pending_engine_->take();
        const EngineKind kind = pending_engine_->kind();
        pending_engine_.reset();
        if (built) {
            // The running worker takes the new engine at its next frame; the streams play on.
            std::unique_ptr<Denoiser> refused = pipeline.swap_engine(std::move(*built));
            if (!refused) {
                running_engine = kind;
                status = "Running.";
                return;
            }
            built = std::move(refused);
        }
        pipeline.stop();
        status = "Stopped.";
        if (!built) {
            status = "Couldn't start: " + built.error();
            device_loss = DeviceLoss::none;
            return;
        }
        selected_engine = kind;
        launch(std::move(*built));
    }
}

void MainApp::start() { launch(nullptr); }

void MainApp::launch(std::unique_ptr<Denoiser> prepared) {
    if (device_loss != DeviceLoss::none) show_tray_status("");
    device_loss = DeviceLoss::none;
    if (devices.inputs.empty() || devices.outputs.empty()) {
        status = "No audio devices found.";
        return;
    }
    selected_input = std::min(selected_input, devices.inputs.size() - 1);
    selected_output = std::min(selected_output, devices.outputs.size() - 1);
    const audio::AudioDevice& input = devices.inputs[selected_input].device;
    const audio::AudioDevice& output = devices.outputs[selected_output].device;
    auto started = prepared ? pipeline.start(input, output, std::move(prepared), shared)
                            : pipeline.start(input, output, selected_engine, shared);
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
    abandon_pending_engine();
    if (device_loss != DeviceLoss::none) show_tray_status("");
    device_loss = DeviceLoss::none;
    status = "Stopped.";
}

void MainApp::refresh() {
    // While stopped no stream is open, so the backend may restart if its list went stale; while
    // running its own list (kept current by the sound server's notifications) is what there is.
    if (!pipeline.is_running()) (void)audio::reset_audio_backend();
    const std::optional<std::string> input = name_at(devices.inputs, selected_input);
    const std::optional<std::string> output = name_at(devices.outputs, selected_output);
    const std::optional<std::string> in_use = name_at(devices.inputs, running_input);
    const std::optional<std::string> out_use = name_at(devices.outputs, running_output);
    devices = audio::list_devices();

    // A position may now denote another device (the one after a removed entry): keep each picker on
    // its device by name, else fall back to the starting choice rather than to whatever slid into
    // the old position, which could be the very sink that feeds the microphone.
    const audio::DeviceSelection fallback = audio::initial_selection(devices);
    auto reselect = [](const std::vector<audio::DeviceEntry>& entries, const std::optional<std::string>& name,
                       std::size_t otherwise) {
        if (name)
            if (auto at = find_name(entries, *name)) return *at;
        return otherwise;
    };
    selected_input = reselect(devices.inputs, input, fallback.input);
    selected_output = reselect(devices.outputs, output, fallback.output);
    // The running pipeline keeps its streams; its positions follow its devices, so that only a
    // change the user makes restarts it.
    if (pipeline.is_running()) {
        running_input = reselect(devices.inputs, in_use, selected_input);
        running_output = reselect(devices.outputs, out_use, selected_output);
    }
}

std::function<void(const platform::HotKeyEvent&)> make_hotkey_handler(std::shared_ptr<audio::SharedControls> shared,
                                                                      RepaintHandle repaint, int hotkey_id) {
    return [shared = std::move(shared), repaint, hotkey_id](const platform::HotKeyEvent& event) {
        if (!event.pressed || event.id != hotkey_id) return;
        // Plain load and store: the only other writer, the Compare checkbox, is on this thread.
        shared->bypass.store(!shared->bypass.load(std::memory_order_relaxed), std::memory_order_relaxed);
        repaint.request();
    };
}

std::unique_ptr<MainApp> create_main_app(const CreationContext& context,
                                         std::unique_ptr<platform::SingleInstance> instance) {
    apply_dark_theme();
    MainAppParts parts;
    parts.instance = std::move(instance);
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
