#pragma once
// A small blocking client of the sound server's native protocol (libpulse), which both PulseAudio
// and PipeWire's pulse server speak: the server, its devices and modules. One thread only; each
// call waits for the server's answer (a round trip of a few milliseconds).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hushwave::pulse {

struct ServerInfo {
    std::string name;         // e.g. "pulseaudio", or "PulseAudio (on PipeWire 0.3.65)"
    std::uint32_t cookie = 0;  // drawn anew at every start of the server
};

// A sink or source as the server lists it.
struct PulseDevice {
    std::string name;
    std::string description;
    std::uint32_t index = 0;
    std::optional<std::uint32_t> owner_module;     // the module that created it, if any
    std::optional<std::uint32_t> monitor_of_sink;  // sources only: the sink this source monitors
    std::optional<std::string> property;           // the value of the property the listing asked for
};

class PulseClient {
public:
    // Connects to the server the environment names (PULSE_SERVER, client.conf or the session's
    // socket, as every client finds it); never starts a server. Errors in libpulse's own words.
    static std::expected<std::unique_ptr<PulseClient>, std::string> connect(const std::string& client_name);
    ~PulseClient();
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    std::expected<ServerInfo, std::string> server_info();
    // The devices; `property` names a device property to read into PulseDevice::property.
    std::expected<std::vector<PulseDevice>, std::string> sinks(const std::string& property = {});
    std::expected<std::vector<PulseDevice>, std::string> sources(const std::string& property = {});
    // Loads a module; returns its index.
    std::expected<std::uint32_t, std::string> load_module(const std::string& name, const std::string& argument);
    std::expected<void, std::string> unload_module(std::uint32_t index);

    struct State;

private:
    explicit PulseClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace hushwave::pulse
