#include "audio/sdl_backend.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/errors.h"
#include "audio/sound_system.h"

namespace hushwave::audio {

namespace {

// The server instance SDL's device watcher is connected to, learnt when the backend started
// (empty when it could not be told). GUI thread only, as everything here.
std::string watched_instance;

void backend_started() {
    const auto view = query_sound_system();
    watched_instance = view ? view->instance : std::string();
}

// Whether SDL lists what the server has: as many devices, and each of the server's names (SDL
// renames a second device of the same name "Name (2)", which the counts still see).
bool lists_agree(const std::vector<std::string>& server, bool capture) {
    const int iscapture = capture ? 1 : 0;
    const int count = SDL_GetNumAudioDevices(iscapture);
    if (count < 0 || static_cast<std::size_t>(count) != server.size()) return false;
    std::vector<std::string> listed;
    for (int i = 0; i < count; ++i)
        if (const char* name = SDL_GetAudioDeviceName(i, iscapture)) listed.emplace_back(name);
    return std::ranges::all_of(server, [&](const std::string& name) { return std::ranges::count(listed, name) > 0; });
}

}  // namespace

std::expected<void, std::string> init_audio_backend() {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) {
        // Initialising audio also starts SDL's event queue, which carries device-removal events.
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::unexpected(std::string(SDL_GetError()));
        backend_started();
        return {};
    }
    // The subsystem counts as initialised, but a reset may have left it without a driver (the
    // sound server was down): try again. SDL_AudioInit keeps the subsystem's reference count.
    if (SDL_GetCurrentAudioDriver() == nullptr) {
        if (SDL_AudioInit(nullptr) != 0) return std::unexpected(std::string(SDL_GetError()));
        backend_started();
    }
    return {};
}

std::expected<void, std::string> reset_audio_backend() {
    // SDL 2.26's SDL_AudioQuit frees its device lists before it stops the watcher, which adds to
    // them under a lock the free does not take: a device appearing during the restart would be
    // added to freed memory. So the backend is restarted only when its list cannot be trusted.
    // While the watcher is connected to the running server it lists what the server has, perhaps
    // a moment late: wait for it. A watcher whose server went away hears nothing more (no race);
    // one held back longer than the wait (a busy machine runs it at the lowest priority) is
    // overtaken by a restart, the one case left to chance.
    if (SDL_WasInit(SDL_INIT_AUDIO) != 0 && SDL_GetCurrentAudioDriver() != nullptr && !watched_instance.empty()) {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::seconds(1);
        // One question to the server; then only SDL's own list is polled. Should the server's list
        // move meanwhile, the wait ends in a restart, as for a watcher held back.
        const auto view = query_sound_system();
        if (view && view->instance == watched_instance) {
            for (;;) {
                if (lists_agree(view->outputs, false) && lists_agree(view->inputs, true)) return {};
                if (clock::now() > deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    if (SDL_WasInit(SDL_INIT_AUDIO) != 0) SDL_AudioQuit();  // does nothing without a driver
    return init_audio_backend();
}

std::expected<std::size_t, std::string> device_channels(const AudioDevice& device, bool capture) {
    if (auto ready = init_audio_backend(); !ready) return std::unexpected(backend_error(ready.error()));
    if (device.capture != capture) return std::unexpected(std::string(STREAM_TYPE_NOT_SUPPORTED));
    const int iscapture = capture ? 1 : 0;
    const int count = SDL_GetNumAudioDevices(iscapture);
    for (int i = 0; i < count; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, iscapture);
        if (name == nullptr || device.name != name) continue;
        SDL_AudioSpec spec{};
        if (SDL_GetAudioDeviceSpec(i, iscapture, &spec) != 0) return std::unexpected(backend_error(SDL_GetError()));
        if (spec.channels == 0) return std::unexpected(std::string(STREAM_CONFIG_NOT_SUPPORTED));
        return static_cast<std::size_t>(spec.channels);
    }
    return std::unexpected(std::string(DEVICE_NOT_AVAILABLE));
}

}  // namespace hushwave::audio
