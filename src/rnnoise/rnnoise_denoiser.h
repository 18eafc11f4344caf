#pragma once
#include <array>
#include <memory>

#include "engine/denoiser.h"
#include "rnnoise/features.h"

namespace hushwave::rnnoise {

// Factor between the pipeline's ±1.0 samples and the engine's 16-bit range.
inline constexpr float SAMPLE_SCALE = 32768.0f;

// The RNNoise engine behind the Denoiser interface: scales frames into the 16-bit range and back
// and drops the voice-activity result. Output lags input by one frame (10 ms). Non-finite input
// samples count as 0 and levels beyond ±MAX_SAMPLE are clamped; should the engine's memories
// turn non-finite anyway, it starts afresh. The output is always finite. After the input was held
// at a constant offset (a DC step: a bump, a plug, a stuck converter) the network's recurrent state
// starts afresh once the input filter's ringing has passed, so the engine is back to what a fresh
// one gives instead of staying off for tens of seconds.
class RnnoiseDenoiser final : public Denoiser {
public:
    RnnoiseDenoiser();
    void process(std::span<const float, FRAME_SIZE> input, std::span<float, FRAME_SIZE> output) override;
    std::size_t delay_samples() const override { return FRAME_SIZE; }

    // Frames after the end of a held offset at which the recurrent state starts afresh: the input
    // high-pass rings for about 100 ms after the step back.
    static constexpr int SETTLE_FRAMES = 12;
    // Frames in a row at one offset (40 ms) that make a held offset: speech and noise, even a
    // rumble, do not stay that still for so long.
    static constexpr int HELD_FRAMES = 4;

private:
    bool state_finite() const;  // the memories that carry from frame to frame
    void watch_held_offset();   // on input_, before the engine sees it

    int held_frames_ = 0;       // consecutive frames held at one offset
    float held_mean_ = 0.0f;    // that offset, 16-bit range
    int settle_countdown_ = 0;  // frames left to watch after a held offset; 0: none pending
    double settle_sum_ = 0.0;   // sum of the input over the frames watched so far

    std::unique_ptr<DenoiseState> state_;
    std::array<float, FRAME_SIZE> input_{};
    std::array<float, FRAME_SIZE> output_{};
};

}  // namespace hushwave::rnnoise
