/*
 * Pins the table-based tanh and sigmoid approximations at their limits, at chosen table entries,
 * and against the exact functions over a sweep.
 */
#include "rnnoise/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hushwave::rnnoise {

TEST(Activations, EdgeValues) {
    struct Case { const char* name; float (*fn)(float); float x; float expected; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN must come out of tansig as 1, so the result stays finite. Sigmoid saturates at ±16 where
    // tansig does at ±8, as sigmoid(x) = (1 + tanh(x / 2)) / 2.
    for (const Case& c : {Case{"tansig(0)", tansig_approx, 0.0f, 0.0f}, Case{"tansig(8)", tansig_approx, 8.0f, 1.0f},
                          Case{"tansig(-8)", tansig_approx, -8.0f, -1.0f}, Case{"tansig(7.99)", tansig_approx, 7.99f, 1.0f},
                          Case{"tansig(NaN)", tansig_approx, nan, 1.0f}, Case{"sigmoid(0)", sigmoid_approx, 0.0f, 0.5f},
                          Case{"sigmoid(16)", sigmoid_approx, 16.0f, 1.0f}, Case{"sigmoid(-16)", sigmoid_approx, -16.0f, 0.0f}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fn(c.x), c.expected);
    }
}

// Entry i is tanh(i / 25) to about six decimals. Recomputing it with std::tanh breaks the
// equality: tanh(0.04) is 0.0399787, not 0.039979.
TEST(Activations, TableHoldsTheEnginesValues) {
    const auto& t = tanh_table();
    EXPECT_EQ(t[0], 0.0f);
    EXPECT_EQ(t[1], 0.039979f);
    EXPECT_EQ(t[2], 0.07983f);
    EXPECT_EQ(t[3], 0.119427f);
    EXPECT_EQ(t[4], 0.158649f);
    EXPECT_EQ(t[70], 0.992631f);
    EXPECT_EQ(t[170], 0.999997f);
    EXPECT_EQ(t[190], 1.0f);
    EXPECT_EQ(t[200], 1.0f);
}

TEST(Activations, OddAndCloseToTanh) {
    float worst = 0.0f;
    // The step is no multiple of the table's 0.04 spacing, so samples also land between entries,
    // and ±9 runs past saturation at ±8.
    for (float x = -9.0f; x <= 9.0f; x += 0.0137f) {
        ASSERT_EQ(tansig_approx(-x), -tansig_approx(x)) << x;
        worst = std::max(worst, std::fabs(tansig_approx(x) - std::tanh(x)));
        ASSERT_NEAR(sigmoid_approx(x), 1.0f / (1.0f + std::exp(-x)), 1e-3f) << x;
    }
    EXPECT_LT(worst, 1e-4f);
}

}  // namespace hushwave::rnnoise
