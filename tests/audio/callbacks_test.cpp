#include "audio/callbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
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
    producer.push(std::vector<float>{0.1f, -0.2f, 0.3f, 0.4f, 0.5f});
    std::vector<float> buffer(12, 7.0f);  // four frames, all queued
    playback(buffer);
    EXPECT_EQ(buffer, (std::vector<float>{0.1f, 0.1f, 0.1f, -0.2f, -0.2f, -0.2f, 0.3f, 0.3f, 0.3f, 0.4f, 0.4f, 0.4f}));

    // One sample left and then an empty ring: its fade goes on past it over the samples before it
    // played backwards (four, and silence before them), then silence, the same on every channel,
    // also for a larger buffer than before (a stale scratch must not leak into it).
    std::vector<float> larger(30, 7.0f);
    playback(larger);
    for (std::size_t i = 0; i < larger.size(); ++i) EXPECT_EQ(larger[i], larger[i - i % 3]) << i;
    EXPECT_NEAR(larger[0], 0.5f, 1e-3f);
    EXPECT_NEAR(larger[3], 0.4f, 1e-3f);
    EXPECT_NEAR(larger[12], 0.1f, 1e-3f);
    EXPECT_EQ(std::vector<float>(larger.begin() + 15, larger.end()), std::vector<float>(15, 0.0f));
    playback(larger);
    EXPECT_EQ(larger, std::vector<float>(30, 0.0f));
    EXPECT_EQ(playback.stats().silence_samples.load(), 9u + 10u);
}

// Wherever the sound starts or stops, it does so over FADE_SAMPLES, never from one sample to the
// next: where the ring runs dry, where sound follows silence, and when asked to fade out.
TEST(PlaybackCallback, SoundFadesOutWhereTheRingRunsDryAndInAfterSilenceAndOnRequest) {
    auto [producer, consumer] = make_ring(RING_CAPACITY);
    PlaybackCallback playback(std::move(consumer), 1);
    const std::vector<float> level(1000, 0.5f);
    std::vector<float> played;
    auto play = [&](std::size_t n) {
        std::vector<float> buffer(n, 7.0f);
        playback(buffer);
        played.insert(played.end(), buffer.begin(), buffer.end());
    };
    producer.push(level);
    play(1200);  // dry after 1000: the last FADE_SAMPLES of them fall to silence
    for (std::size_t i = 0; i < 1000 - FADE_SAMPLES; ++i) ASSERT_EQ(played[i], 0.5f) << i;
    for (std::size_t i = 1000; i < 1200; ++i) ASSERT_EQ(played[i], 0.0f) << i;
    producer.push(level);
    play(1000);  // after silence: rises from it, then plays as it is
    for (std::size_t i = 1200 + FADE_SAMPLES; i < 2200; ++i) ASSERT_EQ(played[i], 0.5f) << i;
    producer.push(level);
    producer.push(level);
    playback.fade_out();
    EXPECT_EQ(playback.silence_since_fade_out(), 0u);
    play(1000);  // asked to stop: falls to silence and stays there
    for (std::size_t i = 2200 + FADE_SAMPLES; i < 3200; ++i) ASSERT_EQ(played[i], 0.0f) << i;
    EXPECT_EQ(playback.silence_since_fade_out(), 1000u - FADE_SAMPLES);
    play(500);
    EXPECT_EQ(playback.silence_since_fade_out(), 1500u - FADE_SAMPLES);

    // The largest step from one sample to the next: the raised cosine's, 0.5 × π / 2 / FADE_SAMPLES.
    float largest = 0.0f;
    for (std::size_t i = 1; i < played.size(); ++i) largest = std::max(largest, std::fabs(played[i] - played[i - 1]));
    EXPECT_LT(largest, 0.5f * 3.1416f / 2.0f / static_cast<float>(FADE_SAMPLES) * 1.01f);
    EXPECT_GT(largest, 0.0f);
}

// Where the ring runs dry close to a buffer's start, or just as a buffer ends, the buffer holds
// too few of the last samples for a whole fade: the fade goes on past them, so the sound still
// falls no faster than over FADE_SAMPLES, for a level and for a tone, and is silent from
// FADE_SAMPLES after the dry point on.
TEST(PlaybackCallback, SoundFadesOverAWholeFadeWhereverTheRingRunsDry) {
    struct Case {
        const char* name;
        std::size_t buffer;                // frames a buffer
        std::vector<std::pair<std::size_t, std::size_t>> pushes;  // before buffer first, second samples queued
        float fades = 1.0f;  // fades falling at once (a sound back within a fade and ended again: two)
    };
    const Case cases[] = {
        {"dry just as a buffer ends", 480, {{0, 4 * 480}}},
        {"dry one sample into a buffer", 480, {{0, 4 * 480 + 1}}},
        {"dry 1 ms into a buffer", 480, {{0, 4 * 480 + 48}}},
        {"dry 1 ms before the end of a short buffer", 128, {{0, 6 * 128 + 80}}},
        {"dry 2 ms before the end of a buffer", 256, {{0, 3 * 256 + 160}}},
        {"room for the whole fade in the buffer", 480, {{0, 4 * 480 + 400}}},
        {"back within the fade and dry again", 64, {{0, 6 * 64 + 20}, {7, 30}}, 2.0f},
    };
    constexpr float amplitude = 0.5f;
    constexpr double pi = 3.14159265358979;
    const float fade_step = amplitude * static_cast<float>(pi / 2.0) / static_cast<float>(FADE_SAMPLES);
    const float tone_step = 2.0f * amplitude * static_cast<float>(std::sin(pi * 440.0 / 48000.0));
    struct Signal { const char* name; double hz; float own_step; };
    for (const Signal signal : {Signal{"level", 0.0, 0.0f}, Signal{"440 Hz", 440.0, tone_step}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(signal.name) + ", " + c.name);
            auto [producer, consumer] = make_ring(RING_CAPACITY);
            PlaybackCallback playback(std::move(consumer), 1);
            std::size_t n = 0;  // samples of the signal queued so far
            std::vector<float> played;
            // the ring runs dry for the last time at `dry`, from where the fade has FADE_SAMPLES at most
            const std::size_t dry = c.pushes.back().first * c.buffer + c.pushes.back().second;
            const std::size_t buffers = (dry + FADE_SAMPLES) / c.buffer + 2;
            for (std::size_t b = 0; b < buffers; ++b) {
                std::vector<float> samples;
                for (const auto& [before, count] : c.pushes)
                    if (before == b) samples.resize(count);
                for (float& s : samples) {
                    const double t = static_cast<double>(n++) / 48000.0;
                    s = signal.hz == 0.0 ? amplitude : amplitude * static_cast<float>(std::sin(2.0 * pi * signal.hz * t));
                }
                ASSERT_EQ(producer.push(samples), samples.size());
                std::vector<float> buffer(c.buffer, 7.0f);
                playback(buffer);
                played.insert(played.end(), buffer.begin(), buffer.end());
            }
            float largest = 0.0f;
            for (std::size_t i = 1; i < played.size(); ++i) largest = std::max(largest, std::fabs(played[i] - played[i - 1]));
            EXPECT_LT(largest, (signal.own_step + c.fades * fade_step) * 1.01f);
            for (std::size_t i = dry + FADE_SAMPLES; i < played.size(); ++i) ASSERT_EQ(played[i], 0.0f) << i;
        }
    }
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
