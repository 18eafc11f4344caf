// Per-frame cost of the RNNoise engine on non-silent input, as time per frame and real-time
// factor (median of five runs), and the cost of building one engine.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "rnnoise/rnnoise_denoiser.h"

namespace {

void BM_RnnoiseProcess(benchmark::State& state) {
    hushwave::rnnoise::RnnoiseDenoiser denoiser;
    hushwave::bench::run_frames(state, denoiser);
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
