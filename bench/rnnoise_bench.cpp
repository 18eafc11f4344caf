// Per-frame cost of the RNNoise engine on non-silent input, as time per frame and real-time factor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "rnnoise/rnnoise_denoiser.h"

namespace {

using hushwave::FRAME_SIZE;

// Ten seconds of seeded noise plus a voiced tone (120 Hz with harmonics), so the network and the
// pitch filter both run on every frame.
std::vector<float> voiced_noise() {
    std::vector<float> x(1000 * FRAME_SIZE);
    std::mt19937 gen(1234);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        double voiced = 0.0;
        for (int h = 1; h <= 8; ++h) voiced += std::sin(2.0 * M_PI * 120.0 * h * t) / h;
        x[i] = static_cast<float>(0.1 * voiced) + noise(gen);
    }
    return x;
}

void BM_RnnoiseProcess(benchmark::State& state) {
    const std::vector<float> input = voiced_noise();
    hushwave::rnnoise::RnnoiseDenoiser denoiser;
    std::array<float, FRAME_SIZE> out{};
    const std::size_t frames = input.size() / FRAME_SIZE;
    std::size_t f = 0;
    for (auto _ : state) {
        denoiser.process(std::span<const float, FRAME_SIZE>(input.data() + f * FRAME_SIZE, FRAME_SIZE), out);
        benchmark::DoNotOptimize(out.data());
        f = (f + 1) % frames;
    }
    // Real-time factor: processing time over audio time (10 ms per frame).
    state.counters["RTF"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.010,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RnnoiseProcess)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RnnoiseCreate(benchmark::State& state) {
    for (auto _ : state) {
        hushwave::rnnoise::RnnoiseDenoiser denoiser;
        benchmark::DoNotOptimize(&denoiser);
    }
}
BENCHMARK(BM_RnnoiseCreate)->Unit(benchmark::kMicrosecond);

}  // namespace
