#include "audio/errors.h"

namespace hushwave::audio {

std::string backend_error(std::string_view description) {
    std::string text = "A backend-specific error has occurred: ";
    text += description;
    return text;
}

std::string describe_open_error(std::string_view library_text) {
    // Fixed texts SDL 2 (and its PulseAudio backend) set when they refuse to open a device.
    struct Mapping {
        std::string_view contains;
        std::string_view description;
    };
    static constexpr Mapping mappings[] = {
        {"No such device", DEVICE_NOT_AVAILABLE},
        {"sink/source missing", DEVICE_NOT_AVAILABLE},  // PulseAudio: gone between listing and opening
        {"Unsupported number of audio channels", STREAM_CONFIG_NOT_SUPPORTED},
        {"Unsupported audio format", STREAM_CONFIG_NOT_SUPPORTED},
        {"is invalid", INVALID_ARGUMENT},  // SDL_InvalidParamError: "Parameter '...' is invalid"
    };
    for (const Mapping& m : mappings)
        if (library_text.find(m.contains) != std::string_view::npos) return std::string(m.description);
    return backend_error(library_text);
}

}  // namespace hushwave::audio
