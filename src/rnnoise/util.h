#pragma once
// Table-based activation approximations of the RNNoise network.
#include <array>
#include <cstddef>

namespace hushwave::rnnoise {

inline constexpr std::size_t TANH_TABLE_LEN = 201;

// tanh(0.04·i) to six decimals for i = 0 .. 200, with the engine's fixed exceptions.
const std::array<float, TANH_TABLE_LEN>& tanh_table();

// tanh approximation: exact at the table points, ±1 beyond ±8, 1 for NaN. Odd.
float tansig_approx(float x);

// Logistic approximation: 0.5 + 0.5·tansig_approx(x/2), 0 or 1 beyond ±16.
float sigmoid_approx(float x);

}  // namespace hushwave::rnnoise
