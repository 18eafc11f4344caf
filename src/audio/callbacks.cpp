#include "audio/callbacks.h"

#include <algorithm>
#include <cmath>

#include "engine/frame.h"
#include "engine/sample_guard.h"

namespace hushwave::audio {

CaptureCallback::CaptureCallback(RingProducer ring, std::shared_ptr<SharedControls> controls, std::size_t channels,
                                 std::size_t expected_frames)
    : ring_(std::move(ring)), controls_(std::move(controls)), channels_(channels) {
    require(channels_ >= 1, "capture callback: channel count must be at least 1");
    scratch_.reserve(expected_frames);
}

void CaptureCallback::operator()(std::span<const float> interleaved) {
    const std::size_t c = channels_;
    const std::size_t frames = interleaved.size() / c;
    scratch_.resize(frames);  // keeps its capacity; grows only for a larger buffer than any before
    if (frames == 0) return;
    const float divisor = static_cast<float>(c);
    float sum_sq = 0.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        float s = 0.0f;
        for (std::size_t j = 0; j < c; ++j) s += interleaved[i * c + j];
        // The one door through which device samples enter: what comes out of it is finite and
        // bounded, so neither the meter, the engine nor the output ever sees a NaN.
        s = clean_sample(s / divisor);
        scratch_[i] = s;
        sum_sq += s * s;
    }
    controls_->input_level.store(std::sqrt(sum_sq / static_cast<float>(frames)), std::memory_order_relaxed);
    ring_.push(scratch_);
}

PlaybackCallback::PlaybackCallback(RingConsumer ring, std::size_t channels, std::size_t expected_frames)
    : ring_(std::move(ring)), channels_(channels) {
    require(channels_ >= 1, "playback callback: channel count must be at least 1");
    scratch_.resize(expected_frames, 0.0f);
}

void PlaybackCallback::operator()(std::span<float> interleaved) {
    const std::size_t c = channels_;
    const std::size_t frames = interleaved.size() / c;
    if (scratch_.size() < frames) scratch_.resize(frames, 0.0f);
    const std::span<float> mono(scratch_.data(), frames);
    const std::size_t queued = ring_.queued();
    stats_.queued.store(queued, std::memory_order_relaxed);
    if (queued > BACKLOG_CEILING)
        stats_.dropped_samples.fetch_add(ring_.discard(queued - TARGET_BACKLOG), std::memory_order_relaxed);
    const std::size_t popped = ring_.pop(mono);
    stats_.buffers.fetch_add(1, std::memory_order_relaxed);
    stats_.frames.fetch_add(frames, std::memory_order_relaxed);
    if (popped < frames) stats_.silence_samples.fetch_add(frames - popped, std::memory_order_relaxed);
    std::fill(mono.begin() + static_cast<std::ptrdiff_t>(popped), mono.end(), 0.0f);  // underrun: silence
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t j = 0; j < c; ++j) interleaved[i * c + j] = mono[i];
}

}  // namespace hushwave::audio
