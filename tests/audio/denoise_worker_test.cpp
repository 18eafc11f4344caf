#include "audio/denoise_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "audio/callbacks.h"
#include "audio/test_denoisers.h"
#include "engine/create_denoiser.h"
#include "support/signals.h"

namespace hushwave::audio {
namespace {

// A worker with a CountingDenoiser between two rings whose other ends the test holds. The playback
// ring starts with TARGET_BACKLOG zeros, as in the pipeline, so the first frame's step is exactly 1.
struct WorkerRig {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<SharedControls> controls = std::make_shared<SharedControls>();
    std::optional<RingProducer> capture;
    std::optional<RingConsumer> playback;
    std::optional<DenoiseWorker> worker;

    std::shared_ptr<EngineMailbox> mailbox = std::make_shared<EngineMailbox>();

    WorkerRig() {
        auto [capture_producer, capture_consumer] = make_ring(RING_CAPACITY);
        auto [playback_producer, playback_consumer] = make_ring(RING_CAPACITY);
        playback_producer.push(std::vector<float>(TARGET_BACKLOG, 0.0f));
        capture.emplace(std::move(capture_producer));
        playback.emplace(std::move(playback_consumer));
        worker.emplace(std::make_unique<test::CountingDenoiser>(calls), std::move(capture_consumer),
                       std::move(playback_producer), controls, mailbox);
    }
    // Everything the worker queued after the initial silence.
    std::vector<float> output() {
        std::vector<float> out(playback->queued());
        playback->pop(out);
        return {out.begin() + TARGET_BACKLOG, out.end()};
    }
};

float rms(std::span<const float> x) {
    float sum = 0.0f;
    for (float s : x) sum += s * s;
    return std::sqrt(sum / static_cast<float>(x.size()));
}

}  // namespace

TEST(DenoiseWorker, TakesAnEngineHandedOverAtTheNextFrameAndGivesTheOldOneBack) {
    WorkerRig rig;
    const auto frame = test::sine(FRAME_SIZE, 440.0, 0.25);
    rig.capture->push(frame);
    ASSERT_TRUE(rig.worker->run_pass());
    EXPECT_EQ(rig.calls->load(), 1);

    auto new_calls = std::make_shared<std::atomic<int>>(0);
    rig.mailbox->incoming.store(new test::CountingDenoiser(new_calls));
    EXPECT_FALSE(rig.worker->run_pass());  // nothing queued: the hand-over waits for a frame
    EXPECT_NE(rig.mailbox->incoming.load(), nullptr);
    rig.capture->push(frame);
    ASSERT_TRUE(rig.worker->run_pass());
    EXPECT_EQ(rig.calls->load(), 1);  // the old engine ran no more
    EXPECT_EQ(new_calls->load(), 1);
    EXPECT_EQ(rig.mailbox->incoming.load(), nullptr);
    ASSERT_NE(rig.mailbox->outgoing.load(), nullptr);  // the replaced engine, for the GUI thread
    delete rig.mailbox->outgoing.exchange(nullptr);
}

TEST(DenoiseWorker, BlendsByStrengthOrPassesRawWhenBypassed) {
    struct Case {
        const char* name;
        bool bypass;
        float strength;
    };
    const Case cases[] = {
        {"bypass", true, 0.5f},
        {"full strength", false, 1.0f},
        {"0.999 counts as full", false, 0.999f},
        {"half", false, 0.5f},
        {"zero strength still runs the engine", false, 0.0f},
    };
    const auto raw = test::noise(FRAME_SIZE, 0.1, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> expected(FRAME_SIZE);
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
            const float engine = -2.0f * raw[i];
            if (c.bypass)
                expected[i] = raw[i];
            else if (c.strength >= 0.999f)
                expected[i] = engine;
            else
                expected[i] = engine * c.strength + raw[i] * (1.0f - c.strength);
        }
        if (c.strength == 0.0f) {
            EXPECT_EQ(expected, std::vector<float>(raw.begin(), raw.end()));
        }

        WorkerRig rig;
        rig.controls->bypass = c.bypass;
        rig.controls->strength = c.strength;
        rig.capture->push(raw);
        ASSERT_TRUE(rig.worker->run_pass());
        EXPECT_EQ(rig.calls->load(), c.bypass ? 0 : 1);
        EXPECT_FLOAT_EQ(rig.controls->output_level.load(), rms(expected));
        // At step 1.0 the first frame yields samples 0..478 exactly (the last waits for the next frame).
        EXPECT_EQ(rig.output(), std::vector<float>(expected.begin(), expected.end() - 1));
    }
}

TEST(DenoiseWorker, ProcessesQueuedFramesBackToBackAndIdlesBelowOneFrame) {
    WorkerRig rig;
    rig.capture->push(test::noise(5 * FRAME_SIZE + 479, 0.1, 6));
    for (int pass = 0; pass < 5; ++pass) EXPECT_TRUE(rig.worker->run_pass()) << "pass " << pass;
    EXPECT_FALSE(rig.worker->run_pass());  // 479 waiting: idle
    EXPECT_EQ(rig.calls->load(), 5);
    EXPECT_EQ(rig.capture->queued(), 479u);
    // Five frames out, less what the drift correction took while the backlog rose above target.
    const std::size_t produced = rig.output().size();
    EXPECT_GT(produced, 5 * FRAME_SIZE - 40);
    EXPECT_LT(produced, 5 * FRAME_SIZE);
}

TEST(DenoiseWorker, SwitchingBypassLeavesTheEngineWhereItStopped) {
    WorkerRig rig;
    const auto raw = test::noise(4 * FRAME_SIZE, 0.1, 7);
    rig.capture->push(raw);
    for (bool bypass : {false, true, true, false}) {
        rig.controls->bypass = bypass;
        ASSERT_TRUE(rig.worker->run_pass());
    }
    EXPECT_EQ(rig.calls->load(), 2);
}

TEST(DenoiseWorker, DriftCorrectionSaturatesWhenNobodyPlays) {
    WorkerRig rig;
    const std::vector<float> frame(FRAME_SIZE, 0.25f);
    for (int pass = 0; pass < 300; ++pass) {
        rig.capture->push(frame);
        ASSERT_TRUE(rig.worker->run_pass());
        EXPECT_GE(rig.worker->resampler().position(), -1.0f);
        EXPECT_LT(rig.worker->resampler().position(), 0.04f);
    }
    // The backlog, low-passed over 2 s, is far above 4440 by now: the clamp holds the step at
    // 1/0.97, ~466 samples a frame.
    EXPECT_EQ(rig.worker->resampler().step(), drift_step(4440));
    const std::vector<float> out = rig.output();
    for (float s : out) ASSERT_EQ(s, -0.5f);
}

// The thread body: one ReadyMessage (ready, the engine's text, or none at all when building throws),
// then frames until the stop flag.
TEST(DenoiseWorkerThread, SendsOneReadyMessageThenRunsUntilStopped) {
    struct Case {
        const char* name;
        EngineBuilder build;
        std::optional<std::string> error;  // nullopt: ready
        bool broken;
    };
    const Case cases[] = {
        {"ready", test::counting_engine, std::nullopt, false},
        {"engine error", test::failing_engine, "test engine refused to load", false},
        {"engine throws", test::throwing_engine, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [capture_producer, capture_consumer] = make_ring(RING_CAPACITY);
        auto [playback_producer, playback_consumer] = make_ring(RING_CAPACITY);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto controls = std::make_shared<SharedControls>();
        std::promise<ReadyMessage> ready;
        auto message = ready.get_future();
        std::thread worker(run_denoise_worker, WorkerStart{std::move(ready), std::move(capture_consumer),
                                                           std::move(playback_producer), controls, stop,
                                                           EngineKind::RNNoise, c.build, nullptr, nullptr,
                                                           nullptr, nullptr});
        if (c.broken) {
            EXPECT_THROW(message.get(), std::future_error);
            worker.join();
            continue;
        }
        const ReadyMessage got = message.get();
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.error);
            worker.join();  // ends on its own
            continue;
        }
        ASSERT_TRUE(got.has_value());
        capture_producer.push(std::vector<float>(3 * FRAME_SIZE, 0.5f));
        while (playback_consumer.queued() < 3 * FRAME_SIZE - 1) std::this_thread::sleep_for(IDLE_SLEEP);
        EXPECT_FLOAT_EQ(controls->output_level.load(), 1.0f);  // -2 × 0.5
        stop->store(true, std::memory_order_release);
        worker.join();
    }
}

namespace {

std::atomic<bool> g_subnormal_flushed{false};

// An engine builder that looks at how the worker thread treats subnormal numbers.
std::expected<std::unique_ptr<Denoiser>, std::string> probing_engine(EngineKind kind) {
    volatile float tiny = 1e-39f;  // subnormal
    const float half = tiny * 0.5f;
    g_subnormal_flushed = half == 0.0f;
    return test::counting_engine(kind);
}

}  // namespace

// After sound, exact silence leaves filter memories decaying through the subnormal range, where
// every operation costs tens of cycles: the worker's thread flushes them to zero.
TEST(DenoiseWorkerThread, FlushesSubnormalsToZero) {
    auto [capture_producer, capture_consumer] = make_ring(RING_CAPACITY);
    auto [playback_producer, playback_consumer] = make_ring(RING_CAPACITY);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::promise<ReadyMessage> ready;
    auto message = ready.get_future();
    std::thread worker(run_denoise_worker, WorkerStart{std::move(ready), std::move(capture_consumer), std::move(playback_producer),
                                                       std::make_shared<SharedControls>(), stop, EngineKind::RNNoise,
                                                       probing_engine, nullptr, nullptr, nullptr, nullptr});
    EXPECT_TRUE(message.get().has_value());
    stop->store(true, std::memory_order_release);
    worker.join();
    EXPECT_TRUE(g_subnormal_flushed);
    volatile float tiny = 1e-39f;
    EXPECT_NE(tiny * 0.5f, 0.0f);  // this thread is left as it was
}

namespace {

// The live path with a real engine: mono samples through the capture callback into the ring, the
// worker's passes, the playback ring; returns what the worker queued after the initial silence.
std::vector<float> through_worker(EngineKind kind, std::span<const float> input) {
    auto controls = std::make_shared<SharedControls>();
    auto [capture_producer, capture_consumer] = make_ring(RING_CAPACITY);
    auto [playback_producer, playback_consumer] = make_ring(RING_CAPACITY);
    playback_producer.push(std::vector<float>(TARGET_BACKLOG, 0.0f));
    CaptureCallback capture(std::move(capture_producer), controls, 1, FRAME_SIZE);
    auto engine = create_denoiser(kind);
    require(engine.has_value(), "engine failed to build");
    DenoiseWorker worker(std::move(*engine), std::move(capture_consumer), std::move(playback_producer), controls);
    std::vector<float> out, chunk;
    for (std::size_t at = 0; at < input.size(); at += FRAME_SIZE) {
        capture(input.subspan(at, FRAME_SIZE));
        while (worker.run_pass()) {
        }
        chunk.resize(playback_consumer.queued());
        playback_consumer.pop(chunk);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return {out.begin() + TARGET_BACKLOG, out.end()};
}

}  // namespace

// One bad sample from a device must not end denoising for the rest of the call: NaN and infinities
// count as 0, absurd levels are clamped to full scale, and a second after the burst the output is
// what the same input without the burst gives. After input held at an offset (a DC step), a
// full-scale square wave or clipping of up to 2 s, the same holds 2 s after its end.
TEST(DenoiseWorkerHostileInput, BurstsLeaveTheOutputFiniteAndRecoverWithinOneSecond) {
    constexpr std::size_t FRAMES = 600, BURST_FRAME = 100, SECOND = 100;
    constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN(), INF = std::numeric_limits<float>::infinity();
    const std::vector<float> clean = test::speech_like(FRAMES * FRAME_SIZE, 21);

    enum class Shape { fill, square, clip };
    struct Burst {
        const char* name;
        float value;
        std::size_t length;  // samples from the burst's start
        bool every_second;   // repeated every 100 frames from frame 100 on
        Shape shape = Shape::fill;
    };
    const Burst bursts[] = {
        {"one NaN", NAN_F, 1, false},
        {"one +Inf", INF, 1, false},
        {"one -Inf", -INF, 1, false},
        {"one 1e30", 1e30f, 1, false},
        {"a frame of NaN", NAN_F, FRAME_SIZE, false},
        {"a frame of +Inf", INF, FRAME_SIZE, false},
        {"a frame of -Inf", -INF, FRAME_SIZE, false},
        {"a frame of 1e30", 1e30f, FRAME_SIZE, false},
        {"a NaN every 100 frames", NAN_F, 1, true},
        {"0.1 s of DC at +1.0", 1.0f, 4800, false},
        {"0.5 s of DC at +1.0", 1.0f, 24000, false},
        {"2 s of DC at +0.3", 0.3f, 96000, false},
        {"0.5 s of a full-scale 100 Hz square wave", 1.0f, 24000, false, Shape::square},
        {"0.5 s clipped (x50)", 50.0f, 24000, false, Shape::clip},
    };
    for (EngineKind kind : {EngineKind::RNNoise, EngineKind::DeepFilterNet}) {
        const char* engine = kind == EngineKind::RNNoise ? "RNNoise" : "DeepFilterNet";
        const std::vector<float> reference = through_worker(kind, clean);
        for (const Burst& b : bursts) {
            SCOPED_TRACE(std::string(engine) + ", " + b.name);
            std::vector<float> input = clean;
            for (std::size_t frame = BURST_FRAME; frame < FRAMES; frame += b.every_second ? SECOND : FRAMES) {
                const std::size_t first = frame * FRAME_SIZE + 123 * (b.length == 1);
                for (std::size_t i = first; i < first + b.length; ++i) {
                    switch (b.shape) {
                        case Shape::fill: input[i] = b.value; break;
                        case Shape::square: input[i] = (i / 240) % 2 ? b.value : -b.value; break;
                        case Shape::clip: input[i] = std::clamp(input[i] * b.value, -1.0f, 1.0f); break;
                    }
                }
            }
            const std::vector<float> out = through_worker(kind, input);
            ASSERT_EQ(out.size(), reference.size());
            std::size_t non_finite = 0;
            for (float s : out) non_finite += !std::isfinite(s);
            EXPECT_EQ(non_finite, 0u);
            float before = 0.0f;
            for (std::size_t i = 0; i < (BURST_FRAME - 1) * FRAME_SIZE; ++i) before = std::max(before, std::fabs(out[i] - reference[i]));
            EXPECT_EQ(before, 0.0f);  // identical until the burst
            // A second after a burst (half a second when the next follows a second later; 2 s
            // after the end of a long one) the output is the clean run's to within an error 20 dB
            // below it, over the next second. Not closer: a full-scale frame is a loud event the
            // engines rightly remember a while (their running normalisations decay by 0.99 a
            // frame, a time constant of one second, and stage decisions on lsnr thresholds may flip
            // a frame or two). Poisoned or stuck engines miss it by far.
            const bool long_burst = b.length > FRAME_SIZE;
            const std::size_t burst_frames = long_burst ? b.length / FRAME_SIZE : 0;
            const std::size_t delay = b.every_second ? SECOND / 2 : long_burst ? burst_frames + 2 * SECOND : SECOND;
            const std::size_t length = b.every_second ? SECOND / 2 : SECOND;
            for (std::size_t frame = BURST_FRAME; frame + delay + length <= FRAMES; frame += b.every_second ? SECOND : FRAMES) {
                double error = 0.0, energy = 0.0;
                for (std::size_t i = (frame + delay) * FRAME_SIZE; i < (frame + delay + length) * FRAME_SIZE - 1; ++i) {
                    error += (out[i] - reference[i]) * (out[i] - reference[i]);
                    energy += reference[i] * reference[i];
                }
                EXPECT_LT(10.0 * std::log10(error / energy), -20.0) << "after the burst at frame " << frame;
            }
        }
    }
}

}  // namespace hushwave::audio
