// Per-frame cost of the RNNoise engine on non-silent input, as time per frame and real-time
// factor (median of five runs), and the cost of building one engine. The label names the kernel
// in use (HUSHWAVE_CPU_LEVEL=baseline measures the baseline one).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "bench_support.h"
#include "rnnoise/fft.h"
#include "rnnoise/kernels.h"
#include "rnnoise/rnnoise_denoiser.h"

namespace {

void BM_RnnoiseProcess(benchmark::State& state) {
    hushwave::rnnoise::RnnoiseDenoiser denoiser;
    hushwave::bench::run_frames(state, denoiser);
    state.SetLabel(std::string("cpu level ") + hushwave::nn::cpu_level_name(hushwave::nn::cpu_level()) + ", network kernel " +
                   hushwave::rnnoise::active_accumulate_kernel().name + ", transforms " + hushwave::rnnoise::active_fft_kernel().name);
}
BENCHMARK(BM_RnnoiseProcess)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A muted microphone after speech: exact zeros after one second of sound, with flush-to-zero off
// (argument 0) and on (1). Without it the high-pass memories settle in the subnormal range.
void BM_RnnoiseMutedAfterSound(benchmark::State& state) {
    std::optional<hushwave::FlushDenormals> flush_denormals;
    if (state.range(0) != 0) flush_denormals.emplace();
    hushwave::rnnoise::RnnoiseDenoiser denoiser;
    const std::vector<float> sound = hushwave::bench::voiced_noise(100);
    std::array<float, hushwave::FRAME_SIZE> out{};
    for (std::size_t f = 0; f < 100; ++f)
        denoiser.process(std::span<const float, hushwave::FRAME_SIZE>(sound.data() + f * hushwave::FRAME_SIZE, hushwave::FRAME_SIZE), out);
    const std::array<float, hushwave::FRAME_SIZE> zeros{};
    for (int f = 0; f < 500; ++f) denoiser.process(zeros, out);  // let the memories decay
    for (auto _ : state) {
        denoiser.process(zeros, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RnnoiseMutedAfterSound)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RnnoiseCreate(benchmark::State& state) {
    for (auto _ : state) {
        hushwave::rnnoise::RnnoiseDenoiser denoiser;
        benchmark::DoNotOptimize(&denoiser);
    }
}
BENCHMARK(BM_RnnoiseCreate)->Unit(benchmark::kMicrosecond);

}  // namespace
