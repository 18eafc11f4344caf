#include "audio/sound_system.h"

#include <pulse/pulseaudio.h>

#include <cstdio>
#include <memory>

namespace hushwave::audio {

namespace {

// PulseAudio's native protocol, which PipeWire's pulse server speaks too: the server the audio
// library connects to is found the same way (PULSE_SERVER, client.conf, the session's socket).
struct Connection {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    ~Connection() {
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_mainloop_free(loop);
    }

    bool connect() {
        loop = pa_mainloop_new();
        if (!loop) return false;
        context = pa_context_new(pa_mainloop_get_api(loop), "Hushwave device check");
        if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        for (;;) {
            const pa_context_state_t s = pa_context_get_state(context);
            if (s == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(s) || pa_mainloop_iterate(loop, 1, nullptr) < 0) return false;
        }
    }

    // Runs the loop until the operation's callbacks have run.
    bool wait(pa_operation* op) {
        if (op == nullptr) return false;
        bool ok = true;
        while (ok && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            ok = pa_mainloop_iterate(loop, 1, nullptr) >= 0;
        pa_operation_unref(op);
        return ok;
    }
};

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
    if (info == nullptr) return;
    // The cookie is drawn anew at every server start; the name tells PulseAudio from PipeWire.
    char cookie[16];
    std::snprintf(cookie, sizeof cookie, "%08x", info->cookie);
    static_cast<SoundSystemView*>(userdata)->instance =
        std::string(info->server_name ? info->server_name : "") + " " + cookie;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    if (eol == 0 && info != nullptr)
        static_cast<SoundSystemView*>(userdata)->outputs.emplace_back(info->description ? info->description : "");
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    if (eol == 0 && info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX)
        static_cast<SoundSystemView*>(userdata)->inputs.emplace_back(info->description ? info->description : "");
}

}  // namespace

std::optional<SoundSystemView> query_sound_system() {
    Connection c;
    if (!c.connect()) return std::nullopt;
    SoundSystemView view;
    if (!c.wait(pa_context_get_server_info(c.context, on_server, &view)) || view.instance.empty()) return std::nullopt;
    if (!c.wait(pa_context_get_sink_info_list(c.context, on_sink, &view))) return std::nullopt;
    if (!c.wait(pa_context_get_source_info_list(c.context, on_source, &view))) return std::nullopt;
    return view;
}

}  // namespace hushwave::audio
