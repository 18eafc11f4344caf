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
// Error of the smoothed backlog, in samples, that the correction leaves alone: within the band the
// step stays exactly 1.0, so that two devices on one clock get a bit-exact copy instead of a
// resampled one. The band is DRIFT_WIDE_BAND (11.25 ms): it holds what the backlog does on one
// clock, where the latest callbacks stand for the devices (the first seconds, before the devices'
// timelines have a rate; a server's blocks a little longer than the capture buffer make each buffer
// come up to a block, 10 ms, later than the one before, until one comes on time again, over a few
// seconds), and what a server's hiccup leaves behind (a lost block). Once a clock difference of
// DRIFT_NARROWING_LEARNT or more has been learnt and both timelines have a rate, the backlog is
// free of the devices' buffers and of the callbacks' lateness, and the band narrows to
// DRIFT_DEAD_BAND (2.5 ms): the learnt rate then holds the backlog within that of its target
// instead of at the wide band's edge. A smaller difference stays at the wide band's edge.
inline constexpr float DRIFT_DEAD_BAND = 120.0f;
inline constexpr float DRIFT_WIDE_BAND = 540.0f;
inline constexpr float DRIFT_NARROWING_LEARNT = 20.0f;  // 0.02 %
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
// Samples of the band a recovery takes into what it feeds per frame.
inline constexpr float DRIFT_RECOVERY_RAMP = 5.0f;
// Frames after which a recovery whose error no longer shrinks ends (1 s).
inline constexpr std::uint32_t DRIFT_STALLED_FRAMES = 100;

// One stream's timeline: how many samples its device has moved by a given time, from the
// readings of its StreamClock, free of when its callbacks happened to run. A callback can come late
// (a busy machine holds its thread back; a server hands the microphone over in blocks a little
// longer than the buffer, so that each buffer comes a little later than the one before, up to a
// block over several seconds, until one comes on time again) but never early. So the device's
// timeline is the upper envelope of the readings' phase (samples moved less the nominal rate times
// the time): each TIMELINE_SEGMENT_US contributes its highest point, and over the latest
// TIMELINE_WINDOW_US the line that lies on or above all of them and closest to them (an edge of
// their upper hull) gives the phase, and with its slope the device's rate against the steady clock
// (once the points span TIMELINE_RATE_SPAN_US).
// A segment whose highest point lies further than TIMELINE_STEP off the line of those before it is a
// real step (samples lost or skipped on the way), and the timeline starts again from there.
// Confined to the denoise worker; never allocates.
inline constexpr std::uint32_t TIMELINE_SEGMENT_US = 500000;
inline constexpr std::uint32_t TIMELINE_WINDOW_US = 24000000;
// The shortest span of segments that gives the timeline a rate: longer than one ramp of the wander
// (about 5 s), which a shorter view cannot tell from a clock difference; the line itself must join
// points at least 4 s apart. Until then the timeline is the latest segments' highest point at the
// nominal rate. The window holds about five ramps' ends: with fewer, which of them the line
// joins changes as the window moves on, and the rate with it.
inline constexpr std::uint32_t TIMELINE_RATE_SPAN_US = 6000000;
inline constexpr float TIMELINE_STEP = 720.0f;  // 15 ms, beyond the wander of a server's blocks

class StreamTimeline {
public:
    // The stream's latest reading; a repeated one changes nothing.
    void add(std::uint32_t samples, std::uint32_t time_us);
    // Samples the device has moved by `time_us` (the readings' time base, modulo 2^32) beyond the
    // latest reading's count, by the timeline: what a device on time has moved since at the nominal
    // rate, plus what the latest callback came late by.
    double ahead(std::uint32_t time_us) const;
    // The timeline's sample count at `time_us`, since the first reading.
    double position(std::uint32_t time_us) const;
    // True once the timeline has a rate of its own (see TIMELINE_RATE_SPAN_US).
    bool has_rate() const { return line_.rated; }
    // How many times the timeline started again after a step.
    std::uint32_t restarts() const { return restarts_; }

private:
    struct Point {
        double t;      // microseconds since the first reading
        double phase;  // samples since the first reading less the nominal rate times t
    };
    static constexpr std::size_t MAX_POINTS = TIMELINE_WINDOW_US / TIMELINE_SEGMENT_US + 2;
    struct Line {
        double slope = 0.0, intercept = 0.0;  // phase = intercept + slope * t
        bool rated = false;                   // false: the highest point, at the nominal rate
        double phase(double t) const { return intercept + slope * t; }
    };
    static Line fit_line(std::span<const Point> points);
    double phase_at(double t) const;
    double time_of(std::uint32_t time_us) const;

    bool started_ = false;
    std::uint32_t last_samples_ = 0, last_time_ = 0;
    double samples_ = 0.0, time_ = 0.0;  // the latest reading, unwrapped, since the first
    std::array<Point, MAX_POINTS> points_{};  // closed segments' highest points, oldest first
    std::size_t count_ = 0;
    Point open_point_{};  // the segment in progress
    bool open_ = false;
    double open_start_ = 0.0;
    Line line_;
    std::uint32_t restarts_ = 0;
};

// Decides the resampler's step once per frame from the playback backlog, through drift_step's
// mapping and clamp. It is fed a backlog free of the buffer schedule (see DenoiseWorker), smooths
// it (BACKLOG_SMOOTHING_FRAMES), counts only its error beyond the dead band, and adds a learnt
// term (in samples of error) that holds the rate a steady clock difference needs, so that the
// backlog stays at the band's edge instead of standing off it by drift / gain (500 samples more
// for 0.5 %). Without drift nothing is fed and the step is exactly 1.0.
// Confined to the denoise worker; never allocates.
class DriftControl {
public:
    // The step for this frame, given the backlog in samples (before this frame's push) and the band
    // it leaves alone.
    float step(float backlog, float band = DRIFT_WIDE_BAND);
    // The smoothed backlog, rounded to whole samples; 0 before the first frame.
    std::int64_t averaged_backlog() const { return static_cast<std::int64_t>(std::lround(average_)); }
    // The error fed to drift_step this frame, in samples; 0 when nothing is corrected.
    float correction() const { return correction_; }
    // The clock difference learnt so far, in samples of error fed to the mapping (100 for 0.1 %).
    float learnt() const { return learnt_; }

private:
    float average_ = 0.0f;
    float learnt_ = 0.0f;
    float correction_ = 0.0f;
    bool started_ = false;
    bool recovering_ = false;  // working a burst off towards the target
    float recover_band_ = 0.0f;  // the band's share of the error a recovery does not feed yet
    float closest_ = 0.0f;     // the smallest error of that recovery so far
    std::uint32_t stalled_frames_ = 0;  // frames since the error last shrank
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
