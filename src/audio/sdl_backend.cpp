#include "audio/sdl_backend.h"

#include <SDL.h>

#include "audio/errors.h"

namespace hushwave::audio {

std::expected<void, std::string> init_audio_backend() {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) {
        // Initialising audio also starts SDL's event queue, which carries device-removal events.
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::unexpected(std::string(SDL_GetError()));
        return {};
    }
    // The subsystem counts as initialised, but a reset may have left it without a driver (the
    // sound server was down): try again. SDL_AudioInit keeps the subsystem's reference count.
    if (SDL_GetCurrentAudioDriver() == nullptr && SDL_AudioInit(nullptr) != 0)
        return std::unexpected(std::string(SDL_GetError()));
    return {};
}

std::expected<void, std::string> reset_audio_backend() {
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
