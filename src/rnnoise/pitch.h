#pragma once
// Pitch period estimation on the engine's input history: a two-stage correlation search on a
// decimated, LPC-whitened copy, then removal of period multiples with hysteresis.
#include <array>
#include <cstddef>
#include <span>

#include "rnnoise/lib.h"

namespace hushwave::rnnoise {

inline constexpr int MIN_PERIOD = 60;  // full-rate samples

// Per-stream pitch state: scratch buffers reused every frame, plus the previous frame's result.
struct PitchAnalysis {
    std::array<float, HISTORY_LEN / 2> lowpass{};  // half-rate, whitened history
    std::array<float, 240> quarter_target{};       // quarter-rate newest window
    std::array<float, 769> quarter_history{};      // quarter-rate history, later the lag-energy table
    std::array<float, 294> correlation{};
    unsigned last_period = 0;  // full-rate samples
    float last_gain = 0.0f;
};

// The two lags i < n with the largest c[i]² / (1 + energy of y[i .. i + len)), best first; only
// positive c[i] count (none: lags 0 and 1). y holds n + len values. Comparisons are strict, so of
// two equal scores the lower index (the longer delay) wins.
std::array<int, 2> pick_best_two(const float* c, int n, const float* y, int len);

// Estimates the pitch period (full-rate samples, 60 ..= 767) of the newest 960 samples of the
// 1728-sample history and updates last_period and last_gain. Allocates nothing.
int estimate_period(PitchAnalysis& analysis, std::span<const float, HISTORY_LEN> history);

}  // namespace hushwave::rnnoise
