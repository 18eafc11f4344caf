#pragma once
// Guards against samples no microphone or file should deliver (NaN, infinities, absurd levels),
// which would otherwise settle in an engine's recurrent state for the rest of the stream.
#include <algorithm>
#include <cmath>
#include <span>

namespace hushwave {

// Largest magnitude passed on: the pipeline's nominal full scale. RNNoise works in the 16-bit range,
// which cannot go beyond it either, and the DeepFilterNet engine treats a peak above it as clipping;
// a float device's rare overshoot is clipped here as by any 16-bit stage after it.
inline constexpr float MAX_SAMPLE = 1.0f;

// A non-finite sample becomes 0; a finite one is clamped to ±MAX_SAMPLE. Any thread.
inline float clean_sample(float x) { return std::isfinite(x) ? std::clamp(x, -MAX_SAMPLE, MAX_SAMPLE) : 0.0f; }

// True when every value is finite (no NaN, no infinity).
inline bool all_finite(std::span<const float> values) {
    bool ok = true;
    for (float v : values) ok &= std::isfinite(v);
    return ok;
}

}  // namespace hushwave
