#include "audio/ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace hushwave::audio {

// Both ends count the same samples; a full ring keeps the oldest and drops what does not fit;
// the order survives wrapping around the end of the storage.
TEST(Ring, CountsFromBothEndsDropsTheExcessAndKeepsOrderAcrossTheWrap) {
    auto [producer, consumer] = make_ring(8);
    std::vector<float> in(11);
    std::iota(in.begin(), in.end(), 1.0f);
    EXPECT_EQ(producer.push(std::span(in).first(5)), 5u);
    EXPECT_EQ(producer.queued(), 5u);
    EXPECT_EQ(consumer.queued(), 5u);

    std::vector<float> out(4);
    EXPECT_EQ(consumer.pop(out), 4u);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(producer.push(std::span(in).subspan(5)), 6u);  // 1 + 6 queued: fits, wraps
    EXPECT_EQ(producer.push(std::span(in).first(3)), 1u);    // room for one more only
    EXPECT_EQ(producer.queued(), 8u);

    out.assign(10, -1.0f);
    EXPECT_EQ(consumer.pop(out), 8u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8), (std::vector<float>{5, 6, 7, 8, 9, 10, 11, 1}));
    EXPECT_EQ(out[8], -1.0f);  // nothing written past what was queued
    EXPECT_EQ(consumer.queued(), 0u);
}

TEST(Ring, PipelineRingHoldsOneSecond) {
    auto [producer, consumer] = make_ring(RING_CAPACITY);
    const std::vector<float> second(RING_CAPACITY + 100, 0.5f);
    EXPECT_EQ(producer.push(second), RING_CAPACITY);
    EXPECT_EQ(consumer.queued(), RING_CAPACITY);
}

}  // namespace hushwave::audio
