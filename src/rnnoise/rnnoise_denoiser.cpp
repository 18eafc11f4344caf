#include "rnnoise/rnnoise_denoiser.h"

#include <algorithm>
#include <cmath>

#include "engine/sample_guard.h"

namespace hushwave::rnnoise {

RnnoiseDenoiser::RnnoiseDenoiser() : state_(DenoiseState::create()) {}

void RnnoiseDenoiser::process(std::span<const float, FRAME_SIZE> input, std::span<float, FRAME_SIZE> output) {
    // A NaN, an infinity or an absurd level would stay in the filter and network memories for
    // the rest of the stream: clean every sample before it reaches them.
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) input_[i] = clean_sample(input[i]) * SAMPLE_SCALE;
    watch_held_offset();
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

// A frame counts as held at an offset when its mean is at least 5 % of full scale and what varies
// around that mean is under a quarter of it; HELD_FRAMES such frames in a row at about the same
// level make a held offset. When the input then leaves that level (a DC step back), the high-pass
// filter answers the step with about 100 ms of loud ringing near 20 Hz, which drives one of the
// network's slowly decaying recurrent units far from where speech and noise keep it; it then
// holds the noise gate wrong for tens of seconds. So once the ringing has passed, and if the
// input's mean over those frames moved away from the held level by half of it or more, the
// recurrent state starts from zero as in a fresh engine. A microphone with a steady offset that
// speech then rides on keeps its mean and is left alone; speech and noise without such an offset
// never get here, and are processed exactly as before.
void RnnoiseDenoiser::watch_held_offset() {
    constexpr float MIN_OFFSET = 0.05f * SAMPLE_SCALE;
    double sum = 0.0;
    for (float s : input_) sum += s;
    const auto mean = static_cast<float>(sum / static_cast<double>(FRAME_SIZE));
    double spread = 0.0;
    for (float s : input_) spread += static_cast<double>(s - mean) * static_cast<double>(s - mean);
    const auto deviation = static_cast<float>(std::sqrt(spread / static_cast<double>(FRAME_SIZE)));
    const bool held = std::fabs(mean) >= MIN_OFFSET && deviation <= 0.25f * std::fabs(mean);
    if (held) {
        const bool same_level = held_frames_ > 0 && std::fabs(mean - held_mean_) <= 0.25f * std::fabs(held_mean_);
        held_frames_ = same_level ? held_frames_ + 1 : 1;
        held_mean_ = mean;
        if (held_frames_ >= HELD_FRAMES) {
            settle_countdown_ = SETTLE_FRAMES;
            settle_sum_ = 0.0;
        }
        return;
    }
    held_frames_ = 0;
    if (settle_countdown_ == 0) return;
    settle_sum_ += sum;
    if (--settle_countdown_ > 0) return;
    const double mean_after = settle_sum_ / static_cast<double>(SETTLE_FRAMES * FRAME_SIZE);
    if (std::fabs(mean_after - held_mean_) >= 0.5 * std::fabs(held_mean_)) {
        NetworkState& net = state_->network;
        std::ranges::fill(net.vad_state, 0.0f);
        std::ranges::fill(net.noise_state, 0.0f);
        std::ranges::fill(net.denoise_state, 0.0f);
    }
}

bool RnnoiseDenoiser::state_finite() const {
    const DenoiseState& st = *state_;
    return all_finite(st.highpass_mem) && all_finite(st.previous_gains) && all_finite(st.network.vad_state) &&
           all_finite(st.network.noise_state) && all_finite(st.network.denoise_state);
}

}  // namespace hushwave::rnnoise
