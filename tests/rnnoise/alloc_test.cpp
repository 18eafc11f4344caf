// Counts heap allocations made on this thread while processing frames.
#include <gtest/gtest.h>

#include "rnnoise/rnnoise_denoiser.h"
#include "support/alloc_counter.h"
#include "support/signals.h"

namespace hushwave::rnnoise {

TEST(Allocations, ProcessAllocatesNothingAfterTheFirstFrame) {
    RnnoiseDenoiser d;
    auto input = test::noise(200 * FRAME_SIZE, 0.05, 4);
    test::add(input, test::pulse_train(input.size(), 240, 0.5f));
    std::array<float, FRAME_SIZE> out;
    auto frame = [&](std::size_t f) { return std::span<const float, FRAME_SIZE>(input.data() + f * FRAME_SIZE, FRAME_SIZE); };
    d.process(frame(0), out);  // builds the shared tables and this thread's transform plans
    test::counting_allocations = true;
    for (std::size_t f = 1; f < 200; ++f) d.process(frame(f), out);
    test::counting_allocations = false;
    EXPECT_EQ(test::allocation_count, 0);
}

}  // namespace hushwave::rnnoise
