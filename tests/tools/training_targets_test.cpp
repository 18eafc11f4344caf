#include "training_targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rnnoise/features.h"
#include "support/signals.h"

namespace hushwave::training {
namespace {

using rnnoise::BAND_COUNT;

constexpr std::size_t FRAMES = 60;

// Speech-like test input: a harmonic tone plus noise, after a stretch of digital silence.
std::vector<float> noisy_signal() {
    std::vector<float> x = test::sine(FRAMES * FRAME_SIZE, 220.0, 0.1);
    test::add(x, test::sine(FRAMES * FRAME_SIZE, 660.0, 0.05));
    test::add(x, test::noise(FRAMES * FRAME_SIZE, 0.01, 3));
    std::fill(x.begin(), x.begin() + 5 * FRAME_SIZE, 0.0f);
    return x;
}

std::vector<float> scaled(const std::vector<float>& x, float gain) {
    std::vector<float> out(x);
    for (float& s : out) s *= gain;
    return out;
}

TEST(TrainingTargets, FeaturesAreThoseProcessFrameFeedsTheNetwork) {
    const std::vector<float> x = noisy_signal();
    const std::vector<FrameTargets> t = analyse_pair(x, x, 24000.0f);
    ASSERT_EQ(t.size(), FRAMES);

    auto st = rnnoise::DenoiseState::create();
    std::vector<float> frame(FRAME_SIZE), out(FRAME_SIZE);
    std::size_t silent = 0;
    for (std::size_t f = 0; f < FRAMES; ++f) {
        SCOPED_TRACE(f);
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) frame[i] = x[f * FRAME_SIZE + i] * 32768.0f;
        const float vad = rnnoise::process_frame(*st, out, frame);
        for (std::size_t k = 0; k < rnnoise::FEATURE_COUNT; ++k) ASSERT_EQ(t[f].features[k], st->features[k]) << k;
        const bool is_silent = (t[f].flags & FLAG_SILENT) != 0;
        if (is_silent) {
            ++silent;
            EXPECT_EQ(vad, 0.0f);
            EXPECT_EQ(t[f].vad, UNDEFINED);
            for (float g : t[f].gains) EXPECT_EQ(g, UNDEFINED);
        }
    }
    EXPECT_EQ(silent, 5u);  // the digital silence at the start, and nothing else
}

TEST(TrainingTargets, GainsAreTheCleanToNoisyAmplitudeRatioPerBand) {
    const std::vector<float> noisy = noisy_signal();
    struct Case { const char* name; float clean_gain; float expected; };
    for (const Case c : {Case{"clean is the input", 1.0f, 1.0f}, Case{"clean at half amplitude", 0.5f, 0.5f},
                         Case{"clean louder than the input", 2.0f, 1.0f}, Case{"no speech", 0.0f, 0.0f}}) {
        SCOPED_TRACE(c.name);
        const std::vector<FrameTargets> t = analyse_pair(noisy, scaled(noisy, c.clean_gain), 24000.0f);
        for (std::size_t f = 10; f < FRAMES; ++f)
            for (std::size_t b = 0; b < BAND_COUNT; ++b) {
                ASSERT_GE(t[f].gains[b], 0.0f) << "frame " << f << " band " << b;
                // 2e-3: the guard that keeps a band with (nearly) no noisy energy finite
                ASSERT_NEAR(t[f].gains[b], c.expected, 2e-3f) << "frame " << f << " band " << b;
            }
    }
}

TEST(TrainingTargets, BandsWithoutEnergyOrBeyondTheCleanBandAreUndefined) {
    // A 1 kHz tone alone: the bands far above it hold nothing in either signal.
    const std::vector<float> tone = test::sine(FRAMES * FRAME_SIZE, 1000.0, 0.1);
    const std::vector<FrameTargets> t = analyse_pair(tone, tone, 24000.0f);
    EXPECT_EQ(t[30].gains[5], 1.0f);
    EXPECT_EQ(t[30].gains[21], UNDEFINED);

    // Band-limited clean speech (8 kHz): bands reaching above 8 kHz are undefined even with energy.
    const std::vector<float> noise = test::noise(FRAMES * FRAME_SIZE, 0.05, 5);
    const std::vector<FrameTargets> limited = analyse_pair(noise, noise, 8000.0f);
    for (std::size_t b = 0; b < BAND_COUNT; ++b) {
        SCOPED_TRACE(b);
        const bool inside = rnnoise::BAND_EDGES[std::min(b + 1, BAND_COUNT - 1)] * 200 <= 8000;
        EXPECT_EQ(limited[30].gains[b], inside ? 1.0f : UNDEFINED);
    }
    EXPECT_EQ(limited[30].gains[16], 1.0f);  // centred on 6.8 kHz, reaching to 8 kHz
    EXPECT_EQ(limited[30].gains[17], UNDEFINED);
}

TEST(TrainingTargets, VoiceActivityFollowsTheCleanSignal) {
    // Clean: bursts of 20 frames of signal separated by 20 frames of silence; noisy adds a floor.
    std::vector<float> clean = test::noise(FRAMES * FRAME_SIZE, 0.1, 7);
    for (std::size_t i = 0; i < clean.size(); ++i)
        if ((i / FRAME_SIZE) / 20 % 2 == 1) clean[i] = 0.0f;
    std::vector<float> noisy = clean;
    test::add(noisy, test::noise(FRAMES * FRAME_SIZE, 0.01, 8));
    const std::vector<FrameTargets> t = analyse_pair(noisy, clean, 24000.0f);
    for (std::size_t f : {3u, 10u, 18u, 45u, 55u}) EXPECT_EQ(t[f].vad, 1.0f) << f;
    for (std::size_t f : {23u, 30u, 38u}) EXPECT_EQ(t[f].vad, 0.0f) << f;
}

TEST(TrainingTargets, PartialLastFrameIsDropped) {
    const std::vector<float> x = test::noise(3 * FRAME_SIZE + 100, 0.1, 9);
    EXPECT_EQ(analyse_pair(x, x, 24000.0f).size(), 3u);
    EXPECT_TRUE(analyse_pair(std::vector<float>(100), std::vector<float>(100), 24000.0f).empty());
}

// Energy of `a - b` over the energy of `b`, in dB, from sample `from` on.
double error_db(const std::vector<float>& a, const std::vector<float>& b, std::size_t from) {
    double err = 0.0, ref = 0.0;
    for (std::size_t i = from; i < b.size(); ++i) {
        err += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
        ref += static_cast<double>(b[i]) * b[i];
    }
    return 10.0 * std::log10(err / ref);
}

TEST(TrainingTargets, IdealGainOutputIsTheEngineWithTheCleanSignalsGains) {
    const std::size_t n = FRAMES * FRAME_SIZE - 123;  // not a whole number of frames
    // Tones high enough for the input high-pass to leave their phase nearly alone.
    std::vector<float> speech = test::sine(n, 1000.0, 0.1);
    test::add(speech, test::sine(n, 3000.0, 0.05));
    std::vector<float> noisy = speech;
    test::add(noisy, test::noise(n, 0.03, 5));
    const std::size_t settled = 10 * FRAME_SIZE;

    // Clean equal to the input: unit gains, so the output is the input, aligned.
    const std::vector<float> same = ideal_gain_output(speech, speech);
    ASSERT_EQ(same.size(), n);
    EXPECT_LT(error_db(same, speech, settled), -25.0);

    // Speech in noise: the output is much nearer the speech than the input was.
    const std::vector<float> cleaned = ideal_gain_output(noisy, speech);
    EXPECT_LT(error_db(cleaned, speech, settled), error_db(noisy, speech, settled) - 10.0);

    // No speech at all: the gains fall to zero (at most 40 % per frame) and the noise goes.
    const std::vector<float> removed = ideal_gain_output(noisy, std::vector<float>(n));
    double energy = 0.0;
    for (std::size_t i = settled; i < n; ++i) energy += static_cast<double>(removed[i]) * removed[i];
    EXPECT_LT(energy / static_cast<double>(n - settled), 1e-9);
}

}  // namespace
}  // namespace hushwave::training
