/*
 * Feeds analysed spectra to the prepared networks and checks the band mask and filter coefficients
 * they return. One test compares how the masks of two channels are reduced to one; the other
 * places the lsnr thresholds just around a measured value to see which stages run. Networks and
 * STFT states both carry history, so each measurement builds new ones and repeats the same frames.
 */
#include "deepfilter/network_runner.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "deepfilter/deepfilter_denoiser.h"
#include "support/signals.h"

namespace hushwave::deepfilter {
namespace {

constexpr std::size_t HOP = 480, BINS = 481, ERB = 32;

const ModelBundle& bundle() {
    static const ModelBundle b = load_builtin_bundle();
    return b;
}

// Masks of a few two-channel frames (different audio per channel) with the given reduction.
std::vector<std::vector<float>> masks(MaskReduction reduction, std::size_t* rows) {
    auto s = program_settings();
    s.channels = 2;
    s.mask_reduction = reduction;
    // Bounds far outside any lsnr expected here, so every frame gets gains from the network.
    s.min_lsnr_db = -1e9f;
    s.max_erb_lsnr_db = 1e9f;
    const ConfigReader config(bundle().config);
    auto nets = DfNetworks::prepare(bundle(), config, s);
    EXPECT_TRUE(nets) << nets.error();
    // One state per channel, because each keeps the history and normalisation of its own signal.
    std::vector<StftState> states;
    for (int c = 0; c < 2; ++c) {
        states.emplace_back(48000, 960, HOP, ERB, 2);
        states.back().init_band_means();
        states.back().init_bin_scales(96);
    }
    const auto a = test::noise(5 * HOP, 0.1, 1), b = test::sine(5 * HOP, 300.0, 0.2);
    // Both channels back to back: bins 0 to 480 belong to the first, 481 to 961 to the second.
    std::vector<Complex> spectrum(2 * BINS);
    std::vector<std::vector<float>> out;
    for (std::size_t f = 0; f < 5; ++f) {
        states[0].analyse(std::span(a).subspan(f * HOP, HOP), std::span(spectrum).first(BINS));
        states[1].analyse(std::span(b).subspan(f * HOP, HOP), std::span(spectrum).last(BINS));
        auto st = nets->run_networks(spectrum, states, 0.99f, s);
        EXPECT_TRUE(st.has_mask);
        *rows = st.mask_rows;
        out.emplace_back(st.mask.begin(), st.mask.end());
    }
    return out;
}

TEST(NetworkRunner, MaskReductionOverChannels) {
    std::size_t none_rows = 0, max_rows = 0, mean_rows = 0;
    const auto none = masks(MaskReduction::None, &none_rows);
    const auto max = masks(MaskReduction::Max, &max_rows);
    const auto mean = masks(MaskReduction::Mean, &mean_rows);
    EXPECT_EQ(none_rows, 2u);
    EXPECT_EQ(max_rows, 1u);
    EXPECT_EQ(mean_rows, 1u);
    // Frame by frame comparison works only because the reduction changes the returned mask and not
    // what the networks carry into the next frame.
    for (std::size_t f = 0; f < none.size(); ++f) {
        ASSERT_EQ(none[f].size(), 2 * ERB);
        ASSERT_EQ(max[f].size(), ERB);
        bool rows_differ = false;
        for (std::size_t b = 0; b < ERB; ++b) {
            // Unreduced masks are stored row after row, so band 3 is at index 3 for the first
            // channel and 35 for the second.
            const float m0 = none[f][b], m1 = none[f][ERB + b];
            rows_differ = rows_differ || m0 != m1;
            EXPECT_EQ(max[f][b], std::max(m0, m1));
            EXPECT_FLOAT_EQ(mean[f][b], (m0 + m1) * 0.5f);
        }
        // With equal rows, maximum and mean would match either row and the checks above would
        // prove nothing.
        EXPECT_TRUE(rows_differ);
    }
}

TEST(NetworkRunner, StagesFollowTheLsnrThresholds) {
    // A fresh set of networks and states gives the same first frame the same lsnr every time, so
    // the thresholds can be placed around it; the bounds are inclusive.
    const auto x = test::noise(HOP, 0.1, 3);
    auto first_frame = [&](const DfRuntimeSettings& s) {
        const ConfigReader config(bundle().config);
        auto nets = DfNetworks::prepare(bundle(), config, s);
        EXPECT_TRUE(nets) << nets.error();
        std::vector<StftState> states;
        states.emplace_back(48000, 960, HOP, ERB, 2);
        states[0].init_band_means();
        states[0].init_bin_scales(96);
        std::vector<Complex> spectrum(BINS);
        states[0].analyse(x, spectrum);
        auto st = nets->run_networks(spectrum, states, 0.99f, s);
        // The mask is copied into a vector because the networks and states are destroyed on
        // return.
        return std::tuple{st.lsnr, st.has_mask, std::vector<float>(st.mask.begin(), st.mask.end()), st.has_coefs, st.coefs.size()};
    };
    auto s = program_settings();
    const float l = std::get<0>(first_frame(s));
    // The closest floats on either side of l, so a wrong strict or inclusive comparison shows up.
    const float up = std::nextafter(l, 1e9f), down = std::nextafter(l, -1e9f);
    struct Case {
        float min, max_erb, max_df;
        bool mask, zero_mask, coefs;
    };
    // In turn: all bounds equal to l, so both stages run; l above max_df, so only the mask; l
    // above max_erb, so neither, even though max_df would allow coefficients; l below min, so a
    // mask of zeros and no coefficients.
    for (const Case& c : {Case{l, l, l, true, false, true}, Case{down, up, down, true, false, false},
                          Case{down, down, up, false, false, false}, Case{up, up, up, true, true, false}}) {
        SCOPED_TRACE(c.min - l);
        s.min_lsnr_db = c.min, s.max_erb_lsnr_db = c.max_erb, s.max_df_lsnr_db = c.max_df;
        const auto [lsnr, has_mask, mask, has_coefs, coefs] = first_frame(s);
        EXPECT_EQ(lsnr, l);
        ASSERT_EQ(has_mask, c.mask);
        EXPECT_EQ(has_coefs, c.coefs);
        if (c.mask) {
            // A zero mask still has all 32 entries, so it can be told apart from a missing one.
            ASSERT_EQ(mask.size(), ERB);
            EXPECT_EQ(std::all_of(mask.begin(), mask.end(), [](float g) { return g == 0.0f; }), c.zero_mask);
        }
        if (c.coefs) {
            EXPECT_EQ(coefs, 96u * 5 * 2);
        }
    }
}

}  // namespace
}  // namespace hushwave::deepfilter
