// Counts heap allocations made on this thread while processing frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "rnnoise/rnnoise_denoiser.h"
#include "support/signals.h"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
    if (counting) ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace hushwave::rnnoise {

TEST(Allocations, ProcessAllocatesNothingAfterTheFirstFrame) {
    RnnoiseDenoiser d;
    auto input = test::noise(200 * FRAME_SIZE, 0.05, 4);
    test::add(input, test::pulse_train(input.size(), 240, 0.5f));
    std::array<float, FRAME_SIZE> out;
    auto frame = [&](std::size_t f) { return std::span<const float, FRAME_SIZE>(input.data() + f * FRAME_SIZE, FRAME_SIZE); };
    d.process(frame(0), out);  // builds the shared tables and this thread's transform plans
    counting = true;
    for (std::size_t f = 1; f < 200; ++f) d.process(frame(f), out);
    counting = false;
    EXPECT_EQ(allocations, 0);
}

}  // namespace hushwave::rnnoise
