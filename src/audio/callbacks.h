#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/ring.h"
#include "audio/shared_controls.h"

namespace hushwave::audio {

// What the capture stream does with each buffer: down-mix to mono, clean each sample (a non-finite
// one becomes 0, levels are clamped to ±MAX_SAMPLE), publish the buffer's RMS as
// `input_level`, queue the mono samples in the capture ring (the newest are dropped when full).
// Runs on the audio library's capture thread; never waits, allocates only when a buffer larger
// than any before arrives.
class CaptureCallback {
public:
    // `channels` >= 1; `expected_frames` sizes the scratch buffer in advance (it still grows if needed).
    CaptureCallback(RingProducer ring, std::shared_ptr<SharedControls> controls, std::size_t channels,
                    std::size_t expected_frames = 0);

    // One buffer of interleaved samples, any length; a trailing partial frame is ignored.
    void operator()(std::span<const float> interleaved);

private:
    RingProducer ring_;
    std::shared_ptr<SharedControls> controls_;
    std::size_t channels_;
    std::vector<float> scratch_;
};

// What the playback callback counts, for measurement; relaxed atomics, any thread may read them.
struct PlaybackStats {
    std::atomic<std::uint64_t> buffers{0};          // buffers filled so far
    std::atomic<std::uint64_t> frames{0};           // frames (samples per channel) filled so far
    std::atomic<std::size_t> queued{0};             // samples in the playback ring at the latest buffer, before popping
    std::atomic<std::uint64_t> silence_samples{0};  // samples played as silence because the ring ran dry
    std::atomic<std::uint64_t> dropped_samples{0};  // samples dropped because the backlog passed BACKLOG_CEILING
};

// What the playback stream does with each buffer: pop queued mono samples, play silence for what
// is missing, write each sample to every channel. A backlog above BACKLOG_CEILING is first cut
// back to TARGET_BACKLOG by dropping the oldest samples. Runs on the audio library's playback thread;
// never waits, allocates only when a buffer larger than any before arrives.
class PlaybackCallback {
public:
    PlaybackCallback(RingConsumer ring, std::size_t channels, std::size_t expected_frames = 0);

    // Fills every whole frame of `interleaved`.
    void operator()(std::span<float> interleaved);

    const PlaybackStats& stats() const { return stats_; }

private:
    RingConsumer ring_;
    std::size_t channels_;
    std::vector<float> scratch_;
    PlaybackStats stats_;
};

}  // namespace hushwave::audio
