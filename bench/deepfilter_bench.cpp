// DeepFilterNet engine costs: DfTract::process per frame with both decoders running, and the
// construction of a DeepFilterDenoiser: the first (unpack the built-in bundle, prepare three
// networks, build a stream) and every later one (a stream of the shared model). The
// per-frame labels name the kernel set in use (HUSHWAVE_CPU_LEVEL=baseline measures the baseline one).
#include <benchmark/benchmark.h>

#include <limits>
#include <string>
#include <vector>

#include "bench_support.h"
#include "deepfilter/deepfilter_denoiser.h"
#include "df_every_stage.h"
#include "nn/kernels.h"

namespace {

using hushwave::FRAME_SIZE;
namespace df = hushwave::deepfilter;

void BM_DfTractProcess(benchmark::State& state) {
    const auto bundle = df::load_builtin_bundle();
    const auto settings = hushwave::bench::df_every_stage_settings();
    auto engine = df::DfTract::create(bundle, settings);
    if (!engine) {
        state.SkipWithError(engine.error().c_str());
        return;
    }
    const auto input = hushwave::bench::voiced_noise(500);
    std::vector<float> out(FRAME_SIZE);
    const std::size_t frames = input.size() / FRAME_SIZE;
    std::size_t f = 0;
    const hushwave::FlushDenormals flush_denormals;  // as on the denoise worker
    for (auto _ : state) {
        auto lsnr = engine->process(std::span(input).subspan(f * FRAME_SIZE, FRAME_SIZE), out);
        benchmark::DoNotOptimize(lsnr);
        benchmark::DoNotOptimize(out.data());
        f = (f + 1) % frames;
    }
    state.counters["RTF"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.010,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(std::string("kernels ") + hushwave::nn::kernels::active_kernel_set().name);
}
BENCHMARK(BM_DfTractProcess)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The three networks alone (feature extraction included), one frame per step with both decoders:
// what the ONNX Runtime comparison (scripts/bench_ort.sh) sets against whole-sequence runs.
void BM_NetworksStep(benchmark::State& state) {
    const auto bundle = df::load_builtin_bundle();
    const auto settings = hushwave::bench::df_every_stage_settings();
    const df::ConfigReader config(bundle.config);
    auto nets = df::DfNetworks::prepare(bundle, config, settings);
    if (!nets) {
        state.SkipWithError(nets.error().c_str());
        return;
    }
    std::vector<df::StftState> states;
    states.emplace_back(48000, 960, FRAME_SIZE, 32, 2);
    states[0].init_band_means();
    states[0].init_bin_scales(96);
    const auto input = hushwave::bench::voiced_noise(500);
    const std::size_t frames = input.size() / FRAME_SIZE;
    std::vector<std::vector<df::Complex>> spectra(frames, std::vector<df::Complex>(481));
    for (std::size_t f = 0; f < frames; ++f) states[0].analyse(std::span(input).subspan(f * FRAME_SIZE, FRAME_SIZE), spectra[f]);
    std::size_t f = 0;
    for (auto _ : state) {
        auto stages = nets->run_networks(spectra[f], states, 0.99f, settings);
        benchmark::DoNotOptimize(stages);
        f = (f + 1) % frames;
    }
    state.SetLabel(std::string("kernels ") + hushwave::nn::kernels::active_kernel_set().name);
}
BENCHMARK(BM_NetworksStep)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// What a Start costs the engine: a new DeepFilterDenoiser of the built-in model, which the first
// engine prepared and every later one shares (only the stream's buffers and states are built).
void BM_DeepFilterDenoiserCreate(benchmark::State& state) {
    if (!df::builtin_model()) state.SkipWithError("the built-in model does not load");
    for (auto _ : state) {
        auto d = df::DeepFilterDenoiser::create();
        if (!d) state.SkipWithError(d.error().c_str());
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_DeepFilterDenoiserCreate)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// What the first Start costs: unpacking the built-in bundle and preparing its model, then a stream.
void BM_DeepFilterFirstCreate(benchmark::State& state) {
    for (auto _ : state) {
        auto model = df::prepare_model({});
        if (!model) state.SkipWithError(model.error().c_str());
        df::DeepFilterDenoiser d(std::move(*model));
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_DeepFilterFirstCreate)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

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

// The executor's own kernels on their own, for the arithmetic rate the networks could reach on
// this core: GEMM at a pointwise convolution's shape (64 channels × 96 bins × 64 inputs) and a
// square one; GEMV at a GRU layer's shape (768 × 256) over one matrix, which stays in the core's
// second-level cache, and over ten, the size of the five GRU layers' weights per frame (7.9 MB).
void BM_Gemm(benchmark::State& state) {
    const auto m = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1)),
               k = static_cast<std::size_t>(state.range(2));
    std::vector<float> a(m * k, 0.5f), b(k * n, 0.25f), c(m * n);
    for (auto _ : state) {
        hushwave::nn::kernels::gemm(m, n, k, a.data(), k, b.data(), n, c.data(), n, false);
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * static_cast<double>(m * n * k) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    state.SetLabel(std::string("kernels ") + hushwave::nn::kernels::active_kernel_set().name);
}
BENCHMARK(BM_Gemm)->Args({64, 96, 64})->Args({256, 256, 256})->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Gemv(benchmark::State& state) {
    constexpr std::size_t rows = 768, k = 256;
    const auto matrices = static_cast<std::size_t>(state.range(0));
    std::vector<float> w(matrices * rows * k, 0.01f), x(k, 0.5f), y(rows);
    std::size_t i = 0;
    for (auto _ : state) {
        hushwave::nn::kernels::gemv(rows, k, w.data() + i * rows * k, k, x.data(), y.data(), false);
        benchmark::DoNotOptimize(y.data());
        i = (i + 1) % matrices;
    }
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * static_cast<double>(rows * k) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    state.SetLabel(std::string("kernels ") + hushwave::nn::kernels::active_kernel_set().name);
}
BENCHMARK(BM_Gemv)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
