#include "rnnoise/rnnoise_denoiser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/signals.h"

namespace hushwave::rnnoise {

TEST(RnnoiseDenoiser, ZerosInZerosOut) {
    RnnoiseDenoiser d;
    std::array<float, FRAME_SIZE> in{}, out;
    for (int f = 0; f < 3; ++f) {
        out.fill(std::numeric_limits<float>::quiet_NaN());
        d.process(in, out);
        for (float s : out) ASSERT_EQ(s, 0.0f);
    }
}

// The adapter is the engine with ×32768 before and ×2^-15 after, bit for bit, and writes every sample.
TEST(RnnoiseDenoiser, ScalesIntoAndOutOfThe16BitRange) {
    RnnoiseDenoiser d;
    auto engine = DenoiseState::create();
    auto input = test::noise(12 * FRAME_SIZE, 0.05, 21);
    test::add(input, test::sine(input.size(), 220.0, 0.2));
    std::array<float, FRAME_SIZE> scaled, engine_out, out;
    for (std::size_t f = 0; f < 12; ++f) {
        const std::span<const float, FRAME_SIZE> frame(input.data() + f * FRAME_SIZE, FRAME_SIZE);
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) scaled[i] = frame[i] * 32768.0f;
        process_frame(*engine, engine_out, scaled);
        out.fill(std::numeric_limits<float>::quiet_NaN());
        d.process(frame, out);
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) ASSERT_EQ(out[i], engine_out[i] / 32768.0f) << f << ":" << i;
    }
    EXPECT_EQ(0.5f * SAMPLE_SCALE, 16384.0f);
    EXPECT_EQ(16384.0f * 3.0517578125e-5f, 0.5f);
}

}  // namespace hushwave::rnnoise
