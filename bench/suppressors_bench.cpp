// Speed table: per-10-ms-frame cost of each engine and of the peer suppressors, in one run so the
// ratios come from the same conditions. Input: seeded noise plus a voiced tone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/create_denoiser.h"
#include "peers.h"

namespace {

using hushwave::FRAME_SIZE;

std::vector<float> voiced_noise() {
    std::vector<float> x(500 * FRAME_SIZE);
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

void run_frames(benchmark::State& state, hushwave::Denoiser& d) {
    static const std::vector<float> input = voiced_noise();
    std::array<float, FRAME_SIZE> out{};
    const std::size_t frames = input.size() / FRAME_SIZE;
    std::size_t f = 0;
    for (auto _ : state) {
        d.process(std::span<const float, FRAME_SIZE>(input.data() + f * FRAME_SIZE, FRAME_SIZE), out);
        benchmark::DoNotOptimize(out.data());
        f = (f + 1) % frames;
    }
    state.counters["RTF"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.010,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Engine(benchmark::State& state, hushwave::EngineKind kind) {
    auto d = hushwave::create_denoiser(kind);
    if (!d) {
        state.SkipWithError(d.error().c_str());
        return;
    }
    run_frames(state, **d);
}

void BM_Peer(benchmark::State& state, const char* name) {
    auto p = hushwave::peers::create_peer(name);
    if (!p) {
        state.SkipWithError(p.error().c_str());
        return;
    }
    run_frames(state, *p->denoiser);
}

BENCHMARK_CAPTURE(BM_Engine, rnnoise, hushwave::EngineKind::RNNoise)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Engine, deepfilternet, hushwave::EngineKind::DeepFilterNet)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Peer, speexdsp, "speex")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Peer, webrtc_ns, "webrtc")->Unit(benchmark::kMicrosecond);

}  // namespace
