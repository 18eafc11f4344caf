/*
 * Runs whole hops of 480 samples through the engine and compares its output samples, returned lsnr
 * and silence counter with what the settings call for. Helper functions build an engine from one
 * shared model bundle and cut a long signal into hops; each test then feeds these in order, since
 * the engine carries history from one call to the next. Many checks compare two engines, or two
 * runs on the same input, for exact equality, so a single differing setting or a leftover state
 * shows up.
 */
#include "deepfilter/df_tract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "deepfilter/deepfilter_denoiser.h"
#include "support/signals.h"

namespace hushwave::deepfilter {
namespace {

constexpr std::size_t HOP = 480;
constexpr float INF = std::numeric_limits<float>::infinity();

const ModelBundle& bundle() {
    // Loaded on first use and kept for the whole test program, so the tests don't each unpack the
    // networks again.
    static const ModelBundle b = load_builtin_bundle();
    return b;
}

DfTract make(DfRuntimeSettings s) {
    auto t = DfTract::create(bundle(), s);
    EXPECT_TRUE(t) << t.error();
    return std::move(*t);
}

// Thresholds that put every frame above max_erb_lsnr_db: no band gains, no deep filter.
DfRuntimeSettings unprocessed() {
    auto s = program_settings();
    // The lower threshold is -INF as well: a frame below it would get all-zero gains, which still
    // count as gains.
    s.min_lsnr_db = -INF;
    s.max_erb_lsnr_db = -INF;
    s.max_df_lsnr_db = -INF;
    return s;
}

// A view into x, not a copy, so x must outlive it. Hop 2 covers samples 960 to 1439.
std::span<const float> hop(const std::vector<float>& x, std::size_t f) { return std::span(x).subspan(f * HOP, HOP); }

// Each quiet call counts once for the quiet input and once for the missing gains, so the counter
// reads 2, 4, 6 after three calls. From the fourth call on, the shortcut answers with zeros and an
// lsnr of -15. The twin stops after three calls.
TEST(DfTract, QuietInputShortcutCountsTwicePerUnprocessedCall) {
    DfTract t = make(unprocessed());
    DfTract twin = make(unprocessed());
    const std::vector<float> zeros(HOP, 0.0f);
    std::vector<float> out(HOP, 1.0f), twin_out(HOP);
    for (std::size_t call = 1; call <= 3; ++call) {
        t.process(zeros, out);
        twin.process(zeros, twin_out);
        EXPECT_EQ(t.silence_count(), 2 * call);
    }
    for (std::size_t call = 4; call <= 8; ++call) {
        // Filled with ones again before each call, so the zeros below must have been written by
        // the shortcut.
        std::fill(out.begin(), out.end(), 1.0f);
        auto lsnr = t.process(zeros, out);
        EXPECT_EQ(lsnr, -15.0f);
        for (float s : out) ASSERT_EQ(s, 0.0f);
    }
    // A loud hop resets the counter and meets the histories as they were before the shortcut.
    const auto loud = test::sine(HOP, 440.0, std::sqrt(2e-3));
    t.process(loud, out);
    twin.process(loud, twin_out);
    EXPECT_EQ(t.silence_count(), 1u);  // reset by the loud hop, then one more for its missing gains
    // Equal although t saw five more quiet hops than the twin: the shortcut must leave the
    // histories untouched.
    for (std::size_t i = 0; i < HOP; ++i) ASSERT_EQ(out[i], twin_out[i]);
}

TEST(DfTract, QuietHopsThatGetBandGainsAreNeverShortcut) {
    for (const bool zero_gains : {false, true}) {
        SCOPED_TRACE(zero_gains ? "all-zero gains below min_lsnr_db" : "network gains");
        auto s = program_settings();
        // INF puts every lsnr below the minimum, giving zero gains; -INF lets the network gains
        // through. Neither case may count as missing gains, so the counter stays at 0.
        s.min_lsnr_db = zero_gains ? INF : -INF;
        s.max_erb_lsnr_db = INF;
        DfTract t = make(s);
        const std::vector<float> zeros(HOP, 0.0f);
        std::vector<float> out(HOP);
        for (int call = 0; call < 12; ++call) {
            auto lsnr = t.process(zeros, out);
            EXPECT_NE(lsnr, -15.0f);
            EXPECT_EQ(t.silence_count(), 0u);
        }
    }
}

TEST(DfTract, ZeroDecibelLimitReturnsTheInputUnchanged) {
    auto s = program_settings();
    s.attenuation_limit_db = 0.0f;
    DfTract t = make(s);
    ASSERT_EQ(t.attenuation(), 1.0f);
    const auto input = test::noise(6 * HOP, 0.05, 4);
    std::vector<float> out(HOP);
    for (std::size_t f = 0; f < 6; ++f) {
        auto lsnr = t.process(hop(input, f), out);
        EXPECT_EQ(lsnr, 35.0f);
        // The samples come back within the same call, without the three-hop lag of processed
        // audio.
        for (std::size_t i = 0; i < HOP; ++i) ASSERT_EQ(out[i], input[f * HOP + i]);
    }
}

TEST(DfTract, PostFilterFactorMattersOnlyWhenEnabled) {
    const auto input = test::noise(8 * HOP, 0.05, 9);
    auto run = [&](bool enabled, float factor) {
        auto s = program_settings();
        // Every frame through both decoders, whatever lsnr the networks give this noise.
        s.min_lsnr_db = -INF;
        s.max_erb_lsnr_db = INF;
        s.max_df_lsnr_db = INF;
        s.post_filter_enabled = enabled;
        s.post_filter_factor = factor;
        // A new engine per run, so that the two settings are the only difference between the
        // results.
        DfTract t = make(s);
        std::vector<float> out(input.size());
        for (std::size_t f = 0; f < 8; ++f) t.process(hop(input, f), std::span(out).subspan(f * HOP, HOP));
        return out;
    };
    EXPECT_EQ(run(false, 0.02f), run(false, 3.0f));
    EXPECT_NE(run(true, 0.02f), run(true, 3.0f));
}

TEST(DfTract, AttenuationLimitMixesTheAlignedNoisySpectrumBack) {
    // 6 dB mixes 50.1 % of the unchanged spectrum of the same hop into the enhanced one.
    const auto input = test::noise(10 * HOP, 0.05, 12);
    auto run = [&](float limit_db) {
        auto s = program_settings();
        s.attenuation_limit_db = limit_db;
        DfTract t = make(s);
        std::vector<float> out(input.size());
        for (std::size_t f = 0; f < 10; ++f) t.process(hop(input, f), std::span(out).subspan(f * HOP, HOP));
        return out;
    };
    const auto free = run(100.0f), limited = run(6.0f);
    const float lambda = 0.5011872f;
    // Output lags input by three hops, so sample 1440 is the first to pair with input[0].
    // Synthesis is linear, so mixing the spectra equals mixing the samples: lambda is 10^(-6/20) =
    // 0.5011872, and the enhanced part gets the remaining 0.4988128.
    for (std::size_t i = 3 * HOP; i < input.size(); ++i)
        ASSERT_NEAR(limited[i], free[i] * (1.0f - lambda) + input[i - 3 * HOP] * lambda, 1e-5f) << i;
}

// An engine whose normalisation states a NaN has poisoned (the engine alone does not clean its
// input) reports it, and after a reset behaves exactly as a freshly built one.
TEST(DfTract, ResetGivesAFreshEngineBack) {
    const auto input = test::noise(20 * HOP, 0.1, 6);
    DfTract used = make(program_settings());
    DfTract fresh = make(program_settings());
    std::vector<float> poison(input.begin(), input.begin() + HOP), out(HOP), fresh_out(HOP);
    poison[9] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(used.state_finite());
    used.process(poison, out);
    EXPECT_FALSE(used.state_finite());
    used.reset();
    EXPECT_TRUE(used.state_finite());
    // Starts again at hop 0, this time without the NaN, so both engines see identical input from
    // their first frame.
    for (std::size_t f = 0; f < 20; ++f) {
        const float lsnr = used.process(hop(input, f), out);
        const float fresh_lsnr = fresh.process(hop(input, f), fresh_out);
        ASSERT_EQ(lsnr, fresh_lsnr) << "frame " << f;
        ASSERT_EQ(out, fresh_out) << "frame " << f;
    }
}

}  // namespace
}  // namespace hushwave::deepfilter
