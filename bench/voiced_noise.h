#pragma once
// Benchmark input: seeded noise plus a voiced tone (120 Hz with harmonics), so every engine's full
// path runs on every frame.
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/frame.h"

namespace hushwave::bench {

inline std::vector<float> voiced_noise(std::size_t frames) {
    std::vector<float> x(frames * FRAME_SIZE);
    std::mt19937 gen(1234);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        double voiced = 0.0;
        for (int h = 1; h <= 8; ++h) voiced += std::sin(2.0 * std::numbers::pi * 120.0 * h * t) / h;
        x[i] = static_cast<float>(0.1 * voiced) + noise(gen);
    }
    return x;
}

}  // namespace hushwave::bench
