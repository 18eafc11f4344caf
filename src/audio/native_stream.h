#pragma once
// Streams on the sound server's own protocol, beside the audio library: on Linux, where SDL
// plays through PulseAudio (or PipeWire's pulse server), a stream made directly with libpulse
// asks for exactly the buffer sizes it needs and hands the server's requests straight to the
// callback, without SDL's extra buffer of one callback's length in between. One interface; the
// system-specific part lives in native_stream_linux.cpp or native_stream_win32.cpp, chosen by
// CMake. GUI thread.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "audio/callbacks.h"
#include "audio/device_stream.h"
#include "audio/devices.h"

namespace hushwave::audio {

// True when streams can be opened here: the audio library's backend runs and talks to a server of
// this protocol. Where false (Windows, or SDL on another driver) the pipeline opens SDL streams.
bool native_streams_available();

// Opens a stream on `device` (found by the name the audio library lists), paused, at 48 kHz,
// 32-bit float, `channels`. Errors are the descriptions of audio/errors.h. The callback must
// outlive the stream.
std::expected<std::unique_ptr<DeviceStream>, std::string> open_native_capture(const AudioDevice& device,
                                                                              std::size_t channels,
                                                                              StreamBuffering buffering,
                                                                              CaptureCallback& callback);
std::expected<std::unique_ptr<DeviceStream>, std::string> open_native_playback(const AudioDevice& device,
                                                                               std::size_t channels,
                                                                               StreamBuffering buffering,
                                                                               PlaybackCallback& callback);

}  // namespace hushwave::audio
