/*
 * Turns libpulse's callback interface into blocking calls. A request passes a callback and the
 * address of a local result, and State::wait runs the main loop until the operation ends, so the
 * callback has filled the result before the method reads it. connect() hands out a client only
 * once its context is ready. The loop turns only inside these calls, on the caller's thread, and
 * errors come back as text.
 */
#include "pulse_client/pulse_client.h"

#include <pulse/pulseaudio.h>

namespace hushwave::pulse {

struct PulseClient::State {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    // Either handle may be null when connect() gives up early. The context goes first because it
    // was built on the loop's API.
    ~State() {
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_mainloop_free(loop);
    }

    // The text describes the context's last failure, so fetch it before making another request.
    std::string last_error() const { return pa_strerror(pa_context_errno(context)); }

    // Runs the loop until the operation is done (its callbacks have run).
    std::expected<void, std::string> wait(pa_operation* op) {
        // libpulse returns no operation when it could not issue the request; the reason is in the
        // context.
        if (op == nullptr) return std::unexpected(last_error());
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (pa_mainloop_iterate(loop, 1, nullptr) < 0) {
                pa_operation_unref(op);
                return std::unexpected("connection lost");
            }
        }
        // Success means only that the operation has stopped running. A request the server refused
        // also ends here, and shows in what its callback stored.
        pa_operation_unref(op);
        return {};
    }
};

namespace {

// The user data of collect(): `property` goes in, the other two fields come out.
struct ListResult {
    std::string property;
    std::vector<PulseDevice> devices;
    bool failed = false;
};

// Copies everything out, because libpulse's info is valid only during the callback. Null strings
// become empty, and an index of PA_INVALID_INDEX leaves its field at the default.
template <typename Info>
PulseDevice device_from(const Info* info, const std::string& property) {
    PulseDevice d;
    d.name = info->name ? info->name : "";
    d.description = info->description ? info->description : "";
    d.index = info->index;
    if (info->owner_module != PA_INVALID_INDEX) d.owner_module = info->owner_module;
    // Only pa_source_info has this member; for pa_sink_info the branch is compiled out.
    if constexpr (requires { info->monitor_of_sink; })
        if (info->monitor_of_sink != PA_INVALID_INDEX) d.monitor_of_sink = info->monitor_of_sink;
    if (!property.empty())
        if (const char* value = pa_proplist_gets(info->proplist, property.c_str())) d.property = value;
    return d;
}

// Called once per device with eol 0, then a last time with eol positive at the end of the list or
// negative on an error. Two devices therefore make three calls and two entries.
template <typename Info>
void collect(pa_context*, const Info* info, int eol, void* userdata) {
    auto* result = static_cast<ListResult*>(userdata);
    if (eol < 0) result->failed = true;
    if (eol != 0 || info == nullptr) return;
    result->devices.push_back(device_from(info, result->property));
}

}  // namespace

PulseClient::PulseClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
PulseClient::~PulseClient() = default;

std::expected<std::unique_ptr<PulseClient>, std::string> PulseClient::connect(const std::string& client_name) {
    auto state = std::make_unique<State>();
    state->loop = pa_mainloop_new();
    if (!state->loop) return std::unexpected("cannot create a main loop");
    state->context = pa_context_new(pa_mainloop_get_api(state->loop), client_name.c_str());
    if (!state->context) return std::unexpected("cannot create a context");
    // The null server selects the default one; NOAUTOSPAWN makes the call fail rather than start a
    // daemon when none is running.
    if (pa_context_connect(state->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(state->last_error());
    // Connecting only begins the handshake, so run the loop until the context is ready. A failed
    // or terminated context is no longer "good" and ends the wait; on each early return ~State
    // frees the handles.
    for (;;) {
        const pa_context_state_t s = pa_context_get_state(state->context);
        if (s == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(s)) return std::unexpected(state->last_error());
        if (pa_mainloop_iterate(state->loop, 1, nullptr) < 0) return std::unexpected("connection lost");
    }
    return std::unique_ptr<PulseClient>(new PulseClient(std::move(state)));
}

std::expected<ServerInfo, std::string> PulseClient::server_info() {
    // Stays empty when the callback gets a null info, which is how a failed request is told from
    // an answer.
    std::optional<ServerInfo> server;
    auto on_info = [](pa_context*, const pa_server_info* info, void* userdata) {
        if (info == nullptr) return;
        *static_cast<std::optional<ServerInfo>*>(userdata) = ServerInfo{info->server_name ? info->server_name : "", info->cookie};
    };
    if (auto done = state_->wait(pa_context_get_server_info(state_->context, on_info, &server)); !done)
        return std::unexpected(done.error());
    if (!server) return std::unexpected(state_->last_error());
    return *server;
}

std::expected<std::vector<PulseDevice>, std::string> PulseClient::sinks(const std::string& property) {
    ListResult result;
    result.property = property;
    if (auto done = state_->wait(pa_context_get_sink_info_list(state_->context, collect<pa_sink_info>, &result)); !done)
        return std::unexpected(done.error());
    if (result.failed) return std::unexpected(state_->last_error());
    return result.devices;
}

// Works as sinks() does; the list also holds the monitors of sinks, which have monitor_of_sink
// set.
std::expected<std::vector<PulseDevice>, std::string> PulseClient::sources(const std::string& property) {
    ListResult result;
    result.property = property;
    if (auto done = state_->wait(pa_context_get_source_info_list(state_->context, collect<pa_source_info>, &result)); !done)
        return std::unexpected(done.error());
    if (result.failed) return std::unexpected(state_->last_error());
    return result.devices;
}

std::expected<std::uint32_t, std::string> PulseClient::load_module(const std::string& name, const std::string& argument) {
    // Preset to the value libpulse reports for a failed load, so one test below also covers a
    // callback that never ran.
    std::uint32_t index = PA_INVALID_INDEX;
    auto on_index = [](pa_context*, std::uint32_t idx, void* userdata) { *static_cast<std::uint32_t*>(userdata) = idx; };
    if (auto done = state_->wait(pa_context_load_module(state_->context, name.c_str(), argument.c_str(), on_index, &index));
        !done)
        return std::unexpected(done.error());
    if (index == PA_INVALID_INDEX) return std::unexpected("load " + name + ": " + state_->last_error());
    return index;
}

std::expected<void, std::string> PulseClient::unload_module(std::uint32_t index) {
    // Stays false unless the server confirms the unloading.
    bool ok = false;
    auto on_done = [](pa_context*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; };
    if (auto done = state_->wait(pa_context_unload_module(state_->context, index, on_done, &ok)); !done)
        return std::unexpected(done.error());
    if (!ok) return std::unexpected("unload module " + std::to_string(index) + ": " + state_->last_error());
    return {};
}

}  // namespace hushwave::pulse
