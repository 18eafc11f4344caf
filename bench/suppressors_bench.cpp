// Speed table: per-10-ms-frame cost of each engine and of the peer suppressors, in one run so the
// ratios come from the same conditions. Input: seeded noise plus a voiced tone.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "nn/cpu_dispatch.h"
#include "engine/create_denoiser.h"
#include "engine/engines.h"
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

// One benchmark per engine of the table, named BM_Engine/<its --engine value>.
const bool engines_registered = [] {
    for (const hushwave::EngineInfo& e : hushwave::engines())
        benchmark::RegisterBenchmark((std::string("BM_Engine/") + e.cli_name).c_str(), BM_Engine, e.kind)
            ->Unit(benchmark::kMicrosecond);
    return true;
}();
BENCHMARK_CAPTURE(BM_Peer, speexdsp, "speex")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Peer, webrtc_ns, "webrtc")->Unit(benchmark::kMicrosecond);

}  // namespace
