/*
 * Stands in for native streams where there are none: the availability query is constantly false,
 * and both open functions fail at once with the same text.
 */
#include "audio/native_stream.h"

namespace hushwave::audio {

// Windows plays through the audio library's WASAPI backend alone.
bool native_streams_available() { return false; }

// No argument is read or kept, so the callback need not outlive this call.
std::expected<std::unique_ptr<DeviceStream>, std::string> open_native_capture(const AudioDevice&, std::size_t,
                                                                              StreamBuffering, CaptureCallback&) {
    return std::unexpected(std::string("no native streams on this system"));
}

std::expected<std::unique_ptr<DeviceStream>, std::string> open_native_playback(const AudioDevice&, std::size_t,
                                                                               StreamBuffering, PlaybackCallback&) {
    return std::unexpected(std::string("no native streams on this system"));
}

}  // namespace hushwave::audio
