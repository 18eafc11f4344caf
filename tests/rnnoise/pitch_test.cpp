#include "rnnoise/pitch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/signals.h"

namespace hushwave::rnnoise {
namespace {

std::array<float, HISTORY_LEN> history_of(const std::vector<float>& signal) {
    std::array<float, HISTORY_LEN> h{};
    std::copy_n(signal.end() - static_cast<long>(HISTORY_LEN), HISTORY_LEN, h.begin());
    return h;
}

}  // namespace

TEST(Pitch, SilenceGivesThe766Fallback) {
    PitchAnalysis pa;
    const std::array<float, HISTORY_LEN> zeros{};
    EXPECT_EQ(estimate_period(pa, zeros), 766);
    EXPECT_EQ(pa.last_period, 766u);
    EXPECT_EQ(pa.last_gain, 0.0f);
}

// Pulse trains: periods below the coarse stage's range (184) are only reachable through the
// correction of period multiples.
TEST(Pitch, PulseTrainComesOutAtItsPeriod) {
    for (std::size_t period : {80u, 100u, 150u, 200u, 256u, 300u, 410u}) {
        SCOPED_TRACE(period);
        PitchAnalysis pa;
        const auto signal = test::pulse_train(4 * HISTORY_LEN, period, 10000.0f, 17);
        int estimate = 0;
        // A few frames, as the engine sees them, so the continuity term has settled.
        for (std::size_t end = 2 * HISTORY_LEN; end <= 4 * HISTORY_LEN; end += FRAME_SIZE) {
            const std::vector<float> upto(signal.begin(), signal.begin() + static_cast<long>(end));
            estimate = estimate_period(pa, history_of(upto));
        }
        EXPECT_EQ(estimate, static_cast<int>(period));
        EXPECT_GT(pa.last_gain, 0.5f);
    }
}

TEST(Pitch, PeriodStaysInRangeOnNoise) {
    PitchAnalysis pa;
    for (unsigned seed = 1; seed <= 30; ++seed) {
        const int p = estimate_period(pa, history_of(test::noise(HISTORY_LEN, 1000.0, seed)));
        ASSERT_GE(p, 60);
        ASSERT_LE(p, 767);
        ASSERT_GE(pa.last_gain, 0.0f);
        ASSERT_LE(pa.last_gain, 1.0f);
    }
}

// Of two equal scores the lower index, the longer delay, wins: for first place and for second.
// The energy signal is all zero, so every lag has the same energy and the score is c².
TEST(Pitch, EqualScoresKeepTheLowerIndex) {
    struct Case {
        std::vector<float> c;
        std::array<int, 2> best;
    };
    for (const Case& k : {Case{{0, 2, 0, 2, 0, 2}, {1, 3}}, Case{{0, 1, 3, 0, -3, 3}, {2, 5}},
                          Case{{0, 4, 0, 0, 4, 4}, {1, 4}}, Case{{0, -2, 0, -2}, {0, 1}}}) {
        SCOPED_TRACE(::testing::PrintToString(k.c));
        const std::vector<float> y(k.c.size() + 8, 0.0f);
        EXPECT_EQ(pick_best_two(k.c.data(), static_cast<int>(k.c.size()), y.data(), 8), k.best);
    }
}

}  // namespace hushwave::rnnoise
