/*
 * Checks the transform layer by itself: band layout, window, normalisation states, features, and
 * analysis followed by synthesis. The expected numbers follow from a 960-sample transform moved on
 * by 480 samples, which gives 481 bins. Analysis keeps the previous hop, so results depend on how
 * many hops a state has seen, and each test starts with a new one.
 */
#include "deepfilter/stft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "deepfilter/fatal.h"
#include "support/signals.h"

namespace hushwave::deepfilter {
namespace {

constexpr std::size_t HOP = 480;
constexpr std::size_t BINS = 481;

// Sets both normalisation states after construction, since the feature tests start from their
// initial values.
StftState make_state() {
    StftState s(48000, 960, HOP, 32, 2);
    s.init_band_means();
    s.init_bin_scales(96);
    return s;
}

TEST(ErbBands, WidthsOfTheShippedLayout) {
    const std::vector<std::size_t> expected = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 5, 5, 7,
                                               7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
    const auto widths = erb_band_widths(48000, 960, 32, 2);
    EXPECT_EQ(widths, expected);
    std::size_t sum = 0;
    for (std::size_t w : widths) sum += w;
    // The bands must cover every bin exactly once: 960 / 2 + 1 = 481.
    EXPECT_EQ(sum, BINS);
}

TEST(StftState, WindowAndInitialNormalisation) {
    const auto s = make_state();
    const auto w = s.window();
    // Value of the Vorbis window at its first sample: sin(pi/2 * sin²(pi * 0.5 / 960)) =
    // 4.2055e-6.
    EXPECT_NEAR(w[0], 4.2055e-6f, 1e-9f);
    EXPECT_EQ(w[0], w[959]);
    EXPECT_EQ(w[479], 1.0f);
    EXPECT_EQ(w[480], 1.0f);
    // Squares half a window apart add up to 1, so overlapping hops windowed in both analysis and
    // synthesis restore the original level.
    for (std::size_t i = 0; i < HOP; ++i) ASSERT_NEAR(w[i] * w[i] + w[i + HOP] * w[i + HOP], 1.0f, 1e-6f);
    EXPECT_EQ(s.wnorm(), 1.0f / 960.0f);
    EXPECT_EQ(s.band_mean_state()[0], -60.0f);
    EXPECT_FLOAT_EQ(s.band_mean_state()[31], -90.0f);
    EXPECT_EQ(s.bin_scale_state()[0], 0.001f);
    EXPECT_NEAR(s.bin_scale_state()[95], 0.0001f, 1e-10f);
}

TEST(StftState, HopLargerThanHalfTheTransformIsAFatalFault) {
    try {
        // One sample too many: 481 * 2 = 962 exceeds 960.
        StftState s(48000, 960, 481, 32, 2);
        FAIL();
    } catch (const FatalFault& f) {
        EXPECT_STREQ(f.what(), "assertion failed: hop_size * 2 <= fft_size");
    }
}

TEST(StftState, FeaturesOfSilence) {
    auto s = make_state();
    std::vector<float> zeros(HOP, 0.0f);
    // Starts non-zero, so the zeros checked below must have been written by analyse.
    std::vector<Complex> spec(BINS, Complex{1, 1});
    s.analyse(zeros, spec);
    for (const Complex& c : spec) ASSERT_TRUE(c.re == 0.0f && c.im == 0.0f);
    std::vector<float> erb(32);
    s.erb_feature(spec, 0.99f, erb);
    // Silence counts as -100 dB, so the mean moves to -60 * 0.99 - 100 * 0.01 = -60.4. The feature
    // is the distance from the updated mean divided by 40: -39.6 / 40 = -0.99.
    EXPECT_FLOAT_EQ(s.band_mean_state()[0], -60.4f);
    EXPECT_FLOAT_EQ(erb[0], -0.99f);
    std::vector<Complex> cf(96, Complex{5, 5});
    s.complex_feature(std::span<const Complex>(spec).first(96), 0.99f, cf);
    for (const Complex& c : cf) ASSERT_TRUE(c.re == 0.0f && c.im == 0.0f);
    EXPECT_FLOAT_EQ(s.bin_scale_state()[0], 0.001f * 0.99f);
}

TEST(StftState, ConstantInputGivesTheWindowSumInBinZero) {
    auto s = make_state();
    std::vector<float> ones(HOP, 1.0f);
    std::vector<Complex> spec(BINS);
    s.analyse(ones, spec);
    // The first call still has zeros in its older half; only after the second do ones fill all 960
    // samples.
    s.analyse(ones, spec);
    double window_sum = 0.0;
    for (float w : s.window()) window_sum += w;
    EXPECT_NEAR(spec[0].re, window_sum / 960.0, 1e-5);
    EXPECT_NEAR(spec[0].re, 0.6022, 1e-4);
    EXPECT_EQ(spec[0].im, 0.0f);
}

TEST(StftState, AnalysisThenSynthesisDelaysByOneHop) {
    auto s = make_state();
    const auto input = test::noise(12 * HOP, 0.3, 5);
    std::vector<float> output(input.size());
    std::vector<Complex> spec(BINS);
    for (std::size_t f = 0; f * HOP < input.size(); ++f) {
        s.analyse(std::span(input).subspan(f * HOP, HOP), spec);
        s.synthesise(spec, std::span(output).subspan(f * HOP, HOP));
    }
    // The first output hop overlaps only with the zeros before the stream, so it is silent; after
    // that, output sample 480 matches input sample 0.
    for (std::size_t i = 0; i < HOP; ++i) ASSERT_NEAR(output[i], 0.0f, 1e-6f);
    for (std::size_t i = HOP; i < input.size(); ++i) ASSERT_NEAR(output[i], input[i - HOP], 2e-6f) << i;
}

TEST(ApplyBandGains, StepsPerBand) {
    std::vector<Complex> spec(BINS, Complex{1.0f, -2.0f});
    const auto widths = erb_band_widths(48000, 960, 32, 2);
    std::vector<float> gains(32);
    for (std::size_t b = 0; b < 32; ++b) gains[b] = static_cast<float>(b);
    apply_band_gains(spec, gains, widths);
    // Runs through the bins across all bands. Band 5, for example, covers bins 10 and 11, and its
    // gain of 5 turns (1, -2) into (5, -10).
    std::size_t k = 0;
    for (std::size_t b = 0; b < 32; ++b)
        for (std::size_t i = 0; i < widths[b]; ++i, ++k) ASSERT_TRUE(spec[k].re == gains[b] && spec[k].im == -2.0f * gains[b]);
}

}  // namespace
}  // namespace hushwave::deepfilter
