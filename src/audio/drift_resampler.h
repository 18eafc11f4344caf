#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/frame.h"

namespace hushwave::audio {

// Read-position increment per output sample that steers the playback ring towards TARGET_BACKLOG:
// rate factor d = 1 - 0.00001 * (queued - 1440), clamped to [0.97, 1.03]; the step is 1 / d.
// 1440 queued gives 1.0, 0 gives ~0.98580, 4440 or more gives ~1.03093.
float drift_step(std::size_t queued);

// Time constant, in frames, of the low-pass through which DriftControl sees the backlog (250 ms):
// the backlog it is given is already free of the buffer schedule, and only the jitter of the
// callbacks' timing is left to smooth.
inline constexpr float BACKLOG_SMOOTHING_FRAMES = 25.0f;
// Error of the smoothed backlog, in samples, that the correction leaves alone (11.25 ms). The
// backlog is free of the devices' own buffers, but not of how a sound server hands the microphone
// over: PulseAudio delivers it in blocks a little longer than the capture buffer, so each buffer
// comes up to a block (10 ms) later than the one before, until one comes early again, over a few
// seconds; the backlog follows that by up to 480 samples either way from where the start left it.
// Within the band the step stays exactly 1.0, so that two devices on one clock get a bit-exact
// copy instead of a resampled one.
inline constexpr float DRIFT_DEAD_BAND = 540.0f;
// Time constant, in frames, with which the correction learns a steady clock difference (4 s):
// with the mapping's own gain (a time constant of about 2 s) the loop is just short of critically
// damped, so that a clock 0.5 % off stops the backlog within about 400 samples beyond the band and
// the learnt rate then stands still.
inline constexpr float DRIFT_LEARN_FRAMES = 400.0f;
// Error beyond the band, in samples, up to which it is taken for a clock difference and learnt
// (a frame). A burst (a stall, a device that hiccuped) throws the backlog further; it is worked off
// by the whole error, down to DRIFT_SETTLED_ERROR from the target, and nothing of it is learnt.
inline constexpr float DRIFT_LEARN_LIMIT = 480.0f;
inline constexpr float DRIFT_SETTLED_ERROR = 60.0f;

// Decides the resampler's step once per frame from the playback backlog, through drift_step's
// mapping and clamp. It is fed a backlog free of the buffer schedule (see DenoiseWorker), smooths
// it (BACKLOG_SMOOTHING_FRAMES), counts only its error beyond DRIFT_DEAD_BAND, and adds a learnt
// term (in samples of error) that holds the rate a steady clock difference needs, so that the
// backlog stays at the band's edge instead of standing off it by drift / gain (500 samples more
// for 0.5 %). Without drift nothing is fed and the step is exactly 1.0.
// Confined to the denoise worker; never allocates.
class DriftControl {
public:
    // The step for this frame, given the backlog in samples (before this frame's push).
    float step(float backlog);
    // The smoothed backlog, rounded to whole samples; 0 before the first frame.
    std::int64_t averaged_backlog() const { return static_cast<std::int64_t>(std::lround(average_)); }
    // The error fed to drift_step this frame, in samples; 0 when nothing is corrected.
    float correction() const { return correction_; }

private:
    float average_ = 0.0f;
    float learnt_ = 0.0f;
    float correction_ = 0.0f;
    bool started_ = false;
    bool recovering_ = false;  // working a burst off towards the target
};

// Linear-interpolating resampler over a continuous stream of 480-sample frames, in which the
// previous frame's last sample stands at position -1. At step 1.0 it yields 480 samples per frame,
// one sample late (479 for the very first frame); larger steps yield fewer, smaller steps more.
// Set back to step 1.0 after a correction, it glides to a whole position within one frame and
// then copies its input exactly.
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
