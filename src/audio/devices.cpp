#include "audio/devices.h"

#include <SDL.h>

#include "audio/sdl_backend.h"

namespace hushwave::audio {

namespace {

std::vector<DeviceEntry> enumerate(bool capture) {
    std::vector<DeviceEntry> entries;
    if (!init_audio_backend()) return entries;
    const int iscapture = capture ? 1 : 0;
    const int count = SDL_GetNumAudioDevices(iscapture);  // -1 when enumeration fails: empty list
    for (int i = 0; i < count; ++i) {
        SDL_AudioSpec spec{};
        if (SDL_GetAudioDeviceSpec(i, iscapture, &spec) != 0 || spec.channels == 0) continue;
        const char* name = SDL_GetAudioDeviceName(i, iscapture);
        if (name == nullptr) continue;
        entries.push_back(DeviceEntry{name, AudioDevice{name, capture}});
    }
    return entries;
}

std::optional<std::string> default_name(bool capture) {
    if (!init_audio_backend()) return std::nullopt;
    char* name = nullptr;
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&name, &spec, capture ? 1 : 0) != 0 || name == nullptr) return std::nullopt;
    std::string result(name);
    SDL_free(name);
    return result;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

DeviceList list_devices() { return DeviceList{enumerate(true), enumerate(false)}; }

std::optional<std::string> default_input_name() { return default_name(true); }

std::optional<std::string> default_output_name() { return default_name(false); }

bool name_mentions_cable(std::string_view name) {
    // Full Unicode lower-casing maps no character outside ASCII to any of the letters c, a, b,
    // l or e (the only ASCII results of non-ASCII characters are the i of U+0130 and the k of
    // U+212A), and UTF-8 never uses ASCII bytes inside a multi-byte character. So lower-casing
    // the ASCII letters alone finds exactly the names that full lower-casing would.
    constexpr std::string_view needle = "cable";
    if (name.size() < needle.size()) return false;
    for (std::size_t start = 0; start + needle.size() <= name.size(); ++start) {
        std::size_t k = 0;
        while (k < needle.size() && ascii_lower(name[start + k]) == needle[k]) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

DeviceSelection initial_selection(const DeviceList& devices, const std::optional<std::string>& default_input,
                                  const std::function<std::optional<std::string>()>& default_output) {
    auto index_of = [](const std::vector<DeviceEntry>& entries, const std::string& name) -> std::size_t {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].name == name) return i;
        return 0;
    };
    DeviceSelection selection;
    if (default_input) selection.input = index_of(devices.inputs, *default_input);
    for (std::size_t i = 0; i < devices.outputs.size(); ++i) {
        if (name_mentions_cable(devices.outputs[i].name)) {
            selection.output = i;
            return selection;
        }
    }
    if (auto name = default_output()) selection.output = index_of(devices.outputs, *name);
    return selection;
}

DeviceSelection initial_selection(const DeviceList& devices) {
    return initial_selection(devices, default_input_name(), default_output_name);
}

}  // namespace hushwave::audio
