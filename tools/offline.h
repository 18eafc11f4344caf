#pragma once
// Whole-buffer denoising for the command-line tools.
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/denoiser.h"

namespace hushwave::offline {

struct DenoiseOptions {
    EngineKind engine = EngineKind::RNNoise;
    float strength = 1.0f;  // 0 .. 1, blend of engine output and raw input
    bool bypass = false;    // pass the input through untouched
};

// Runs 48 kHz mono samples through a fresh engine frame by frame, as the denoise worker does
// (bypass, then the strength blend below 0.999), and returns as many samples as came in,
// time-aligned with the input: the engine's own delay is removed. The raw signal is delayed by
// the same amount before blending, so a partial strength gives no comb filtering.
// `progress` (optional) is called with the fraction done after each frame.
std::expected<std::vector<float>, std::string> denoise(std::span<const float> input, const DenoiseOptions& options,
                                                       const std::function<void(double)>& progress = {});

}  // namespace hushwave::offline
