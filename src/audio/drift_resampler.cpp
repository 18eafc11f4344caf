#include "audio/drift_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "audio/ring.h"

namespace hushwave::audio {

namespace {

constexpr float DRIFT_GAIN = -0.00001f;  // rate change per sample of backlog error
constexpr float MIN_RATE = 0.97f;
constexpr float MAX_RATE = 1.03f;

// Float to int64 as a saturating conversion: out-of-range values clamp, NaN gives 0.
std::int64_t saturating_i64(float x) {
    if (std::isnan(x)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr float limit = 9223372036854775808.0f;
    if (x >= limit) return std::numeric_limits<std::int64_t>::max();
    if (x < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

}  // namespace

float drift_step(std::size_t queued) {
    const std::int64_t error = static_cast<std::int64_t>(queued) - static_cast<std::int64_t>(TARGET_BACKLOG);
    const float d = std::clamp(1.0f + static_cast<float>(error) * DRIFT_GAIN, MIN_RATE, MAX_RATE);
    return 1.0f / d;
}

float DriftControl::step(float backlog) {
    average_ = started_ ? average_ + (backlog - average_) * (1.0f / BACKLOG_SMOOTHING_FRAMES) : backlog;
    started_ = true;

    const float error = average_ - static_cast<float>(TARGET_BACKLOG);
    if (std::fabs(error) > DRIFT_DEAD_BAND + DRIFT_LEARN_LIMIT) recovering_ = true;
    if (recovering_ && std::fabs(error) < DRIFT_SETTLED_ERROR) recovering_ = false;
    float fed = 0.0f;
    if (recovering_) {
        fed = error;
    } else {
        fed = error > DRIFT_DEAD_BAND ? error - DRIFT_DEAD_BAND : error < -DRIFT_DEAD_BAND ? error + DRIFT_DEAD_BAND : 0.0f;
        // No forgetting: within the band the learnt rate is what keeps the backlog there. A rate
        // learnt from a disturbance carries the backlog to the band's other edge, where it is
        // unlearnt again.
        if (fed != 0.0f) {
            constexpr float limit = 3000.0f;  // where drift_step's clamp saturates
            learnt_ = std::clamp(learnt_ + fed * (1.0f / DRIFT_LEARN_FRAMES), -limit, limit);
        }
    }
    correction_ = fed + learnt_;
    const auto rounded = static_cast<std::int64_t>(std::lround(correction_));
    if (rounded == 0) return 1.0f;
    const auto queued = static_cast<std::int64_t>(TARGET_BACKLOG) + rounded;
    return drift_step(static_cast<std::size_t>(std::max<std::int64_t>(queued, 0)));
}

std::span<const float> DriftResampler::process(std::span<const float, FRAME_SIZE> y) {
    constexpr std::int64_t last = static_cast<std::int64_t>(FRAME_SIZE) - 1;
    output_len_ = 0;
    // At step 1.0 from a fractional position (a correction just ended) every sample would be
    // interpolated: a fixed fractional delay, a low-pass. Glide to the nearest whole position
    // over this frame instead (a rate change below 0.11 %), and from then on copy.
    float step = step_;
    if (step_ == 1.0f) {
        const float nearest = std::round(position_);
        if (position_ != nearest) step = 1.0f + (nearest - position_) / static_cast<float>(FRAME_SIZE);
    }
    for (;;) {
        const float f = std::floor(position_);
        const std::int64_t k = saturating_i64(f);
        if (k >= last) break;  // the next sample y[k + 1] lies beyond this frame
        require(k >= -1, "DriftResampler: read position before the previous frame's last sample");
        const float a = k < 0 ? previous_ : y[static_cast<std::size_t>(k)];
        const float b = y[static_cast<std::size_t>(k + 1)];
        require(output_len_ < OUTPUT_CAPACITY, "DriftResampler: output exceeds its capacity");
        output_[output_len_++] = a + (b - a) * (position_ - f);
        position_ += step;
    }
    position_ -= static_cast<float>(FRAME_SIZE);
    if (step_ == 1.0f) {
        // What rounding left of the glide, a hundredth of a sample at most.
        const float nearest = std::round(position_);
        if (std::fabs(position_ - nearest) < 0.01f) position_ = nearest;
    }
    previous_ = y[FRAME_SIZE - 1];
    return {output_.data(), output_len_};
}

}  // namespace hushwave::audio
