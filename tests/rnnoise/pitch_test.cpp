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


// The correction of period multiples gives a candidate near the previous period a bonus: the whole
// previous pitch gain within one half-rate lag, half of it two lags away when 5k² < t0 (k the
// divisor). Each history here is a pulse train of period `spacing` whose every m-th pulse is strong
// (the others ratio/16 as loud), so the strongest lag is a multiple and the bonus decides between
// it and the spacing. The expected periods are the reference model's (train/rnnoise/engine_ref.py);
// each case flips when one of the bonus's terms changes.
TEST(Pitch, ThePreviousPeriodDecidesBetweenAPeriodAndItsMultiple) {
    struct Case {
        int spacing, m, ratio16;
        unsigned last_period;
        float last_gain;
        int expected;
        const char* what;
    };
    const Case cases[] = {
        {60, 2, 4, 56, 0.5f, 120, "k = 2, two lags from the previous period: half the bonus is too little"},
        {66, 3, 5, 62, 0.5f, 66, "k = 3, two lags away: half the previous gain tips it"},
        {60, 7, 3, 56, 0.8f, 420, "k = 7, two lags away but t0 = 210 < 5k²: no bonus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<float, HISTORY_LEN> h{};
        int count = 0;
        for (std::size_t start = 0; start < HISTORY_LEN; start += static_cast<std::size_t>(c.spacing), ++count) {
            const int a = count % c.m == 0 ? 8000 : 8000 * c.ratio16 / 16;
            const int pulse[4] = {a, -(a / 2), a / 4, -(a / 8)};
            for (std::size_t k = 0; k < 4 && start + k < HISTORY_LEN; ++k) h[start + k] = static_cast<float>(pulse[k]);
        }
        PitchAnalysis pa;
        pa.last_period = c.last_period;
        pa.last_gain = c.last_gain;
        EXPECT_EQ(estimate_period(pa, h), c.expected);
    }
}

}  // namespace hushwave::rnnoise
