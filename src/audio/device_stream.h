#pragma once
// One open capture or playback stream of a device, whatever carries it: SDL's audio (every system)
// or, on Linux, a stream of the sound server's own protocol (native_stream.h). The pipeline owns
// the callbacks; a stream calls its callback on a thread of its own from play() until it is
// destroyed, and the destructor returns only once the callback can no longer run.
#include <cstdint>
#include <expected>
#include <string>

#include "audio/thread_priority.h"

namespace hushwave::audio {

// Buffer sizes asked of the sound system, in frames at 48 kHz.
struct StreamBuffering {
    // Playback: the most the server holds for the stream (SDL: its buffer, of which PulseAudio
    // makes the target fill). Capture: the size of the blocks the server delivers.
    std::uint32_t buffer_frames = 480;
    // Playback on the server's own protocol: how much free room makes the server ask for more.
    std::uint32_t request_frames = 120;
};

class DeviceStream {
public:
    DeviceStream() = default;
    DeviceStream(const DeviceStream&) = delete;
    DeviceStream& operator=(const DeviceStream&) = delete;
    virtual ~DeviceStream() = default;

    // Starts the callbacks; fails when the device has gone since it was opened. GUI thread.
    virtual std::expected<void, std::string> play() = 0;
    // The stream's callback thread, once it has delivered its first buffer; else 0. Any thread.
    virtual ThreadId thread() const = 0;
    // True once the stream has lost its device (or the sound server), for good. Any thread.
    virtual bool lost() const = 0;
    // Longest time between two callbacks since the last call, in microseconds. One caller at a time.
    virtual std::uint64_t take_longest_gap_us() = 0;
    // Playback: how often the server found the stream's buffer empty and played silence of its
    // own, as it reports it; 0 where the server does not say (SDL streams). Any thread.
    virtual std::uint64_t underflows() const { return 0; }
    // SDL's id of the open device, which its removal events carry; 0 for a stream of another kind,
    // which reports its loss only through lost().
    virtual std::uint32_t sdl_device_id() const { return 0; }
};

}  // namespace hushwave::audio
