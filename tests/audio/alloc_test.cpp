// Counts heap calls on the audio path at the C library's level: each real engine inside the real
// worker, with both callbacks, on a fresh thread (as the pipeline runs it) from the first frame.
#include <gtest/gtest.h>

#include <thread>

#include "audio/callbacks.h"
#include "audio/denoise_worker.h"
#include "engine/create_denoiser.h"
#include "support/alloc_counter.h"
#include "support/signals.h"

namespace hushwave::audio {

TEST(AudioPathAllocations, RealEnginesInTheWorkerAllocateNothingFromTheFirstFrame) {
    for (EngineKind kind : {EngineKind::RNNoise, EngineKind::DeepFilterNet}) {
        SCOPED_TRACE(kind == EngineKind::RNNoise ? "RNNoise" : "DeepFilterNet");
        long allocations = -1, frees = -1;
        std::thread worker_thread([&] {
            auto controls = std::make_shared<SharedControls>();
            auto [capture_producer, capture_consumer] = make_ring(RING_CAPACITY);
            auto [playback_producer, playback_consumer] = make_ring(RING_CAPACITY);
            playback_producer.push(std::vector<float>(TARGET_BACKLOG, 0.0f));
            auto clocks = std::make_shared<StreamClocks>();  // the worker primes, then fades in
            CaptureCallback capture(std::move(capture_producer), controls, 2, FRAME_SIZE, clocks);
            PlaybackCallback playback(std::move(playback_consumer), 2, FRAME_SIZE, clocks);
            auto engine = create_denoiser(kind);
            ASSERT_TRUE(engine) << engine.error();
            DenoiseWorker worker(std::move(*engine), std::move(capture_consumer), std::move(playback_producer), controls,
                                 nullptr, clocks);
            auto input = test::noise(2 * FRAME_SIZE, 0.1, 9);  // stereo, 480 frames
            std::vector<float> quiet(2 * FRAME_SIZE, 0.0f);     // the engines' quiet paths too
            std::vector<float> output(2 * FRAME_SIZE);
            std::vector<float> odd_output(2 * 300);

            test::counting_allocations = true;
            for (int buffer = 0; buffer < 300; ++buffer) {
                controls->bypass.store(buffer % 7 == 6, std::memory_order_relaxed);
                controls->strength.store(buffer % 3 == 0 ? 0.5f : 1.0f, std::memory_order_relaxed);
                capture(buffer >= 100 && buffer < 140 ? quiet : input);
                while (worker.run_pass()) {
                }
                playback(buffer % 5 == 0 ? std::span<float>(odd_output) : std::span<float>(output));
                if (buffer == 250) playback.fade_out();
            }
            test::counting_allocations = false;
            allocations = test::allocation_count;
            frees = test::free_count;
        });
        worker_thread.join();
        EXPECT_EQ(allocations, 0);
        EXPECT_EQ(frees, 0);
    }
}

}  // namespace hushwave::audio
