// The worker as the devices drive it: blending with an engine that has a delay, and the drift
// correction under the real buffer schedule (480 samples in every 10 ms, 960 out every 20 ms).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/callbacks.h"
#include "audio/denoise_worker.h"
#include "audio/test_denoisers.h"
#include "support/signals.h"

namespace hushwave::audio {
namespace {

// A sound comes out once at any strength: the raw signal is mixed in delayed by the engine's own
// delay. With a pure-delay engine the blend is then the delayed input whatever the strength.
TEST(WorkerBlend, RawSignalIsDelayedByTheEnginesDelaySoAClickComesOutOnce) {
    constexpr std::size_t frames = 8;
    const auto clicks = test::pulse_train(frames * FRAME_SIZE, 700, 0.8f, 123);
    for (std::size_t delay : {std::size_t{0}, std::size_t{100}, FRAME_SIZE, 3 * FRAME_SIZE, MAX_BLEND_DELAY}) {
        for (float strength : {0.5f, 0.25f, 0.0f}) {
            SCOPED_TRACE(testing::Message() << "delay " << delay << ", strength " << strength);
            auto [capture_producer, capture_consumer] = make_ring(RING_CAPACITY);
            auto [playback_producer, playback_consumer] = make_ring(RING_CAPACITY);
            playback_producer.push(std::vector<float>(TARGET_BACKLOG, 0.0f));
            auto controls = std::make_shared<SharedControls>();
            controls->strength = strength;
            DenoiseWorker worker(std::make_unique<test::DelayDenoiser>(delay), std::move(capture_consumer),
                                 std::move(playback_producer), controls);
            capture_producer.push(clicks);
            std::vector<float> out;
            for (std::size_t f = 0; f < frames; ++f) {
                ASSERT_TRUE(worker.run_pass());
                // Played at once, as a device would: the backlog stays at its target, the step at 1.0.
                std::vector<float> played(playback_consumer.queued() - TARGET_BACKLOG);
                playback_consumer.pop(played);
                out.insert(out.end(), played.begin(), played.end());
            }
            std::vector<float> rest(playback_consumer.queued());
            playback_consumer.pop(rest);
            out.insert(out.end(), rest.begin(), rest.end());
            out.erase(out.begin(), out.begin() + TARGET_BACKLOG);  // the silence put in at start
            ASSERT_EQ(out.size(), frames * FRAME_SIZE - 1);
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_NEAR(out[i], i >= delay ? clicks[i - delay] : 0.0f, 1e-6f) << "sample " << i;
        }
    }
}

// Capture and playback callbacks on one virtual clock, the worker running whenever a capture
// buffer arrives, as the pipeline's threads do.
struct ScheduleRun {
    std::vector<float> played;       // everything the playback device played
    std::vector<float> steps;        // the resampler's step, per frame
    std::vector<std::int64_t> backlog;  // the averaged backlog the correction saw, per frame
    std::uint64_t silence = 0, dropped = 0;
    std::uint64_t silence_in_first_10_s = 0;
};

// `input` arrives 480 samples at a time every 10 ms / `capture_rate` (1.005: a capture clock 0.5 %
// fast); the playback device takes 960 every 20 ms, the first at `playback_phase_us`. Bypass on.
ScheduleRun run_schedule(const std::vector<float>& input, double capture_rate, double playback_phase_us) {
    auto [capture_producer, capture_consumer] = make_ring(RING_CAPACITY);
    auto [playback_producer, playback_consumer] = make_ring(RING_CAPACITY);
    playback_producer.push(std::vector<float>(TARGET_BACKLOG, 0.0f));
    auto controls = std::make_shared<SharedControls>();
    controls->bypass = true;
    DenoiseWorker worker(std::make_unique<test::DelayDenoiser>(0), std::move(capture_consumer),
                         std::move(playback_producer), controls);
    PlaybackCallback playback(std::move(playback_consumer), 1, 960);
    std::vector<float> buffer(960);
    ScheduleRun run;
    const double capture_period_us = 10000.0 / capture_rate;
    std::size_t captured = 0;
    for (std::uint64_t c = 0, p = 0; captured + FRAME_SIZE <= input.size();) {
        const double capture_at = static_cast<double>(c) * capture_period_us;
        const double playback_at = playback_phase_us + static_cast<double>(p) * 20000.0;
        if (capture_at <= playback_at) {
            capture_producer.push(std::span(input).subspan(captured, FRAME_SIZE));
            captured += FRAME_SIZE;
            ++c;
            while (worker.run_pass()) {
                run.steps.push_back(worker.resampler().step());
                run.backlog.push_back(worker.drift().averaged_backlog());
            }
        } else {
            playback(buffer);
            run.played.insert(run.played.end(), buffer.begin(), buffer.end());
            if (++p == 500) run.silence_in_first_10_s = playback.stats().silence_samples;
        }
    }
    run.silence = playback.stats().silence_samples;
    run.dropped = playback.stats().dropped_samples;
    return run;
}

float rms(std::span<const float> x) {
    double sum = 0.0;
    for (float s : x) sum += static_cast<double>(s) * s;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(x.size())));
}

// One clock for both devices: the correction stays still, whichever phase the two buffers keep,
// and bypass plays a bit-exact copy of the microphone (a 15 kHz tone at its level).
TEST(WorkerDrift, EqualClocksOnTheRealBufferScheduleGiveABitExactCopy) {
    const auto x = test::noise(60 * SAMPLE_RATE, 0.1, 21);
    for (double phase_us : {0.0, 1.0, 5000.0, 9999.0, 10000.0, 15000.0, 19999.0}) {
        SCOPED_TRACE(phase_us);
        const ScheduleRun run = run_schedule(x, 1.0, phase_us);
        EXPECT_EQ(run.silence, 0u);
        EXPECT_EQ(run.dropped, 0u);
        std::size_t resampled = 0;
        for (float step : run.steps) resampled += step != 1.0f;
        EXPECT_EQ(resampled, 0u) << "frames resampled of " << run.steps.size();
        // The silence put in at start, then the microphone sample for sample.
        ASSERT_GT(run.played.size(), TARGET_BACKLOG + 50 * SAMPLE_RATE);
        for (std::size_t i = 0; i < run.played.size(); ++i)
            ASSERT_EQ(run.played[i], i < TARGET_BACKLOG ? 0.0f : x[i - TARGET_BACKLOG]) << "sample " << i;
    }
    const auto tone = test::sine(20 * SAMPLE_RATE, 15000.0, 0.5);
    const ScheduleRun run = run_schedule(tone, 1.0, 5000.0);
    const std::span<const float> steady = std::span(run.played).subspan(SAMPLE_RATE, 10 * SAMPLE_RATE);
    EXPECT_NEAR(20.0f * std::log10(rms(steady) / (0.5f / std::sqrt(2.0f))), 0.0f, 0.1f);
}

// A capture clock 0.5 % off is followed: after settling the averaged backlog holds at the band's
// edge, nothing is dropped or played as silence, and the step is steady.
TEST(WorkerDrift, AClockHalfAPercentOffIsFollowedSmoothly) {
    const auto x = test::sine(120 * SAMPLE_RATE, 440.0, 0.25);
    for (double rate : {1.005, 0.995}) {
        SCOPED_TRACE(rate);
        const ScheduleRun run = run_schedule(x, rate, 5000.0);
        // A clock this far off empties the ring once while the correction takes hold (a slow
        // capture clock: a few milliseconds at the start); never after that.
        EXPECT_LT(run.silence_in_first_10_s, FRAME_SIZE);
        EXPECT_EQ(run.silence, run.silence_in_first_10_s);
        EXPECT_EQ(run.dropped, 0u);
        // After settling, the backlog the correction sees stays at the edge of the band the
        // correction leaves alone: the learnt rate holds it there instead of standing off by
        // drift / gain (another 500 samples).
        for (std::size_t f = 2000; f < run.backlog.size(); ++f)
            ASSERT_NEAR(static_cast<double>(run.backlog[f]), static_cast<double>(TARGET_BACKLOG),
                        DRIFT_DEAD_BAND + 160.0) << "frame " << f;
        const double expected_step = rate;  // the output keeps pace with the faster or slower input
        for (std::size_t f = 4000; f < run.steps.size(); ++f)
            ASSERT_NEAR(run.steps[f], expected_step, 0.0005) << "frame " << f;
        for (std::size_t f = 1; f < run.steps.size(); ++f)
            ASSERT_LE(std::fabs(run.steps[f] - run.steps[f - 1]), 0.0051f) << "frame " << f;  // no jump beyond the drift
    }
}

}  // namespace
}  // namespace hushwave::audio
