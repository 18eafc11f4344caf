/*
 * Drives the capture and playback callbacks directly, with no audio device or second thread. Each
 * test makes a ring, moves one end into the callback and keeps the other to feed or inspect it.
 * Capture tests pass interleaved buffers, then read the mono samples from the ring and the level
 * from the shared controls. Playback tests queue mono samples first, then check the interleaved
 * buffer the callback filled.
 */
#include "audio/callbacks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace hushwave::audio {
namespace {

// Sizing the vector by queued() makes the pop take everything waiting, so the result's length also
// tells how many samples were published.
std::vector<float> drain(RingConsumer& consumer) {
    std::vector<float> out(consumer.queued());
    consumer.pop(out);
    return out;
}

}  // namespace

TEST(CaptureCallback, DownMixesAveragingChannelsAndPublishesTheRms) {
    struct Case {
        const char* name;
        std::size_t channels;
        std::vector<float> interleaved;
        std::vector<float> mono;
        float level;
    };
    // The level is that of the mono mix, not of the raw input: opposite halves give 0. In the
    // mixed case the frames (1, 0) and (0, -0.5) average to 0.5 and -0.25, whose squares are 0.25
    // and 0.0625.
    const Case cases[] = {
        {"stereo opposite halves cancel", 2, {0.5f, -0.5f, 0.5f, -0.5f}, {0.0f, 0.0f}, 0.0f},
        {"four equal channels", 4, {0.2f, 0.2f, 0.2f, 0.2f}, {0.2f}, 0.2f},
        {"stereo mixed", 2, {1.0f, 0.0f, 0.0f, -0.5f}, {0.5f, -0.25f}, std::sqrt((0.25f + 0.0625f) / 2.0f)},
        {"trailing partial frame ignored", 3, {0.3f, 0.3f, 0.3f, 0.9f}, {0.3f}, 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto controls = std::make_shared<SharedControls>();
        auto [producer, consumer] = make_ring(64);
        CaptureCallback capture(std::move(producer), controls, c.channels);
        capture(c.interleaved);
        const std::vector<float> mono = drain(consumer);
        // Must stop here on a mismatch, since the loop below indexes c.mono by the drained length.
        ASSERT_EQ(mono.size(), c.mono.size());
        for (std::size_t i = 0; i < mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i], c.mono[i]);
        EXPECT_FLOAT_EQ(controls->input_level.load(), c.level);
    }
}

TEST(CaptureCallback, FullBufferOfHalfScaleSetsLevelToHalf) {
    auto controls = std::make_shared<SharedControls>();
    auto [producer, consumer] = make_ring(RING_CAPACITY);
    CaptureCallback capture(std::move(producer), controls, 1);
    capture(std::vector<float>(480, 0.5f));
    // Exact comparison works because 480 squares of 0.25 sum to 120 without rounding.
    EXPECT_EQ(controls->input_level.load(), 0.5f);
    EXPECT_EQ(drain(consumer), std::vector<float>(480, 0.5f));
}

TEST(CaptureCallback, BufferShorterThanOneFramePushesNothingAndKeepsTheLevel) {
    auto controls = std::make_shared<SharedControls>();
    // A nonzero starting level reveals a callback that resets it when no whole frame arrives.
    controls->input_level = 0.125f;
    auto [producer, consumer] = make_ring(64);
    CaptureCallback capture(std::move(producer), controls, 4);
    capture(std::vector<float>{0.9f, 0.9f, 0.9f});
    capture(std::vector<float>{});
    EXPECT_EQ(consumer.queued(), 0u);
    EXPECT_EQ(controls->input_level.load(), 0.125f);
}

TEST(CaptureCallback, FullRingDropsTheNewestSamples) {
    auto controls = std::make_shared<SharedControls>();
    auto [producer, consumer] = make_ring(3);
    CaptureCallback capture(std::move(producer), controls, 1);
    capture(std::vector<float>{0.1f, 0.2f});
    // One slot is left, so 0.3 fits and 0.4 is lost.
    capture(std::vector<float>{0.3f, 0.4f});
    EXPECT_EQ(drain(consumer), (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_FLOAT_EQ(controls->input_level.load(), std::sqrt((0.09f + 0.16f) / 2.0f));  // measured before the drop
}

TEST(PlaybackCallback, CopiesEachSampleToEveryChannelAndPlaysSilenceWhenDry) {
    auto [producer, consumer] = make_ring(64);
    PlaybackCallback playback(std::move(consumer), 3);
    producer.push(std::vector<float>{0.1f, -0.2f});
    // The 7.0 fill exposes any slot the callback leaves unwritten.
    std::vector<float> buffer(12, 7.0f);  // four frames, two of them queued
    playback(buffer);
    EXPECT_EQ(buffer, (std::vector<float>{0.1f, 0.1f, 0.1f, -0.2f, -0.2f, -0.2f, 0, 0, 0, 0, 0, 0}));

    // Empty ring: the whole buffer is silence on every channel, also for a larger buffer than before.
    std::vector<float> larger(30, 7.0f);
    playback(larger);
    EXPECT_EQ(larger, std::vector<float>(30, 0.0f));

    // A stale scratch from the larger buffer must not leak into a short pop.
    producer.push(std::vector<float>{0.5f});
    std::vector<float> small(6, 7.0f);
    playback(small);
    EXPECT_EQ(small, (std::vector<float>{0.5f, 0.5f, 0.5f, 0, 0, 0}));
}

TEST(PlaybackCallback, BacklogAboveTheCeilingIsCutBackToTheTargetDroppingTheOldest) {
    struct Case { const char* name; std::size_t queued; std::size_t dropped; };
    // One sample over the ceiling cuts the backlog all the way to TARGET_BACKLOG, not merely back
    // to the ceiling.
    for (const Case c : {Case{"at the ceiling: kept", BACKLOG_CEILING, 0},
                         Case{"just above: cut to the target", BACKLOG_CEILING + 1, BACKLOG_CEILING + 1 - TARGET_BACKLOG},
                         Case{"full ring", RING_CAPACITY, RING_CAPACITY - TARGET_BACKLOG}}) {
        SCOPED_TRACE(c.name);
        auto [producer, consumer] = make_ring(RING_CAPACITY);
        std::vector<float> ramp(c.queued);
        // Each sample's value is its index, so the first value played equals the number dropped.
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
        ASSERT_EQ(producer.push(ramp), c.queued);
        PlaybackCallback playback(std::move(consumer), 1, 480);
        std::vector<float> buffer(480);
        playback(buffer);
        EXPECT_EQ(buffer.front(), static_cast<float>(c.dropped));  // the oldest kept sample plays first
        EXPECT_EQ(buffer.back(), static_cast<float>(c.dropped + 479));
        EXPECT_EQ(playback.stats().dropped_samples.load(), c.dropped);
        // Holds only while TARGET_BACKLOG is at least the 480 samples played here.
        EXPECT_EQ(playback.stats().silence_samples.load(), 0u);
        // Read through the producer, because the consumer now belongs to the callback.
        EXPECT_EQ(producer.queued(), c.queued - c.dropped - 480);
    }
}

}  // namespace hushwave::audio
