#pragma once
// The audio library behind devices and streams: SDL 2's audio subsystem (PulseAudio or PipeWire on
// Linux, WASAPI on Windows). Everything here runs on the GUI thread.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "audio/devices.h"

namespace hushwave::audio {

// Starts SDL's audio subsystem on first use and keeps it for the rest of the process.
// Returns SDL's text when no audio backend can be opened.
std::expected<void, std::string> init_audio_backend();

// Channel count of the device's own configuration, or one of the descriptions of audio/errors.h:
// the device is of the other direction, gone, or its configuration cannot be read.
std::expected<std::size_t, std::string> device_channels(const AudioDevice& device, bool capture);

}  // namespace hushwave::audio
