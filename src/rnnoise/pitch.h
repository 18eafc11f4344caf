#pragma once
// Pitch period estimation on the engine's input history: a two-stage correlation search on a
// decimated, LPC-whitened copy, then removal of period multiples with hysteresis.
#include <array>
#include <cstddef>
#include <span>

#include "rnnoise/lib.h"

namespace hushwave::rnnoise {

inline constexpr int MIN_PERIOD = 60;  // full-rate samples
// Lags the correlation search covers, full rate: up to MAX_LAG less three shortest periods (the
// multiple correction below reaches the short periods from their multiples).
inline constexpr std::size_t SEARCH_LAGS = MAX_LAG - 3 * MIN_PERIOD;        // 588
inline constexpr std::size_t QUARTER_WINDOW = WINDOW_LEN / 4;                // 240
inline constexpr std::size_t QUARTER_LAGS = SEARCH_LAGS / 4;                 // 147, coarse search
inline constexpr std::size_t QUARTER_HISTORY = (WINDOW_LEN + SEARCH_LAGS) / 4;  // 387
inline constexpr std::size_t HALF_LAGS = SEARCH_LAGS / 2;                    // 294, fine search

// Per-stream pitch state: scratch buffers reused every frame, plus the previous frame's result.
struct PitchAnalysis {
    std::array<float, HISTORY_LEN / 2> lowpass{};        // half-rate, whitened history
    std::array<float, QUARTER_WINDOW> quarter_target{};  // quarter-rate newest window
    // Quarter-rate history (QUARTER_HISTORY values), later the lag-energy table (MAX_LAG / 2 + 1).
    std::array<float, MAX_LAG + 1> quarter_history{};
    std::array<float, HALF_LAGS> correlation{};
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
