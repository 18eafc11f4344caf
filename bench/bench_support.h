#pragma once
// Shared benchmark input and loop: seeded noise plus a voiced tone (120 Hz with harmonics), so
// every engine's full path runs on every frame; time per frame and real-time factor.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "engine/denoiser.h"

namespace hushwave::bench {

inline std::vector<float> voiced_noise(std::size_t frames) {
    std::vector<float> x(frames * FRAME_SIZE);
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

// Runs consecutive frames through `d`; reports RTF = processing time / audio time (10 ms a frame).
inline void run_frames(benchmark::State& state, Denoiser& d) {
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
