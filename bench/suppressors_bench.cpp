// Speed table: per-10-ms-frame cost of each engine and of the peer suppressors, in one run so the
// ratios come from the same conditions. Input: seeded noise plus a voiced tone.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "nn/cpu_dispatch.h"
#include "engine/create_denoiser.h"
#include "peers.h"

namespace {

void BM_Engine(benchmark::State& state, hushwave::EngineKind kind) {
    auto d = hushwave::create_denoiser(kind);
    if (!d) {
        state.SkipWithError(d.error().c_str());
        return;
    }
    hushwave::bench::run_frames(state, **d);
    state.SetLabel(std::string("cpu level ") + hushwave::nn::cpu_level_name(hushwave::nn::cpu_level()));
}

void BM_Peer(benchmark::State& state, const char* name) {
    auto p = hushwave::peers::create_peer(name);
    if (!p) {
        state.SkipWithError(p.error().c_str());
        return;
    }
    hushwave::bench::run_frames(state, *p->denoiser);
}

BENCHMARK_CAPTURE(BM_Engine, rnnoise, hushwave::EngineKind::RNNoise)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Engine, deepfilternet, hushwave::EngineKind::DeepFilterNet)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Peer, speexdsp, "speex")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Peer, webrtc_ns, "webrtc")->Unit(benchmark::kMicrosecond);

}  // namespace
