#pragma once
#include <string>
#include <string_view>

namespace hushwave::audio {

// The user-visible descriptions of audio failures; the pipeline puts them after its step prefix
// ("build input: ", ...) and the panel shows the result after "Couldn't start: ".
inline constexpr std::string_view DEVICE_NOT_AVAILABLE =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view STREAM_CONFIG_NOT_SUPPORTED =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view INVALID_ARGUMENT =
    "The requested device does not support this capability (invalid argument)";
inline constexpr std::string_view STREAM_TYPE_NOT_SUPPORTED = "The requested stream type is not supported by the device.";
inline constexpr std::string_view STREAM_DEVICE_NOT_AVAILABLE = "the device associated with the stream is no longer available";

// "A backend-specific error has occurred: {}" with the audio system's own text.
std::string backend_error(std::string_view description);

// Maps the text of a failed stream open from the audio library onto the descriptions above;
// anything unrecognised becomes a backend_error carrying the library's text.
std::string describe_open_error(std::string_view library_text);

}  // namespace hushwave::audio
