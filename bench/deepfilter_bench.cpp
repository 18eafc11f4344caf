// DeepFilterNet engine costs: DfTract::process per frame with both decoders running, and the
// construction of a DeepFilterDenoiser (unpack the built-in bundle + prepare three networks).
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "deepfilter/deepfilter_denoiser.h"

namespace {

using hushwave::FRAME_SIZE;
namespace df = hushwave::deepfilter;

std::vector<float> noisy_speechlike() {
    std::vector<float> x(500 * FRAME_SIZE);
    std::mt19937 gen(99);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        double voiced = 0.0;
        for (int h = 1; h <= 10; ++h) voiced += std::sin(2.0 * M_PI * 140.0 * h * t) / h;
        x[i] = static_cast<float>(0.1 * voiced * (0.6 + 0.4 * std::sin(2.0 * M_PI * 3.0 * t))) + noise(gen);
    }
    return x;
}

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
    const auto input = noisy_speechlike();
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
