#pragma once
// Whole-buffer denoising for the command-line tools.
#include <array>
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
// (samples cleaned first: NaN and infinities become 0, levels beyond ±1 are clipped; then bypass,
// then the strength blend below 0.999), and returns as many samples as came in,
// time-aligned with the input: the engine's own delay is removed. The raw signal is delayed by
// the same amount before blending, so a partial strength gives no comb filtering.
// `progress` (optional) is called with the fraction done after each frame.
std::expected<std::vector<float>, std::string> denoise(std::span<const float> input, const DenoiseOptions& options,
                                                       const std::function<void(double)>& progress = {});

// denoise_with, one block at a time: takes any number of 48 kHz samples per call and gives back
// the cleaned samples that are ready; after finish(), exactly as many samples came out as went in,
// the same ones denoise_with gives for the whole buffer. Allocates only at construction (and
// when `out` grows).
class StreamDenoiser {
public:
    StreamDenoiser(Denoiser& denoiser, std::size_t delay, const DenoiseOptions& options);
    // Appends the cleaned samples now ready to `out`.
    void push(std::span<const float> in, std::vector<float>& out);
    // Flushes the processor's delay and appends the rest.
    void finish(std::vector<float>& out);

private:
    void run_frame(std::vector<float>& out);

    Denoiser& denoiser_;
    DenoiseOptions options_;
    std::size_t delay_;
    std::vector<float> dry_;  // the last `delay_` raw samples, then the frame being filled
    std::size_t filled_ = 0;  // samples of the current frame
    std::size_t to_skip_;     // outputs still to drop: the processor's delay
    std::size_t taken_ = 0, given_ = 0;
    std::array<float, FRAME_SIZE> processed_{};
};

// The same with a given frame processor whose delay is `delay` samples (options.engine unused).
std::vector<float> denoise_with(Denoiser& denoiser, std::size_t delay, std::span<const float> input,
                                const DenoiseOptions& options, const std::function<void(double)>& progress = {});

// The sample rates denoise_file accepts, in Hz.
inline constexpr int MIN_FILE_RATE = 8000;
inline constexpr int MAX_FILE_RATE = 384000;

// Reads INPUT (any rate from MIN_FILE_RATE to MAX_FILE_RATE, any channel count), denoises it at 48 kHz as above and writes OUTPUT
// at the input's rate, mono, in the format its extension names; never leaves a partial file.
// Works block by block (a 48 kHz file is never resampled), so memory stays small for any length.
// With `show_progress`, draws a progress bar and the real-time factor on standard error.
std::expected<void, std::string> denoise_file(const std::string& input, const std::string& output, Denoiser& denoiser,
                                              std::size_t delay, const DenoiseOptions& options, bool show_progress);

}  // namespace hushwave::offline
