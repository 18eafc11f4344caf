// Cost of the audio path outside the engine: one denoise-worker pass per 10 ms frame (with an
// engine that only copies), and the capture and playback callbacks per 480-frame stereo buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "audio/callbacks.h"
#include "audio/denoise_worker.h"

namespace {

using namespace hushwave;
using namespace hushwave::audio;

class CopyDenoiser final : public Denoiser {
public:
    void process(std::span<const float, FRAME_SIZE> input, std::span<float, FRAME_SIZE> output) override {
        std::copy(input.begin(), input.end(), output.begin());
    }
    std::size_t delay_samples() const override { return 0; }
};

std::vector<float> noise(std::size_t n) {
    std::mt19937 gen(7);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> x(n);
    for (float& s : x) s = dist(gen);
    return x;
}

// One frame in, one worker pass, the output taken out again: the ring traffic the callbacks would
// otherwise do is included. Arg: 0 full strength, 1 strength 0.5 (blend), 2 bypass.
void BM_WorkerPass(benchmark::State& state) {
    auto controls = std::make_shared<SharedControls>();
    controls->strength = state.range(0) == 1 ? 0.5f : 1.0f;
    controls->bypass = state.range(0) == 2;
    auto [capture_in, capture_out] = make_ring(RING_CAPACITY);
    auto [playback_in, playback_out] = make_ring(RING_CAPACITY);
    playback_in.push(std::vector<float>(TARGET_BACKLOG, 0.0f));
    DenoiseWorker worker(std::make_unique<CopyDenoiser>(), std::move(capture_out), std::move(playback_in), controls);
    const std::vector<float> frame = noise(FRAME_SIZE);
    std::vector<float> drained(FRAME_SIZE + 32);
    for (auto _ : state) {
        capture_in.push(frame);
        benchmark::DoNotOptimize(worker.run_pass());
        // Keep the backlog at its target, as the playback callback does.
        while (playback_out.queued() > TARGET_BACKLOG)
            playback_out.pop(std::span(drained).first(std::min(drained.size(), playback_out.queued() - TARGET_BACKLOG)));
    }
    state.SetLabel(state.range(0) == 0 ? "full strength" : state.range(0) == 1 ? "blend" : "bypass");
}
BENCHMARK(BM_WorkerPass)->Arg(0)->Arg(1)->Arg(2);

void BM_CaptureCallback(benchmark::State& state) {
    auto controls = std::make_shared<SharedControls>();
    auto [producer, consumer] = make_ring(RING_CAPACITY);
    CaptureCallback capture(std::move(producer), controls, 2, FRAME_SIZE);
    const std::vector<float> buffer = noise(2 * FRAME_SIZE);
    std::vector<float> drained(FRAME_SIZE);
    for (auto _ : state) {
        capture(buffer);
        consumer.pop(drained);
    }
}
BENCHMARK(BM_CaptureCallback);

void BM_PlaybackCallback(benchmark::State& state) {
    auto [producer, consumer] = make_ring(RING_CAPACITY);
    PlaybackCallback playback(std::move(consumer), 2, FRAME_SIZE);
    const std::vector<float> mono = noise(FRAME_SIZE);
    std::vector<float> buffer(2 * FRAME_SIZE);
    for (auto _ : state) {
        producer.push(mono);
        playback(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_PlaybackCallback);

}  // namespace
