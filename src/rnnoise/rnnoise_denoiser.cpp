#include "rnnoise/rnnoise_denoiser.h"

#include "engine/sample_guard.h"

namespace hushwave::rnnoise {

RnnoiseDenoiser::RnnoiseDenoiser() : state_(DenoiseState::create()) {}

void RnnoiseDenoiser::process(std::span<const float, FRAME_SIZE> input, std::span<float, FRAME_SIZE> output) {
    // A NaN, an infinity or an absurd level would stay in the filter and network memories for
    // the rest of the stream: clean every sample before it reaches them.
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) input_[i] = clean_sample(input[i]) * SAMPLE_SCALE;
    process_frame(*state_, output_, input_);
    if (!all_finite(output_) || !state_finite()) [[unlikely]] {
        // Cannot happen with clean input; should it anyway, start the stream afresh rather than
        // pass NaN on for good. In place, so nothing is allocated.
        state_->reset();
        output_.fill(0.0f);
    }
    // 2^-15 as a multiplication, exact for every engine output.
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) output[i] = output_[i] * 3.0517578125e-5f;
}

bool RnnoiseDenoiser::state_finite() const {
    const DenoiseState& st = *state_;
    return all_finite(st.highpass_mem) && all_finite(st.previous_gains) && all_finite(st.network.vad_state) &&
           all_finite(st.network.noise_state) && all_finite(st.network.denoise_state);
}

}  // namespace hushwave::rnnoise
