#include "audio/sound_system.h"

#include <cstdio>

#include "pulse_client/pulse_client.h"

namespace hushwave::audio {

// PulseAudio's native protocol, which PipeWire's pulse server speaks too: the server the audio
// library connects to is found the same way (PULSE_SERVER, client.conf, the session's socket).
std::optional<SoundSystemView> query_sound_system() {
    auto client = pulse::PulseClient::connect("Hushwave device check");
    if (!client) return std::nullopt;
    auto server = (*client)->server_info();
    auto sinks = (*client)->sinks();
    auto sources = (*client)->sources();
    if (!server || !sinks || !sources) return std::nullopt;
    SoundSystemView view;
    // The cookie is drawn anew at every server start; the name tells PulseAudio from PipeWire.
    char cookie[16];
    std::snprintf(cookie, sizeof cookie, "%08x", server->cookie);
    view.instance = server->name + " " + cookie;
    for (const auto& sink : *sinks) view.outputs.push_back(sink.description);
    for (const auto& source : *sources)
        if (!source.monitor_of_sink) view.inputs.push_back(source.description);
    return view;
}

}  // namespace hushwave::audio
