// Counts heap allocations made on this thread while the DeepFilterNet engine processes frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "deepfilter/deepfilter_denoiser.h"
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

namespace hushwave::deepfilter {

TEST(Allocations, ProcessAllocatesNothing) {
    auto d = DeepFilterDenoiser::create();
    ASSERT_TRUE(d) << d.error();
    auto input = test::noise(60 * FRAME_SIZE, 0.05, 4);
    for (std::size_t i = 20 * FRAME_SIZE; i < 30 * FRAME_SIZE; ++i) input[i] = 0.0f;  // quiet stretch: shortcut path
    std::array<float, FRAME_SIZE> out;
    counting = true;
    for (std::size_t f = 0; f < 60; ++f) (*d)->process(std::span<const float, FRAME_SIZE>(input.data() + f * FRAME_SIZE, FRAME_SIZE), out);
    counting = false;
    EXPECT_EQ(allocations, 0);
}

}  // namespace hushwave::deepfilter
