#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushwave::audio {

// A device handle as the audio library knows it: SDL opens a device by its name within a
// direction. Cheap to copy; holds nothing open.
struct AudioDevice {
    std::string name;
    bool capture = false;
};

// One entry of a device picker: the device's friendly name (UTF-8) and its handle.
struct DeviceEntry {
    std::string name;
    AudioDevice device;
};

// Capture and playback devices of the default audio host, each in the system's order.
struct DeviceList {
    std::vector<DeviceEntry> inputs;
    std::vector<DeviceEntry> outputs;
};

// Starting indices into a DeviceList (0 for an empty list).
struct DeviceSelection {
    std::size_t input = 0;
    std::size_t output = 0;
};

// Enumerates devices with a readable name and a usable configuration. Never fails: enumeration
// problems give shorter or empty lists. GUI thread.
DeviceList list_devices();

// Name of the system's default capture / playback device, if there is one. GUI thread.
std::optional<std::string> default_input_name();
std::optional<std::string> default_output_name();

// The input that is the system default (else 0); the first output whose lower-cased name contains
// "cable", else the system's default output, else 0. GUI thread.
DeviceSelection initial_selection(const DeviceList& devices);

// The same rule with the defaults supplied by the caller; `default_output` is asked only when no
// output name contains "cable".
DeviceSelection initial_selection(const DeviceList& devices, const std::optional<std::string>& default_input,
                                  const std::function<std::optional<std::string>()>& default_output);

// True when the name, lower-cased, contains "cable" (UTF-8 in).
bool name_mentions_cable(std::string_view name);

}  // namespace hushwave::audio
