#include "engine/create_denoiser.h"

#include <gtest/gtest.h>

#include "support/signals.h"

namespace hushwave {

TEST(CreateDenoiser, EnginesAreIndependent) {
    auto a = create_denoiser(EngineKind::RNNoise);
    auto dfn = create_denoiser(EngineKind::DeepFilterNet);  // must not disturb the others
    ASSERT_TRUE(dfn) << dfn.error();
    auto b = create_denoiser(EngineKind::RNNoise);
    ASSERT_TRUE(a && b);
    const auto input = test::noise(10 * FRAME_SIZE, 0.1, 8);
    std::array<float, FRAME_SIZE> out_a, out_b;
    // Feed only `a` for a while, then both the same frames: `b` must not have seen `a`'s history.
    for (std::size_t f = 0; f < 5; ++f) (*a)->process(std::span<const float, FRAME_SIZE>(input.data() + f * FRAME_SIZE, FRAME_SIZE), out_a);
    auto fresh = create_denoiser(EngineKind::RNNoise);
    for (std::size_t f = 5; f < 10; ++f) {
        const std::span<const float, FRAME_SIZE> frame(input.data() + f * FRAME_SIZE, FRAME_SIZE);
        (*b)->process(frame, out_b);
        (*fresh)->process(frame, out_a);
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) ASSERT_EQ(out_a[i], out_b[i]);
    }
    a->reset();
    auto again = create_denoiser(EngineKind::RNNoise);
    EXPECT_TRUE(again.has_value());
}

}  // namespace hushwave
