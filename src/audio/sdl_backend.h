#pragma once
// The audio library behind devices and streams: SDL 2's audio subsystem (PulseAudio or PipeWire on
// Linux, WASAPI on Windows). Everything here runs on the GUI thread.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "audio/devices.h"

namespace hushwave::audio {

// Starts SDL's audio subsystem on first use, or again after a reset that could not reach the
// sound system. Returns SDL's text when no audio backend can be opened.
std::expected<void, std::string> init_audio_backend();

// Makes SDL's device list that of the running sound server. SDL keeps its list current through a
// watcher connected to the server; that watcher does not survive a restart of the server, and then
// the list goes stale for good (the indices behind its handles even point at other devices). When
// the watcher still serves the running server, waits (up to a second) for it to list what the
// server has; otherwise, or where the server cannot be asked (Windows), shuts the backend down and
// starts it afresh, which closes every open device: call it only while no stream is open. Returns
// SDL's text when the sound system cannot be reached.
std::expected<void, std::string> reset_audio_backend();

// Channel count of the device's own configuration, or one of the descriptions of audio/errors.h:
// the device is of the other direction, gone, or its configuration cannot be read.
std::expected<std::size_t, std::string> device_channels(const AudioDevice& device, bool capture);

}  // namespace hushwave::audio
