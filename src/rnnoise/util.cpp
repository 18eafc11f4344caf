#include "rnnoise/util.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace hushwave::rnnoise {
namespace {

std::array<float, TANH_TABLE_LEN> build_tanh_table() {
    std::array<float, TANH_TABLE_LEN> table{};
    for (std::size_t i = 0; i < TANH_TABLE_LEN; ++i) {
        // Round in decimal, then take the float nearest that decimal, as a literal table would.
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", std::tanh(0.04 * static_cast<double>(i)));
        table[i] = std::strtof(text, nullptr);
    }
    // Entries that differ from plain rounding in the engine's reference table.
    table[70] = 0.992631f;
    table[170] = 0.999997f;
    for (std::size_t i = 190; i < TANH_TABLE_LEN; ++i) table[i] = 1.0f;
    return table;
}

// Built during static initialisation, so the per-sample lookups need no first-use guard.
const std::array<float, TANH_TABLE_LEN> TANH_TABLE = build_tanh_table();

}  // namespace

const std::array<float, TANH_TABLE_LEN>& tanh_table() { return TANH_TABLE; }

float tansig_approx(float x) {
    if (!(x < 8.0f)) return 1.0f;  // also NaN
    if (x <= -8.0f) return -1.0f;
    const float a = std::fabs(x);
    const int i = static_cast<int>(std::floor(25.0f * a + 0.5f));
    const float d = a + static_cast<float>(i) * -0.04f;
    const float y = TANH_TABLE[static_cast<std::size_t>(i)];
    const float result = y + d * (1.0f - y * y) * (1.0f - y * d);
    return x < 0.0f ? -result : result;
}

float sigmoid_approx(float x) {
    const float u = 0.5f * x;
    if (u >= 8.0f) return 1.0f;
    if (u <= -8.0f) return 0.0f;
    return 0.5f + 0.5f * tansig_approx(u);
}

}  // namespace hushwave::rnnoise
