#pragma once
#include <array>
#include <cstddef>
#include <span>

#include "engine/frame.h"

namespace hushwave::audio {

// Read-position increment per output sample that steers the playback ring towards TARGET_BACKLOG:
// rate factor d = 1 - 0.00001 * (queued - 1440), clamped to [0.97, 1.03]; the step is 1 / d.
// 1440 queued gives 1.0, 0 gives ~0.98580, 4440 or more gives ~1.03093.
float drift_step(std::size_t queued);

// Linear-interpolating resampler over a continuous stream of 480-sample frames, in which the
// previous frame's last sample stands at position -1. At step 1.0 it yields 480 samples per frame,
// one sample late (479 for the very first frame); larger steps yield fewer, smaller steps more.
// Confined to the denoise worker; never allocates.
class DriftResampler {
public:
    // Room for the most a frame can yield at the 1.03 clamp (495 samples), with margin.
    static constexpr std::size_t OUTPUT_CAPACITY = 512;

    // Read-position increment per output sample for the next frames (see drift_step).
    void set_step(float step) { step_ = step; }
    float step() const { return step_; }
    // Read position of the next output sample relative to the start of the next frame.
    float position() const { return position_; }

    // Resamples one frame; the result is valid until the next call.
    std::span<const float> process(std::span<const float, FRAME_SIZE> frame);

private:
    float position_ = 0.0f;
    float step_ = 1.0f;
    float previous_ = 0.0f;
    std::array<float, OUTPUT_CAPACITY> output_{};
    std::size_t output_len_ = 0;
};

}  // namespace hushwave::audio
