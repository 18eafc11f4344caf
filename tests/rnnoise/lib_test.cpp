/*
 * Checks the signal path of the denoiser in stages: the shared window table, the forward and
 * inverse transforms, the frame-by-frame analysis and synthesis, then the band helpers. Inputs are
 * chosen so the right answer is known in closed form. Tolerances follow the signal's scale, and
 * equality is exact where a value must be precisely zero, one or a copied band value.
 */
#include "rnnoise/lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "rnnoise/features.h"
#include "support/signals.h"

namespace hushwave::rnnoise {

TEST(CommonTables, WindowIsSymmetricAndPowerComplementary) {
    const auto& t = common_tables();
    // The ends fit sin(π/2 · sin²(π/2 · (i + 0.5) / 480)): i = 0 gives about 4.2055e-6, and i =
    // 479 falls short of 1 by about 9e-12, which a float rounds to exactly 1.
    EXPECT_NEAR(t.window[0], 4.2055e-6f, 1e-9f);
    EXPECT_EQ(t.window[479], 1.0f);
    EXPECT_EQ(t.window[480], 1.0f);
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        ASSERT_EQ(t.window[i], t.window[WINDOW_LEN - 1 - i]) << i;
        // Squares, not plain values, must sum to 1: overlapping frames windowed once before the
        // transform and once after it then add back to the original level.
        ASSERT_NEAR(t.window[i] * t.window[i] + t.window[i + 480] * t.window[i + 480], 1.0f, 2e-7f) << i;
    }
    EXPECT_NEAR(t.spectrum_scale, 1.0f / 480.0f, 1e-9f);
}

TEST(Transforms, FollowTheUnscaledConventions) {
    // A cosine on bin 10 with amplitude 1 gives 480 in that bin; forward then inverse gives ×960.
    std::vector<float> x(WINDOW_LEN);
    for (std::size_t n = 0; n < WINDOW_LEN; ++n) x[n] = static_cast<float>(std::cos(2.0 * 3.14159265358979 * 10.0 * n / 960.0));
    Spectrum s;
    Transforms transforms;
    transforms.forward(std::span<const float, WINDOW_LEN>(x.data(), WINDOW_LEN), s);
    // A real cosine splits its 960 samples' worth of amplitude between bin 10 and its mirror
    // image, hence 960 / 2 = 480.
    EXPECT_NEAR(s.bins[10].re, 480.0f, 1e-3f);
    EXPECT_NEAR(s.bins[11].re, 0.0f, 1e-3f);
    EXPECT_EQ(s.bins[0].im, 0.0f);
    EXPECT_EQ(s.bins[480].im, 0.0f);
    std::vector<float> back(WINDOW_LEN);
    transforms.inverse(s, std::span<float, WINDOW_LEN>(back.data(), WINDOW_LEN));
    for (std::size_t n = 0; n < WINDOW_LEN; ++n) ASSERT_NEAR(back[n], 960.0f * x[n], 2e-3f) << n;
}

TEST(Synthesis, UnchangedSpectrumReturnsInputOneFrameLate) {
    const std::vector<float> input = test::noise(20 * FRAME_SIZE, 3000.0, 11);
    std::array<float, HISTORY_LEN> history{};
    std::array<float, WINDOW_LEN> scratch{};
    std::array<float, FRAME_SIZE> overlap{};
    Spectrum spectrum;
    BandVector energy{};
    Transforms transforms;
    std::vector<float> output(input.size());
    for (std::size_t f = 0; f * FRAME_SIZE < input.size(); ++f) {
        // Shift out the oldest frame before appending the new one at the end. `overlap` must
        // survive from one pass to the next, since each output frame is completed by the tail of
        // the previous window.
        std::copy(history.begin() + FRAME_SIZE, history.end(), history.begin());
        std::copy_n(input.begin() + static_cast<long>(f * FRAME_SIZE), FRAME_SIZE, history.end() - FRAME_SIZE);
        windowed_spectrum(transforms, history, 0, scratch, spectrum, energy);
        synthesize(transforms, spectrum, scratch, overlap, std::span<float>(output.data() + f * FRAME_SIZE, FRAME_SIZE));
    }
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) ASSERT_NEAR(output[i], 0.0f, 1e-2f);
    for (std::size_t i = FRAME_SIZE; i < output.size(); ++i) ASSERT_NEAR(output[i], input[i - FRAME_SIZE], 0.05f) << i;
}

TEST(Bands, CorrelationOfSingleBinsAndHighBins) {
    Spectrum dc;
    dc.bins[0] = {3.0f, 0.0f};
    const BandVector e = band_correlation(dc, dc);
    EXPECT_FLOAT_EQ(e[0], 18.0f);  // twice the bin's power
    for (std::size_t b = 1; b < BAND_COUNT; ++b) EXPECT_EQ(e[b], 0.0f) << b;

    Spectrum high;
    for (std::size_t k = BANDED_BINS; k < BIN_COUNT; ++k) high.bins[k] = {1.0f, -2.0f};
    for (float v : band_correlation(high, high)) EXPECT_EQ(v, 0.0f);

    // A bin between two edges splits its power linearly: bin 6 is halfway from edge 1 (bin 4) to edge 2 (bin 8).
    Spectrum mid;
    // Power is 2² = 4, so each neighbour gets 2; unlike the first band above, these inner bands
    // are not doubled.
    mid.bins[6] = {0.0f, 2.0f};
    const BandVector m = band_correlation(mid, mid);
    EXPECT_FLOAT_EQ(m[1], 2.0f);
    EXPECT_FLOAT_EQ(m[2], 2.0f);
}

TEST(Bands, SpreadInterpolatesAndSilencesAbove20kHz) {
    BandVector v{};
    for (std::size_t b = 0; b < BAND_COUNT; ++b) v[b] = 1.0f + static_cast<float>(b);
    BinVector g{};
    spread_bands(v, g);
    // BAND_EDGES counts in steps of four bins. At an edge the band's own value comes back exactly;
    // between edges 1 and 2, bin 6 gives 0.5 · (2 + 3) = 2.5.
    for (std::size_t b = 0; b + 1 < BAND_COUNT; ++b) EXPECT_EQ(g[4 * BAND_EDGES[b]], v[b]) << b;
    EXPECT_FLOAT_EQ(g[6], 0.5f * (v[1] + v[2]));
    for (std::size_t k = BANDED_BINS; k < BIN_COUNT; ++k) ASSERT_EQ(g[k], 0.0f) << k;
}

TEST(Bands, DctOfAConstant) {
    BandVector v;
    v.fill(2.5f);
    const BandVector d = band_dct(v);
    // With orthonormal scaling the first coefficient is the sum over √22: 55 / √22 ≈ 11.73.
    EXPECT_NEAR(d[0], 2.5f * std::sqrt(22.0f), 1e-5f);
    for (std::size_t k = 1; k < BAND_COUNT; ++k) EXPECT_NEAR(d[k], 0.0f, 1e-5f) << k;
}

}  // namespace hushwave::rnnoise
