#pragma once
// A small blocking client of the sound server's native protocol (libpulse), which both PulseAudio
// and PipeWire's pulse server speak: server name, devices, modules. One thread only.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hushwave::cable {

// A sink or source as the server lists it.
struct PulseDevice {
    std::string name;
    std::string description;
    std::uint32_t index = 0;
    std::optional<std::uint32_t> owner_module;  // the module that created it, if any
    std::optional<std::string> mark;            // the value of MARK_PROPERTY, if set
};

class PulseClient {
public:
    // Connects to the server the environment names (PULSE_SERVER or the user's default);
    // never starts a server. Errors in libpulse's own words.
    static std::expected<std::unique_ptr<PulseClient>, std::string> connect(const std::string& client_name);
    ~PulseClient();
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    std::expected<std::string, std::string> server_name();
    std::expected<std::vector<PulseDevice>, std::string> sinks();
    std::expected<std::vector<PulseDevice>, std::string> sources();
    // Loads a module; returns its index.
    std::expected<std::uint32_t, std::string> load_module(const std::string& name, const std::string& argument);
    std::expected<void, std::string> unload_module(std::uint32_t index);

    struct State;

private:
    explicit PulseClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace hushwave::cable
