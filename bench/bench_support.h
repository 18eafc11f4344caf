#pragma once
// Shared benchmark loop over voiced_noise(): time per frame and real-time factor.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "engine/denoiser.h"
#include "engine/denormals.h"
#include "voiced_noise.h"

namespace hushwave::bench {

// Runs consecutive frames through `d` with flush-to-zero set, as the denoise worker runs them;
// reports RTF = processing time / audio time (10 ms a frame).
inline void run_frames(benchmark::State& state, Denoiser& d) {
    const FlushDenormals flush_denormals;
    static const std::vector<float> input = voiced_noise(1000);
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

}  // namespace hushwave::bench
