#pragma once
// Table-based activation approximations of the RNNoise network.
#include <array>
#include <cmath>
#include <cstddef>

namespace hushwave::rnnoise {

inline constexpr std::size_t TANH_TABLE_LEN = 201;

// tanh(0.04·i) to six decimals for i = 0 .. 200, with the engine's fixed exceptions.
const std::array<float, TANH_TABLE_LEN>& tanh_table();

// The table itself, for the inline functions below (tanh_table() returns it).
extern const std::array<float, TANH_TABLE_LEN> TANH_TABLE;

// tanh approximation: exact at the table points, ±1 beyond ±8, 1 for NaN. Odd. Inline: the
// network calls it for every neuron.
inline float tansig_approx(float x) {
    if (!(x < 8.0f)) return 1.0f;  // also NaN
    if (x <= -8.0f) return -1.0f;
    const float a = std::fabs(x);
    // ⌊25·a + 0.5⌋: the value is not negative, so truncation is the floor.
    const int i = static_cast<int>(25.0f * a + 0.5f);
    const float d = a + static_cast<float>(i) * -0.04f;
    const float y = TANH_TABLE[static_cast<std::size_t>(i)];
    const float result = y + d * (1.0f - y * y) * (1.0f - y * d);
    return x < 0.0f ? -result : result;
}

// Logistic approximation: 0.5 + 0.5·tansig_approx(x/2), 0 or 1 beyond ±16.
inline float sigmoid_approx(float x) {
    const float u = 0.5f * x;
    if (u >= 8.0f) return 1.0f;
    if (u <= -8.0f) return 0.0f;
    return 0.5f + 0.5f * tansig_approx(u);
}

}  // namespace hushwave::rnnoise
