// Counts heap calls (malloc level) while the DeepFilterNet engine processes frames and resets.
#include <gtest/gtest.h>

#include <thread>

#include "deepfilter/deepfilter_denoiser.h"
#include "support/alloc_counter.h"
#include "support/signals.h"

namespace hushwave::deepfilter {

// The engine is built on the main thread and first used on a new one, so any set-up done lazily
// per thread would fall inside the counted stretch.
TEST(Allocations, ProcessAllocatesNothingFromTheFirstFrameOnAFreshThread) {
    auto d = DeepFilterDenoiser::create();
    ASSERT_TRUE(d) << d.error();
    auto input = test::noise(60 * FRAME_SIZE, 0.05, 4);
    for (std::size_t i = 20 * FRAME_SIZE; i < 30 * FRAME_SIZE; ++i) input[i] = 0.0f;  // quiet stretch: shortcut path
    input[40 * FRAME_SIZE] = std::numeric_limits<float>::infinity();                  // the cleaning path
    // Starting at -1 makes the checks fail if the thread never stores its counts.
    long allocations = -1, frees = -1;
    std::thread([&] {
        std::array<float, FRAME_SIZE> out;
        test::counting_allocations = true;
        for (std::size_t f = 0; f < 60; ++f)
            (*d)->process(std::span<const float, FRAME_SIZE>(input.data() + f * FRAME_SIZE, FRAME_SIZE), out);
        // Counting stops before the results are copied out, so only the 60 process calls are
        // measured.
        test::counting_allocations = false;
        allocations = test::allocation_count;
        frees = test::free_count;
    }).join();
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
}

// One frame is processed first, so that reset runs on an engine already in use; the buffers exist
// before counting starts.
TEST(Allocations, EngineResetAllocatesNothing) {
    auto t = DfTract::create(load_builtin_bundle(), program_settings());
    ASSERT_TRUE(t) << t.error();
    const auto input = test::noise(FRAME_SIZE, 0.1, 5);
    std::vector<float> out(FRAME_SIZE);
    t->process(input, out);
    test::counting_allocations = true;
    t->reset();
    test::counting_allocations = false;
    EXPECT_EQ(test::allocation_count, 0);
    EXPECT_EQ(test::free_count, 0);
}

}  // namespace hushwave::deepfilter
