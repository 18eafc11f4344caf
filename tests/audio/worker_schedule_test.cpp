// The worker as the devices drive it: blending with an engine that has a delay, and the drift
// correction under the real buffer schedule (480 samples in every 10 ms, 960 out every 20 ms).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <cstdio>
#include <cstdlib>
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

// How the two devices move their buffers, on one virtual clock.
struct Schedule {
    const char* name;
    double capture_rate = 1.0;        // 1.005: the capture clock runs 0.5 % fast against the playback's
    std::size_t capture_buffer = 480;  // samples a capture buffer brings
    std::size_t playback_buffer = 960;  // samples a playback buffer takes
    double playback_phase_us = 5000.0;  // when the playback device asks for its first buffer
    std::size_t prefill = 1;          // buffers the playback device takes at once as it starts
    double late_us = 0.0;             // each callback runs up to this late (seeded), its device on time
    std::size_t server_block = 0;     // the server hands the microphone over in blocks of this many samples
    std::size_t server_offset = 0;    // where the server's blocks stand against the capture buffers
};

// The pipeline's callbacks and worker driven by the schedule: the worker runs after each capture
// buffer, as the pipeline's threads do. Bypass on.
struct ScheduleRun {
    std::vector<float> played;          // everything the playback device played
    std::vector<float> steps;           // the resampler's step, per frame after the start
    std::vector<std::int64_t> backlog;  // the smoothed backlog the correction saw, per frame after the start
    std::size_t first_frame = 0;        // the first input frame heard after the start
    std::uint64_t silence_after_start = 0, dropped = 0;
};

ScheduleRun run_schedule(const std::vector<float>& input, const Schedule& s) {
    auto [capture_producer, capture_consumer] = make_ring(RING_CAPACITY);
    auto [playback_producer, playback_consumer] = make_ring(RING_CAPACITY);
    playback_producer.push(std::vector<float>(TARGET_BACKLOG, 0.0f));
    auto controls = std::make_shared<SharedControls>();
    controls->bypass = true;
    auto clocks = std::make_shared<StreamClocks>();
    DenoiseWorker worker(std::make_unique<test::DelayDenoiser>(0), std::move(capture_consumer),
                         std::move(playback_producer), controls, nullptr, clocks);
    CaptureCallback capture(std::move(capture_producer), controls, 1, s.capture_buffer, clocks);
    PlaybackCallback playback(std::move(playback_consumer), 1, s.playback_buffer, clocks);
    std::vector<float> buffer(s.playback_buffer);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> lateness(0.0, s.late_us);
    const double capture_period_us = 1e6 * static_cast<double>(s.capture_buffer) / SAMPLE_RATE / s.capture_rate;
    const double playback_period_us = 1e6 * static_cast<double>(s.playback_buffer) / SAMPLE_RATE;
    ScheduleRun run;
    std::optional<std::uint64_t> silence_at_start;
    std::size_t captured = 0, frames = 0;
    double capture_at = 0.0, playback_at = s.playback_phase_us;
    for (std::uint64_t c = 0, p = 0; captured + s.capture_buffer <= input.size();) {
        if (capture_at <= playback_at) {
            capture(std::span(input).subspan(captured, s.capture_buffer), static_cast<std::uint64_t>(capture_at));
            captured += s.capture_buffer;
            ++c;
            // A capture buffer comes once the server's block holding its last sample has.
            const std::size_t needed = s.server_block == 0 ? 1 : s.server_block;
            const std::size_t end = (c + 1) * s.capture_buffer + s.server_offset;
            const double ready =
                static_cast<double>((end + needed - 1) / needed * needed - s.server_offset) / static_cast<double>(s.capture_buffer);
            // Two buffers the server hands over at once run one after the other.
            capture_at = std::max(capture_at, (ready - 1.0) * capture_period_us + lateness(rng));
            while (worker.run_pass()) {
                ++frames;
                if (worker.priming()) continue;
                if (!silence_at_start) {
                    silence_at_start = playback.stats().silence_samples;
                    run.first_frame = frames - 1;
                }
                run.steps.push_back(worker.resampler().step());
                run.backlog.push_back(worker.drift().averaged_backlog());
            }
        } else {
            playback(buffer, static_cast<std::uint64_t>(playback_at));
            run.played.insert(run.played.end(), buffer.begin(), buffer.end());
            ++p;
            const double due = static_cast<double>(p < s.prefill ? 0 : p - s.prefill + 1) * playback_period_us;
            playback_at = s.playback_phase_us + due + lateness(rng);
        }
    }
    run.silence_after_start = playback.stats().silence_samples - silence_at_start.value_or(0);
    run.dropped = playback.stats().dropped_samples;
    return run;
}

float rms(std::span<const float> x) {
    double sum = 0.0;
    for (float s : x) sum += static_cast<double>(s) * s;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(x.size())));
}

// Where the played signal starts: the first sample heard after the start's silence.
std::size_t onset(const std::vector<float>& played) {
    return static_cast<std::size_t>(std::ranges::find_if(played, [](float s) { return s != 0.0f; }) - played.begin());
}

// The buffer schedules a device pair may keep: frames of the worker's size or not, the two buffers
// in any phase, an output device that fills its own buffer at once as it starts, callbacks that
// run late.
const Schedule EQUAL_CLOCKS[] = {
    {"480 in / 960 out", 1.0, 480, 960, 5000.0},
    {"phase 0", 1.0, 480, 960, 0.0},
    {"phase 1 us", 1.0, 480, 960, 1.0},
    {"phase 9999 us", 1.0, 480, 960, 9999.0},
    {"phase 19999 us", 1.0, 480, 960, 19999.0},
    {"output takes three buffers at its start", 1.0, 480, 960, 5000.0, 3},
    {"output starts 200 ms after the input", 1.0, 480, 960, 200000.0},
    {"1024 in / 1024 out", 1.0, 1024, 1024, 3000.0},
    {"441 in / 960 out, phase 0", 1.0, 441, 960, 0.0},
    {"callbacks up to 1 ms late", 1.0, 480, 960, 5000.0, 2, 1000.0},
    {"the server's blocks of 481 samples", 1.0, 480, 960, 5000.0, 1, 0.0, 481},
    {"the server's blocks of 481, callbacks late", 1.0, 480, 960, 5000.0, 2, 1000.0, 481},
    // Each capture buffer up to 10 ms later than the one before over 4.8 s, then on time again,
    // and every callback held back by up to 3 ms besides.
    {"the server's blocks of 481, callbacks 3 ms late", 1.0, 480, 960, 5000.0, 1, 3000.0, 481},
    // The same, started in the middle of that wander: the start's measure is 5 ms off.
    {"blocks of 481 from mid-wander, callbacks 3 ms late", 1.0, 480, 960, 5000.0, 1, 3000.0, 481, 240},
};
// The wander of a server's blocks and a busy machine's late callbacks (and the same from mid-wander).
constexpr std::size_t WANDER = std::size(EQUAL_CLOCKS) - 2;

// One clock for both devices: the correction stays still from the start, whatever the buffers,
// and bypass plays the microphone bit for bit after the start's silence and fade-in (a 15 kHz tone
// at its level).
TEST(WorkerDrift, EqualClocksGiveABitExactCopyFromTheStartOnAnyBufferSchedule) {
    const auto x = test::noise(30 * SAMPLE_RATE, 0.1, 21);
    for (const Schedule& s : EQUAL_CLOCKS) {
        SCOPED_TRACE(s.name);
        const ScheduleRun run = run_schedule(x, s);
        EXPECT_EQ(run.silence_after_start, 0u);
        EXPECT_EQ(run.dropped, 0u);
        std::size_t resampled = 0;
        for (float step : run.steps) resampled += step != 1.0f;
        EXPECT_EQ(resampled, 0u) << "frames resampled of " << run.steps.size();
        // Within the wide band from the start, and the narrow one once the timelines have rates.
        for (std::size_t f = 0; f < run.backlog.size(); ++f)
            ASSERT_NEAR(static_cast<double>(run.backlog[f]), static_cast<double>(TARGET_BACKLOG),
                        f < 1000 ? DRIFT_WIDE_BAND : DRIFT_DEAD_BAND) << "frame " << f;
        // Silence, the first frame heard fading in, and from then on the microphone sample for
        // sample, at one delay.
        const std::size_t heard = onset(run.played);
        ASSERT_LT(heard, 2 * SAMPLE_RATE);
        const std::size_t delay = heard - run.first_frame * FRAME_SIZE;
        ASSERT_GT(run.played.size(), 25 * SAMPLE_RATE);
        for (std::size_t i = heard; i < heard + FADE_SAMPLES; ++i) ASSERT_LT(std::fabs(run.played[i]), std::fabs(x[i - delay]) + 1e-9f);
        for (std::size_t i = heard + FADE_SAMPLES; i < run.played.size(); ++i)
            ASSERT_EQ(run.played[i], x[i - delay]) << "sample " << i;
    }
    const auto tone = test::sine(20 * SAMPLE_RATE, 15000.0, 0.5);
    const ScheduleRun run = run_schedule(tone, EQUAL_CLOCKS[0]);
    const std::span<const float> from_start = std::span(run.played).subspan(onset(run.played) + FADE_SAMPLES, 15 * SAMPLE_RATE);
    EXPECT_NEAR(20.0f * std::log10(rms(from_start) / (0.5f / std::sqrt(2.0f))), 0.0f, 0.1f);
}

// A capture clock off by 0.5 % down to 0.01 % is followed from the start: the ring never runs dry
// and nothing is dropped, the backlog stays within two frames beyond the band the correction
// leaves alone and, at 0.5 %, once the correction has settled (SETTLED_FRAMES), within a frame of
// its target;
// the step never changes from one frame to the next by more than the drift, and in the last minute
// of four it stands still at the rate the drift needs (to a tenth of the drift, or the mapping's own
// resolution of 0.001 %). The same when the server's blocks wander and callbacks run late, the
// step then still to 0.02 %.
TEST(WorkerDrift, AClockOffIsFollowedFromTheStartWithASteadyStep) {
    constexpr std::size_t SETTLED_FRAMES = 3000;  // 30 s
    const auto x = test::sine(240 * SAMPLE_RATE, 440.0, 0.25);
    for (double rate : {1.005, 0.995, 1.0005, 0.9995, 1.0001, 0.9999}) {
        for (const std::size_t base : {std::size_t{0}, std::size_t{5}, std::size_t{9}, WANDER, WANDER + 1}) {
            Schedule s = EQUAL_CLOCKS[base];
            s.capture_rate = rate;
            SCOPED_TRACE(testing::Message() << "rate " << rate << ", " << s.name);
            const ScheduleRun run = run_schedule(x, s);
            EXPECT_EQ(run.silence_after_start, 0u);
            EXPECT_EQ(run.dropped, 0u);
            const bool large = std::fabs(rate - 1.0) >= 0.005;
            for (std::size_t f = 0; f < run.backlog.size(); ++f)
                ASSERT_NEAR(static_cast<double>(run.backlog[f]), static_cast<double>(TARGET_BACKLOG),
                            f >= SETTLED_FRAMES && large ? FRAME_SIZE : DRIFT_WIDE_BAND + 2 * FRAME_SIZE) << "frame " << f;
            if (std::getenv("HUSHWAVE_FIGURES")) {
                const auto [lo, hi] = std::ranges::minmax(std::span(run.backlog).subspan(SETTLED_FRAMES));
                const auto [alo, ahi] = std::ranges::minmax(run.backlog);
                const std::span<const float> tail(run.steps.end() - 6000, run.steps.end());
                const auto [slo, shi] = std::ranges::minmax(tail);
                std::printf("FIG rate %.4f %-52s backlog %+lld..%+lld, settled %+lld..%+lld  last-60s step %.6f..%.6f\n",
                            rate, s.name, static_cast<long long>(alo) - 1440, static_cast<long long>(ahi) - 1440,
                            static_cast<long long>(lo) - 1440, static_cast<long long>(hi) - 1440, slo, shi);
            }
            const double drift = std::fabs(rate - 1.0);
            for (std::size_t f = 1; f < run.steps.size(); ++f)
                ASSERT_LE(std::fabs(run.steps[f] - run.steps[f - 1]), drift) << "frame " << f;
            // Which of the wander's on-time buffers the timeline goes by still moves the step a little.
            const double steady = base >= WANDER ? 2e-4 : std::max(drift / 10.0, 2e-5) + 1e-6;
            const std::span<const float> last(run.steps.end() - 6000, run.steps.end());
            const auto [low, high] = std::ranges::minmax(last);
            EXPECT_LE(high - low, steady);
            if (drift >= 0.0005) {
                EXPECT_NEAR(last.back(), rate, steady);
            }
        }
    }
}

}  // namespace
}  // namespace hushwave::audio
