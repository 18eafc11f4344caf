// DeepFilterNet engine costs: DfTract::process per frame with both decoders running, and the
// construction of a DeepFilterDenoiser (unpack the built-in bundle + prepare three networks).
#include <benchmark/benchmark.h>

#include <limits>
#include <vector>

#include "bench_support.h"
#include "deepfilter/deepfilter_denoiser.h"

namespace {

using hushwave::FRAME_SIZE;
namespace df = hushwave::deepfilter;

void BM_DfTractProcess(benchmark::State& state) {
    const auto bundle = df::load_builtin_bundle();
    auto settings = df::program_settings();
    // Every frame inside both lsnr ranges: encoder, ERB decoder and DF decoder all run.
    settings.min_lsnr_db = -std::numeric_limits<float>::infinity();
    settings.max_erb_lsnr_db = std::numeric_limits<float>::infinity();
    settings.max_df_lsnr_db = std::numeric_limits<float>::infinity();
    auto engine = df::DfTract::create(bundle, settings);
    if (!engine) {
        state.SkipWithError(engine.error().c_str());
        return;
    }
    const auto input = hushwave::bench::voiced_noise(500);
    std::vector<float> out(FRAME_SIZE);
    const std::size_t frames = input.size() / FRAME_SIZE;
    std::size_t f = 0;
    for (auto _ : state) {
        auto lsnr = engine->process(std::span(input).subspan(f * FRAME_SIZE, FRAME_SIZE), out);
        benchmark::DoNotOptimize(lsnr);
        benchmark::DoNotOptimize(out.data());
        f = (f + 1) % frames;
    }
    state.counters["RTF"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.010,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DfTractProcess)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_DeepFilterDenoiserCreate(benchmark::State& state) {
    for (auto _ : state) {
        auto d = df::DeepFilterDenoiser::create();
        if (!d) state.SkipWithError(d.error().c_str());
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_DeepFilterDenoiserCreate)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// The two parts of construction on their own.
void BM_UnpackBuiltinBundle(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(df::load_builtin_bundle());
}
BENCHMARK(BM_UnpackBuiltinBundle)->Unit(benchmark::kMillisecond);

void BM_PrepareNetworks(benchmark::State& state) {
    const auto bundle = df::load_builtin_bundle();
    for (auto _ : state) benchmark::DoNotOptimize(df::DfTract::create(bundle, df::program_settings()));
}
BENCHMARK(BM_PrepareNetworks)->Unit(benchmark::kMillisecond);

}  // namespace
