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

}  // namespace

// Built during static initialisation, so the per-sample lookups need no first-use guard.
const std::array<float, TANH_TABLE_LEN> TANH_TABLE = build_tanh_table();

const std::array<float, TANH_TABLE_LEN>& tanh_table() { return TANH_TABLE; }

}  // namespace hushwave::rnnoise
