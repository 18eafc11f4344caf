// Counts heap calls (malloc level) while the engine processes frames and while it starts afresh.
#include <gtest/gtest.h>

#include <thread>

#include "rnnoise/rnnoise_denoiser.h"
#include "support/alloc_counter.h"
#include "support/signals.h"

namespace hushwave::rnnoise {

TEST(Allocations, ProcessAllocatesNothingFromTheFirstFrameOnAFreshThread) {
    RnnoiseDenoiser d;  // built on this thread, run on another, as the program's self-test and tools may
    auto input = test::noise(200 * FRAME_SIZE, 0.05, 4);
    test::add(input, test::pulse_train(input.size(), 240, 0.5f));
    input[50 * FRAME_SIZE] = std::numeric_limits<float>::quiet_NaN();  // the cleaning path as well
    long allocations = -1, frees = -1;
    std::thread([&] {
        std::array<float, FRAME_SIZE> out;
        test::counting_allocations = true;
        for (std::size_t f = 0; f < 200; ++f)
            d.process(std::span<const float, FRAME_SIZE>(input.data() + f * FRAME_SIZE, FRAME_SIZE), out);
        test::counting_allocations = false;
        allocations = test::allocation_count;
        frees = test::free_count;
    }).join();
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
}

TEST(Allocations, ResetAllocatesNothing) {
    auto st = DenoiseState::create();
    const auto input = test::noise(FRAME_SIZE, 3000.0, 5);
    std::array<float, FRAME_SIZE> out;
    process_frame(*st, out, input);
    test::counting_allocations = true;
    st->reset();
    test::counting_allocations = false;
    EXPECT_EQ(test::allocation_count, 0);
    EXPECT_EQ(test::free_count, 0);
}

}  // namespace hushwave::rnnoise
