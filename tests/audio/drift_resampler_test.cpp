#include "audio/drift_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/signals.h"

namespace hushwave::audio {
namespace {

std::span<const float, FRAME_SIZE> frame_at(const std::vector<float>& x, std::size_t f) {
    return std::span<const float, FRAME_SIZE>(x.data() + f * FRAME_SIZE, FRAME_SIZE);
}

}  // namespace

TEST(DriftStep, FollowsTheBacklogErrorWithinTheClamp) {
    struct Case {
        std::size_t queued;
        float step;
    };
    const Case cases[] = {
        {1440, 1.0f},
        {0, 0.98580440f},      // d = 1.0144
        {2440, 1.01010101f},   // d = 0.99
        {4440, 1.03092784f},   // d = 0.97, the clamp
        {48000, 1.03092784f},  // saturated
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queued);
        EXPECT_NEAR(drift_step(c.queued), c.step, 2e-7f);
    }
    EXPECT_EQ(drift_step(1440), 1.0f);
    EXPECT_EQ(drift_step(0), 1.0f / (1.0f + static_cast<float>(-1440) * -0.00001f));  // the f32 formula, exactly
    EXPECT_EQ(drift_step(4440), 1.0f / 0.97f);
}

TEST(DriftResampler, FirstFrameYields479ThenEachFrame480OneSampleLate) {
    DriftResampler r;
    const auto x = test::noise(4 * FRAME_SIZE, 0.1, 3);
    std::vector<float> out;
    for (std::size_t f = 0; f < 4; ++f) {
        const auto y = r.process(frame_at(x, f));
        EXPECT_EQ(y.size(), f == 0 ? 479u : 480u) << "frame " << f;
        out.insert(out.end(), y.begin(), y.end());
        EXPECT_EQ(r.position(), -1.0f);
    }
    // Frame 0 starts at position 0 (x[0]); later frames start with the previous frame's last sample.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], x[i]) << i;
}

TEST(DriftResampler, ConstantPassesUnchangedFromTheFirstSampleAtAnyStep) {
    const std::vector<float> x(FRAME_SIZE * 20, 0.25f);
    for (float step : {1.0f, drift_step(0), drift_step(4440)}) {
        SCOPED_TRACE(step);
        DriftResampler r;
        r.set_step(step);
        for (std::size_t f = 0; f < 20; ++f)
            for (float s : r.process(frame_at(x, f))) ASSERT_EQ(s, 0.25f);
    }
}

// On a ramp, linear interpolation advances by exactly `step` per output sample, also across frame
// boundaries, where the bookkeeping (position - 480, the previous frame's last sample) must hold;
// the count per frame and over many frames follows the rate.
TEST(DriftResampler, AdvancesByTheStepAcrossFrameBoundaries) {
    struct Case {
        float step;
        std::size_t min_per_frame, max_per_frame;
    };
    for (const Case c : {Case{drift_step(4440), 465, 466}, Case{drift_step(0), 486, 488}, Case{1.0f / 1.03f, 494, 495}}) {
        SCOPED_TRACE(c.step);
        constexpr std::size_t frames = 200;
        constexpr float scale = 1.0f / 65536.0f;  // keeps the ramp's values exact in f32
        std::vector<float> ramp(frames * FRAME_SIZE);
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * scale;
        DriftResampler r;
        r.set_step(c.step);
        std::vector<float> out;
        for (std::size_t f = 0; f < frames; ++f) {
            const auto y = r.process(frame_at(ramp, f));
            if (f > 0) {
                EXPECT_GE(y.size(), c.min_per_frame) << "frame " << f;
                EXPECT_LE(y.size(), c.max_per_frame) << "frame " << f;
            }
            EXPECT_GE(r.position(), -1.0f);
            EXPECT_LT(r.position(), 0.04f);
            out.insert(out.end(), y.begin(), y.end());
        }
        EXPECT_EQ(out[0], 0.0f);
        for (std::size_t i = 1; i < out.size(); ++i)
            ASSERT_NEAR((out[i] - out[i - 1]) / scale, c.step, 0.02f) << "sample " << i;
        EXPECT_NEAR(static_cast<double>(out.size()), (frames * FRAME_SIZE - 1) / c.step, 2.0);
    }
}

}  // namespace hushwave::audio
