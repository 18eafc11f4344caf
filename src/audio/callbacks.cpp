#include "audio/callbacks.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/frame.h"
#include "engine/sample_guard.h"

namespace hushwave::audio {

float fade_gain(std::size_t i, std::size_t length) {
    const double x = static_cast<double>(i + 1) / static_cast<double>(length + 1);
    return static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * x));
}

CaptureCallback::CaptureCallback(RingProducer ring, std::shared_ptr<SharedControls> controls, std::size_t channels,
                                 std::size_t expected_frames, std::shared_ptr<StreamClocks> clocks)
    : ring_(std::move(ring)), controls_(std::move(controls)), channels_(channels), clocks_(std::move(clocks)) {
    require(channels_ >= 1, "capture callback: channel count must be at least 1");
    scratch_.reserve(expected_frames);
}

void CaptureCallback::operator()(std::span<const float> interleaved, std::uint64_t now_us) {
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
    queued_total_ += ring_.push(scratch_);
    if (clocks_) clocks_->capture.publish(queued_total_, now_us);
}

PlaybackCallback::PlaybackCallback(RingConsumer ring, std::size_t channels, std::size_t expected_frames,
                                   std::shared_ptr<StreamClocks> clocks)
    : ring_(std::move(ring)), channels_(channels), clocks_(std::move(clocks)) {
    require(channels_ >= 1, "playback callback: channel count must be at least 1");
    scratch_.resize(expected_frames, 0.0f);
}

void PlaybackCallback::operator()(std::span<float> interleaved, std::uint64_t now_us) {
    const std::size_t c = channels_;
    const std::size_t frames = interleaved.size() / c;
    if (scratch_.size() < frames) scratch_.resize(frames, 0.0f);
    const std::span<float> mono(scratch_.data(), frames);
    const std::size_t queued = ring_.queued();
    stats_.queued.store(queued, std::memory_order_relaxed);
    std::size_t taken = 0;
    if (queued > BACKLOG_CEILING) {
        const std::size_t dropped = ring_.discard(queued - TARGET_BACKLOG);
        stats_.dropped_samples.fetch_add(dropped, std::memory_order_relaxed);
        taken += dropped;
    }
    const std::size_t popped = ring_.pop(mono);
    taken_total_ += taken + popped;
    if (clocks_) clocks_->playback.publish(taken_total_, now_us);
    stats_.buffers.fetch_add(1, std::memory_order_relaxed);
    stats_.frames.fetch_add(frames, std::memory_order_relaxed);
    if (popped < frames) stats_.silence_samples.fetch_add(frames - popped, std::memory_order_relaxed);
    std::fill(mono.begin() + static_cast<std::ptrdiff_t>(popped), mono.end(), 0.0f);  // underrun: silence

    // Sound that sets in after silence rises from it.
    for (std::size_t i = 0; i < popped && fade_in_at_ < FADE_SAMPLES; ++i) mono[i] *= fade_gain(fade_in_at_++, FADE_SAMPLES);
    constexpr std::size_t kept = FADE_SAMPLES + 1;
    std::array<float, FADE_SAMPLES> fresh;  // a new fade's part past the dry point
    std::size_t fresh_length = 0;
    if (popped < frames && (popped > 0 || sounding_)) {
        // Dry: the sound ends here and falls to silence rather than break off. The fade lies on
        // the last `tail` samples; what it lacks of FADE_SAMPLES follows them into the silence,
        // the samples before the last one played backwards (the buffer's, then those played
        // before it), so it meets the last sample without a step.
        const std::size_t tail = std::min(popped, FADE_SAMPLES);
        fresh_length = FADE_SAMPLES - tail;
        for (std::size_t m = 0; m < fresh_length; ++m) {
            const std::size_t back = m + 1;  // how far before the last sample
            const float s = back < popped ? mono[popped - 1 - back]
                                          : played_[(played_at_ + kept - (back - popped + 1)) % kept];
            fresh[m] = s * fade_gain(fresh_length - 1 - m, FADE_SAMPLES);
        }
        for (std::size_t j = 0; j < tail; ++j) mono[popped - tail + j] *= fade_gain(FADE_SAMPLES - 1 - j, FADE_SAMPLES);
        fade_in_at_ = 0;
    }
    if (frames > 0) sounding_ = popped == frames;
    if (popped < frames) {
        // Silence from here on; the next sound rises from it, and its fade-out is not to mirror
        // this one's.
        played_.fill(0.0f);
    } else {
        for (std::size_t i = frames > kept ? frames - kept : 0; i < frames; ++i) {
            played_[played_at_] = mono[i];
            played_at_ = (played_at_ + 1) % kept;
        }
    }
    // The fades past a dry point sound over whatever follows it.
    const std::size_t earlier = std::min(release_end_ - release_at_, frames);
    for (std::size_t i = 0; i < earlier; ++i) mono[i] += release_[release_at_ + i];
    release_at_ += earlier;
    if (fresh_length > 0) {
        const std::size_t here = std::min(fresh_length, frames - popped);
        for (std::size_t m = 0; m < here; ++m) mono[popped + m] += fresh[m];
        // What the earlier fade (only with buffers shorter than a fade) and the new one have
        // left plays from the next buffer on.
        const std::size_t rest = release_end_ - release_at_;
        std::copy(release_.begin() + static_cast<std::ptrdiff_t>(release_at_),
                  release_.begin() + static_cast<std::ptrdiff_t>(release_end_), release_.begin());
        const std::size_t end = std::max(rest, fresh_length - here);
        std::fill(release_.begin() + static_cast<std::ptrdiff_t>(rest), release_.begin() + static_cast<std::ptrdiff_t>(end), 0.0f);
        for (std::size_t k = 0; k + here < fresh_length; ++k) release_[k] += fresh[here + k];
        release_at_ = 0;
        release_end_ = end;
    }
    if (!fading_out_ && fade_out_requested_.load(std::memory_order_relaxed)) fading_out_ = true;
    if (fading_out_) {
        std::uint64_t silent = 0;
        for (float& s : mono) {
            if (fade_out_at_ < FADE_SAMPLES) {
                s *= fade_gain(FADE_SAMPLES - 1 - fade_out_at_++, FADE_SAMPLES);
            } else {
                s = 0.0f;
                ++silent;
            }
        }
        if (silent > 0) silence_since_fade_out_.fetch_add(silent, std::memory_order_release);
    }
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t j = 0; j < c; ++j) interleaved[i * c + j] = mono[i];
}

}  // namespace hushwave::audio
