// Per-frame cost of the RNNoise engine on non-silent input, as time per frame and real-time
// factor (median of five runs), and the cost of building one engine. The label names the kernel
// in use (HUSHWAVE_CPU_LEVEL=baseline measures the baseline one).
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "rnnoise/kernels.h"
#include "rnnoise/rnnoise_denoiser.h"

namespace {

void BM_RnnoiseProcess(benchmark::State& state) {
    hushwave::rnnoise::RnnoiseDenoiser denoiser;
    hushwave::bench::run_frames(state, denoiser);
    state.SetLabel(std::string("kernel ") + hushwave::rnnoise::active_accumulate_kernel().name);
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
