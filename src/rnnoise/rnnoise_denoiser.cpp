#include "rnnoise/rnnoise_denoiser.h"

namespace hushwave::rnnoise {

RnnoiseDenoiser::RnnoiseDenoiser() : state_(DenoiseState::create()) {}

void RnnoiseDenoiser::process(std::span<const float, FRAME_SIZE> input, std::span<float, FRAME_SIZE> output) {
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) input_[i] = input[i] * SAMPLE_SCALE;
    process_frame(*state_, output_, input_);
    // 2^-15 as a multiplication, exact for every engine output.
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) output[i] = output_[i] * 3.0517578125e-5f;
}

}  // namespace hushwave::rnnoise
