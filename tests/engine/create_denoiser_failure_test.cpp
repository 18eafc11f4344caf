// A DeepFilterNet engine that cannot be built, through create_denoiser: its error text comes
// back, and RNNoise can still be built and runs as a fresh one. (That nothing of it stays
// allocated is checked in create_denoiser_alloc_test.cpp.)
#include <gtest/gtest.h>

#include "engine/create_denoiser.h"
#include "engine/failing_bundles.h"
#include "rnnoise/rnnoise_denoiser.h"
#include "support/signals.h"

namespace hushwave {

TEST(CreateDenoiser, FailedDeepFilterNetBuildLeavesRnnoiseBuildable) {
    for (const test::FailingBundle& c : test::failing_bundles()) {
        SCOPED_TRACE(c.what);
        auto d = create_denoiser(EngineKind::DeepFilterNet, c.archive);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), c.error);
    }

    auto engine = create_denoiser(EngineKind::RNNoise);
    ASSERT_TRUE(engine) << engine.error();
    rnnoise::RnnoiseDenoiser fresh;
    auto input = test::noise(20 * FRAME_SIZE, 0.05, 3);
    test::add(input, test::sine(input.size(), 190.0, 0.2));
    std::array<float, FRAME_SIZE> got, want;
    for (std::size_t f = 0; f < 20; ++f) {
        const std::span<const float, FRAME_SIZE> frame(input.data() + f * FRAME_SIZE, FRAME_SIZE);
        (*engine)->process(frame, got);
        fresh.process(frame, want);
        ASSERT_EQ(got, want) << "frame " << f;
    }
}

}  // namespace hushwave
