#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/ring.h"
#include "audio/shared_controls.h"
#include "audio/stream_clock.h"

namespace hushwave::audio {

// What the capture stream does with each buffer: down-mix to mono, clean each sample (a non-finite
// one becomes 0, levels are clamped to ±MAX_SAMPLE), publish the buffer's RMS as
// `input_level`, queue the mono samples in the capture ring (the newest are dropped when full),
// and note in `clocks->capture` how many it has queued so far and when.
// Runs on the audio library's capture thread; never waits, allocates only when a buffer larger
// than any before arrives.
class CaptureCallback {
public:
    // `channels` >= 1; `expected_frames` sizes the scratch buffer in advance (it still grows if
    // needed); `clocks` may be empty.
    CaptureCallback(RingProducer ring, std::shared_ptr<SharedControls> controls, std::size_t channels,
                    std::size_t expected_frames = 0, std::shared_ptr<StreamClocks> clocks = nullptr);

    // One buffer of interleaved samples, any length, delivered at `now_us` (steady clock); a
    // trailing partial frame is ignored.
    void operator()(std::span<const float> interleaved, std::uint64_t now_us = steady_now_us());

private:
    RingProducer ring_;
    std::shared_ptr<SharedControls> controls_;
    std::size_t channels_;
    std::vector<float> scratch_;
    std::shared_ptr<StreamClocks> clocks_;
    std::uint64_t queued_total_ = 0;
};

// Length of the fades that keep the output from starting or ending mid-waveform (5 ms).
inline constexpr std::size_t FADE_SAMPLES = 240;
// Gain at sample `i` of a rising fade of `length` samples: a raised cosine from just above 0 to
// just below 1 (the next sample is at full gain).
float fade_gain(std::size_t i, std::size_t length);

// What the playback callback counts, for measurement; relaxed atomics, any thread may read them.
struct PlaybackStats {
    std::atomic<std::uint64_t> buffers{0};          // buffers filled so far
    std::atomic<std::uint64_t> frames{0};           // frames (samples per channel) filled so far
    std::atomic<std::size_t> queued{0};             // samples in the playback ring at the latest buffer, before popping
    std::atomic<std::uint64_t> silence_samples{0};  // samples played as silence because the ring ran dry
    std::atomic<std::uint64_t> dropped_samples{0};  // samples dropped because the backlog passed BACKLOG_CEILING
};

// What the playback stream does with each buffer: pop queued mono samples, play silence for what
// is missing, write each sample to every channel, and note in `clocks->playback` how many it has
// taken from the ring so far and when. A backlog above BACKLOG_CEILING is first cut back to
// TARGET_BACKLOG by dropping the oldest samples. The sound never breaks off or sets in
// mid-waveform: where the ring runs dry it fades out over FADE_SAMPLES, and what comes after
// silence fades in. The fade-out lies on the last samples the ring gave where this buffer holds
// enough of them; where it holds fewer (the ring ran dry near the buffer's start, or just as the
// buffer before ended, whose samples are already played), the rest of the fade goes on into the
// silence after, over the waveform mirrored about its last sample, so that it neither jumps nor
// steepens. Runs on the audio library's playback thread; never waits, allocates only when a
// buffer larger than any before arrives.
class PlaybackCallback {
public:
    PlaybackCallback(RingConsumer ring, std::size_t channels, std::size_t expected_frames = 0,
                     std::shared_ptr<StreamClocks> clocks = nullptr);

    // Fills every whole frame of `interleaved`; the buffer is asked for at `now_us` (steady clock).
    void operator()(std::span<float> interleaved, std::uint64_t now_us = steady_now_us());

    // Any thread: fade out over FADE_SAMPLES from the next buffer on, then play silence only.
    void fade_out() { fade_out_requested_.store(true, std::memory_order_relaxed); }
    // Any thread: samples of silence played since that fade ended (0 until it has).
    std::uint64_t silence_since_fade_out() const { return silence_since_fade_out_.load(std::memory_order_acquire); }

    const PlaybackStats& stats() const { return stats_; }

private:
    RingConsumer ring_;
    std::size_t channels_;
    std::vector<float> scratch_;
    PlaybackStats stats_;
    std::shared_ptr<StreamClocks> clocks_;
    std::uint64_t taken_total_ = 0;
    std::size_t fade_in_at_ = FADE_SAMPLES;  // position in a fade-in after silence; FADE_SAMPLES: none
    bool sounding_ = false;                  // the last sample played came from the ring
    // The last FADE_SAMPLES + 1 samples the ring gave as played (silence where it was dry), a
    // circle whose oldest is at played_at_: what a fade past the dry point mirrors.
    std::array<float, FADE_SAMPLES + 1> played_{};
    std::size_t played_at_ = 0;
    // What is still to play of fades that went past the dry point, from release_at_ to release_end_.
    std::array<float, FADE_SAMPLES> release_{};
    std::size_t release_at_ = 0;
    std::size_t release_end_ = 0;
    bool fading_out_ = false;                // fade_out() was seen
    std::size_t fade_out_at_ = 0;            // position in that fade
    std::atomic<bool> fade_out_requested_{false};
    std::atomic<std::uint64_t> silence_since_fade_out_{0};
};

}  // namespace hushwave::audio
