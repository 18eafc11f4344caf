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

std::span<const float> DriftResampler::process(std::span<const float, FRAME_SIZE> y) {
    constexpr std::int64_t last = static_cast<std::int64_t>(FRAME_SIZE) - 1;
    output_len_ = 0;
    for (;;) {
        const float f = std::floor(position_);
        const std::int64_t k = saturating_i64(f);
        if (k >= last) break;  // the next sample y[k + 1] lies beyond this frame
        require(k >= -1, "DriftResampler: read position before the previous frame's last sample");
        const float a = k < 0 ? previous_ : y[static_cast<std::size_t>(k)];
        const float b = y[static_cast<std::size_t>(k + 1)];
        require(output_len_ < OUTPUT_CAPACITY, "DriftResampler: output exceeds its capacity");
        output_[output_len_++] = a + (b - a) * (position_ - f);
        position_ += step_;
    }
    position_ -= static_cast<float>(FRAME_SIZE);
    previous_ = y[FRAME_SIZE - 1];
    return {output_.data(), output_len_};
}

}  // namespace hushwave::audio
