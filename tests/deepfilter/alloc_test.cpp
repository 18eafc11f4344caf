// Counts heap allocations made on this thread while the DeepFilterNet engine processes frames.
#include <gtest/gtest.h>

#include "deepfilter/deepfilter_denoiser.h"
#include "support/alloc_counter.h"
#include "support/signals.h"

namespace hushwave::deepfilter {

TEST(Allocations, ProcessAllocatesNothing) {
    auto d = DeepFilterDenoiser::create();
    ASSERT_TRUE(d) << d.error();
    auto input = test::noise(60 * FRAME_SIZE, 0.05, 4);
    for (std::size_t i = 20 * FRAME_SIZE; i < 30 * FRAME_SIZE; ++i) input[i] = 0.0f;  // quiet stretch: shortcut path
    std::array<float, FRAME_SIZE> out;
    test::counting_allocations = true;
    for (std::size_t f = 0; f < 60; ++f) (*d)->process(std::span<const float, FRAME_SIZE>(input.data() + f * FRAME_SIZE, FRAME_SIZE), out);
    test::counting_allocations = false;
    EXPECT_EQ(test::allocation_count, 0);
}

}  // namespace hushwave::deepfilter
