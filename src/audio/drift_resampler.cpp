#include "audio/drift_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "audio/ring.h"

namespace hushwave::audio {

namespace {

constexpr float DRIFT_GAIN = -0.00001f;  // rate change per sample of backlog error
constexpr float MIN_RATE = 0.97f;
constexpr float MAX_RATE = 1.03f;

// Float to int64 as a saturating conversion: out-of-range values clamp, NaN gives 0.
std::int64_t saturating_i64(float x) {
    if (std::isnan(x)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr float limit = 9223372036854775808.0f;
    if (x >= limit) return std::numeric_limits<std::int64_t>::max();
    if (x < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

}  // namespace

float drift_step(std::size_t queued) {
    const std::int64_t error = static_cast<std::int64_t>(queued) - static_cast<std::int64_t>(TARGET_BACKLOG);
    const float d = std::clamp(1.0f + static_cast<float>(error) * DRIFT_GAIN, MIN_RATE, MAX_RATE);
    return 1.0f / d;
}

namespace {
constexpr double SAMPLES_PER_US = static_cast<double>(SAMPLE_RATE) / 1e6;
// The shortest span of the line's two points: less would read a ramp of the wander as a clock
// difference.
constexpr double MIN_FIT_SPAN_US = 4e6;
// How far a point may stand above the line through two others (rounding, a sample's jitter).
constexpr double FIT_TOLERANCE = 2.0;
}  // namespace

void StreamTimeline::add(std::uint32_t samples, std::uint32_t time_us) {
    if (!started_) {
        started_ = true;
    } else {
        if (samples == last_samples_ && time_us == last_time_) return;
        // A time before the latest (a clock read out of order) says nothing new.
        if (static_cast<std::int32_t>(time_us - last_time_) < 0) return;
        // Counts and times only move forward: their differences modulo 2^32 are exact.
        samples_ += static_cast<double>(static_cast<std::uint32_t>(samples - last_samples_));
        time_ += static_cast<double>(static_cast<std::uint32_t>(time_us - last_time_));
    }
    last_samples_ = samples;
    last_time_ = time_us;
    const Point p{time_, samples_ - SAMPLES_PER_US * time_};
    if (open_ && time_ - open_start_ >= TIMELINE_SEGMENT_US) {
        // The segment closes. A whole segment far off the line of those before it is a step (samples
        // lost or skipped on the way), not lateness: the timeline starts again from it.
        if (count_ > 0 && std::fabs(open_point_.phase - line_.phase(open_point_.t)) > TIMELINE_STEP) {
            count_ = 0;
            ++restarts_;
        }
        std::size_t old = 0;
        while (old < count_ && open_point_.t - points_[old].t > TIMELINE_WINDOW_US) ++old;
        if (count_ - old == MAX_POINTS) ++old;
        std::copy(points_.begin() + static_cast<std::ptrdiff_t>(old), points_.begin() + static_cast<std::ptrdiff_t>(count_),
                  points_.begin());
        count_ -= old;
        points_[count_++] = open_point_;
        line_ = fit_line(std::span(points_).first(count_));
        open_ = false;
    }
    if (!open_) {
        open_ = true;
        open_start_ = time_;
        open_point_ = p;
        if (count_ == 0) line_ = Line{0.0, p.phase, false};
    } else if (p.phase >= open_point_.phase) {
        open_point_ = p;
    }
}

StreamTimeline::Line StreamTimeline::fit_line(std::span<const Point> points) {
    // Of the lines through two points far enough apart that lie on or above every point, the one
    // closest to them all (a least-squares fit would follow the late callbacks).
    Line best;
    double best_gap = 0.0;
    const std::size_t n = points.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (points[j].t - points[i].t < MIN_FIT_SPAN_US) continue;
            const double slope = (points[j].phase - points[i].phase) / (points[j].t - points[i].t);
            const double intercept = points[i].phase - slope * points[i].t;
            double gap = 0.0;
            bool above = true;
            for (std::size_t k = 0; k < n && above; ++k) {
                const double d = intercept + slope * points[k].t - points[k].phase;
                above = d > -FIT_TOLERANCE;
                gap += d;
            }
            if (above && (!best.rated || gap < best_gap)) {
                best = Line{slope, intercept, true};
                best_gap = gap;
            }
        }
    }
    // A rate only from points that reach beyond one ramp of the wander.
    if (n > 0 && (!best.rated || points[n - 1].t - points[0].t < TIMELINE_RATE_SPAN_US)) {
        // Too short for a rate: the latest segment's highest point, at the nominal rate (with the
        // one in progress, see phase_at). It follows a clock difference at once, and the wander
        // with it.
        best = Line{0.0, points[n - 1].phase, false};
    }
    return best;
}

double StreamTimeline::phase_at(double t) const {
    // The segment in progress counts as soon as it stands above the line.
    const double line = line_.phase(t);
    return open_ ? std::max(line, open_point_.phase + line_.slope * (t - open_point_.t)) : line;
}

double StreamTimeline::time_of(std::uint32_t time_us) const {
    // Either side of the latest reading, within 2^31 us.
    return time_ + static_cast<double>(static_cast<std::int32_t>(time_us - last_time_));
}

double StreamTimeline::position(std::uint32_t time_us) const {
    const double t = time_of(time_us);
    return phase_at(t) + SAMPLES_PER_US * t;
}

double StreamTimeline::ahead(std::uint32_t time_us) const { return position(time_us) - samples_; }

float DriftControl::step(float backlog, float band) {
    average_ = started_ ? average_ + (backlog - average_) * (1.0f / BACKLOG_SMOOTHING_FRAMES) : backlog;
    started_ = true;

    const float error = average_ - static_cast<float>(TARGET_BACKLOG);
    if (!recovering_ && std::fabs(error) > band + DRIFT_LEARN_LIMIT) {
        recovering_ = true;
        recover_band_ = band;
        closest_ = std::fabs(error);
        stalled_frames_ = 0;
    }
    if (recovering_) {
        // Done once near the target, or once the error no longer shrinks: then it is a clock
        // difference after all (the band narrowed under it), which the learnt rate takes over.
        if (std::fabs(error) < closest_ - 1.0f) {
            closest_ = std::fabs(error);
            stalled_frames_ = 0;
        } else {
            ++stalled_frames_;
        }
        if (std::fabs(error) < DRIFT_SETTLED_ERROR || stalled_frames_ > DRIFT_STALLED_FRAMES) recovering_ = false;
    }
    float fed = 0.0f;
    if (recovering_) {
        // The whole error, the band's share of it taken in over a few frames so that the step
        // does not jump as the recovery begins.
        recover_band_ = std::max(0.0f, recover_band_ - DRIFT_RECOVERY_RAMP);
        fed = error - std::copysign(std::min(recover_band_, std::fabs(error)), error);
    } else {
        fed = error > band ? error - band : error < -band ? error + band : 0.0f;
        // No forgetting: within the band the learnt rate is what keeps the backlog there. A rate
        // learnt from a disturbance carries the backlog to the band's other edge, where it is
        // unlearnt again.
        if (fed != 0.0f) {
            constexpr float limit = 3000.0f;  // where drift_step's clamp saturates
            learnt_ = std::clamp(learnt_ + fed * (1.0f / DRIFT_LEARN_FRAMES), -limit, limit);
        }
    }
    correction_ = fed + learnt_;
    const auto rounded = static_cast<std::int64_t>(std::lround(correction_));
    if (rounded == 0) return 1.0f;
    const auto queued = static_cast<std::int64_t>(TARGET_BACKLOG) + rounded;
    return drift_step(static_cast<std::size_t>(std::max<std::int64_t>(queued, 0)));
}

std::span<const float> DriftResampler::process(std::span<const float, FRAME_SIZE> y) {
    constexpr std::int64_t last = static_cast<std::int64_t>(FRAME_SIZE) - 1;
    output_len_ = 0;
    // At step 1.0 from a fractional position (a correction just ended) every sample would be
    // interpolated: a fixed fractional delay, a low-pass. Glide to the nearest whole position
    // over this frame instead (a rate change below 0.11 %), and from then on copy.
    float step = step_;
    if (step_ == 1.0f) {
        const float nearest = std::round(position_);
        if (position_ != nearest) step = 1.0f + (nearest - position_) / static_cast<float>(FRAME_SIZE);
    }
    for (;;) {
        const float f = std::floor(position_);
        const std::int64_t k = saturating_i64(f);
        if (k >= last) break;  // the next sample y[k + 1] lies beyond this frame
        require(k >= -1, "DriftResampler: read position before the previous frame's last sample");
        const float a = k < 0 ? previous_ : y[static_cast<std::size_t>(k)];
        const float b = y[static_cast<std::size_t>(k + 1)];
        require(output_len_ < OUTPUT_CAPACITY, "DriftResampler: output exceeds its capacity");
        output_[output_len_++] = a + (b - a) * (position_ - f);
        position_ += step;
    }
    position_ -= static_cast<float>(FRAME_SIZE);
    if (step_ == 1.0f) {
        // What rounding left of the glide, a hundredth of a sample at most.
        const float nearest = std::round(position_);
        if (std::fabs(position_ - nearest) < 0.01f) position_ = nearest;
    }
    previous_ = y[FRAME_SIZE - 1];
    return {output_.data(), output_len_};
}

}  // namespace hushwave::audio
