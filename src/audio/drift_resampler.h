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

// Time constant, in frames, of the low-pass through which DriftControl sees the playback backlog
// (1 s). The instantaneous depth is a saw-tooth of the buffer schedule (480 in every 10 ms, 960 out
// every 20 ms, or whatever the devices use); sampled once a frame it aliases into a slow beat of up
// to half a frame when the clocks differ, and the low-pass keeps that beat out of the step. The
// correction itself is slower (the gain gives it a time constant of about 2 s).
inline constexpr float BACKLOG_SMOOTHING_FRAMES = 100.0f;
// Error of the low-passed backlog, in samples, that the correction leaves alone (12.5 ms). Where
// the devices' buffers happen to fall against each other puts the average anywhere within about
// a frame of the target with no drift at all (half a frame on the worker's own schedule, 377
// samples seen through PulseAudio); within this band the step stays exactly 1.0, so that two
// devices on one clock get a bit-exact copy instead of a resampled one.
inline constexpr float DRIFT_DEAD_BAND = 600.0f;
// Time constant, in frames, with which the correction learns a steady clock difference (8 s), and
// with which it forgets one while the backlog stays within the inner half of the band (3 s).
inline constexpr float DRIFT_LEARN_FRAMES = 800.0f;
// Error beyond the band, in samples, up to which it is taken for a clock difference and learnt
// (two frames). A burst (the devices' start, a stall) throws the backlog far further; the
// proportional part alone works that off, and nothing of it is learnt.
inline constexpr float DRIFT_LEARN_LIMIT = 960.0f;
// Beyond the band and that limit the backlog is taken back to the target itself, by the whole
// error, until it is within DRIFT_SETTLED_ERROR of it (a quarter of a frame): the devices' start
// and a stall leave the backlog where they threw it otherwise, up to 12.5 ms more delay.
inline constexpr float DRIFT_SETTLED_ERROR = 120.0f;
inline constexpr float DRIFT_FORGET_FRAMES = 300.0f;

// Decides the resampler's step once per frame from the playback backlog, through drift_step's
// mapping and clamp. What it feeds that mapping does not see the buffer schedule: the backlog is
// low-passed (BACKLOG_SMOOTHING_FRAMES), only its error beyond DRIFT_DEAD_BAND counts, and a
// learnt term (in samples of error) holds the rate a steady clock difference needs, so that the
// backlog stays at the band's edge instead of standing off it by drift / gain (500 samples more
// for 0.5 %). Without drift nothing is fed and the step is exactly 1.0.
// Confined to the denoise worker; never allocates.
class DriftControl {
public:
    // The step for this frame, given the samples queued in the playback ring before its push.
    float step(std::size_t queued);
    // The low-passed backlog, rounded to whole samples; 0 before the first frame.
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
