// Counts heap allocations on the audio path: the worker's passes and both callbacks.
#include <gtest/gtest.h>

#include "audio/callbacks.h"
#include "audio/denoise_worker.h"
#include "audio/test_denoisers.h"
#include "support/alloc_counter.h"
#include "support/signals.h"

namespace hushwave::audio {

TEST(AudioPathAllocations, WorkerPassesAndCallbacksAllocateNothing) {
    auto controls = std::make_shared<SharedControls>();
    auto [capture_producer, capture_consumer] = make_ring(RING_CAPACITY);
    auto [playback_producer, playback_consumer] = make_ring(RING_CAPACITY);
    playback_producer.push(std::vector<float>(TARGET_BACKLOG, 0.0f));
    CaptureCallback capture(std::move(capture_producer), controls, 2, FRAME_SIZE);
    PlaybackCallback playback(std::move(playback_consumer), 2, FRAME_SIZE);
    DenoiseWorker worker(std::make_unique<test::CountingDenoiser>(std::make_shared<std::atomic<int>>(0)),
                         std::move(capture_consumer), std::move(playback_producer), controls);
    const auto input = test::noise(2 * FRAME_SIZE, 0.1, 9);  // stereo, 480 frames
    std::vector<float> output(2 * FRAME_SIZE);
    std::vector<float> odd_output(2 * 300);

    test::counting_allocations = true;
    for (int buffer = 0; buffer < 300; ++buffer) {
        controls->bypass.store(buffer % 7 == 0, std::memory_order_relaxed);
        controls->strength.store(buffer % 3 == 0 ? 0.5f : 1.0f, std::memory_order_relaxed);
        capture(input);
        while (worker.run_pass()) {
        }
        playback(buffer % 5 == 0 ? std::span<float>(odd_output) : std::span<float>(output));
    }
    test::counting_allocations = false;
    EXPECT_EQ(test::allocation_count, 0);
}

}  // namespace hushwave::audio
