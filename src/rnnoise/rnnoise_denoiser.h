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
// turn non-finite anyway, it starts afresh. The output is always finite.
class RnnoiseDenoiser final : public Denoiser {
public:
    RnnoiseDenoiser();
    void process(std::span<const float, FRAME_SIZE> input, std::span<float, FRAME_SIZE> output) override;
    std::size_t delay_samples() const override { return FRAME_SIZE; }

private:
    bool state_finite() const;  // the memories that carry from frame to frame

    std::unique_ptr<DenoiseState> state_;
    std::array<float, FRAME_SIZE> input_{};
    std::array<float, FRAME_SIZE> output_{};
};

}  // namespace hushwave::rnnoise
