#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace hushwave::audio {

// Microseconds of the steady clock, the time base of every StreamClock.
inline std::uint64_t steady_now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Where one stream stood at its latest buffer: the samples it has moved through its ring so far
// and the time its callback ran. Both are kept modulo 2^32 (a day of samples, an hour of
// microseconds: only differences are read) and packed into one atomic, so that a reader always
// gets a pair from one buffer. Written by one stream's callback, read by the denoise worker;
// wait-free on both sides.
class StreamClock {
public:
    struct Reading {
        std::uint32_t samples;  // moved so far, modulo 2^32
        std::uint32_t time_us;  // when, modulo 2^32
    };

    // The callback's thread, after each buffer.
    void publish(std::uint64_t samples, std::uint64_t time_us) {
        packed_.store((samples << 32) | (time_us & 0xffffffffu), std::memory_order_release);
        published_.store(true, std::memory_order_release);
    }
    // Any thread: the latest pair, or nothing before the first buffer.
    std::optional<Reading> read() const {
        if (!published_.load(std::memory_order_acquire)) return std::nullopt;
        const std::uint64_t p = packed_.load(std::memory_order_acquire);
        return Reading{static_cast<std::uint32_t>(p >> 32), static_cast<std::uint32_t>(p)};
    }

private:
    std::atomic<std::uint64_t> packed_{0};
    std::atomic<bool> published_{false};
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

// The two streams' clocks, shared by the pipeline's callbacks and its worker.
struct StreamClocks {
    StreamClock capture;   // samples pushed into the capture ring
    StreamClock playback;  // samples taken out of the playback ring (played or dropped)
};

}  // namespace hushwave::audio
