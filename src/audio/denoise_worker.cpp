#include "audio/denoise_worker.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <cstdlib>

#include "audio/callbacks.h"
#include "audio/idle_wait.h"
#include "audio/thread_priority.h"
#include "engine/denormals.h"

namespace hushwave::audio {

namespace {
constexpr float FULL_STRENGTH = 0.999f;  // at or above this the engine output is used unblended

// An engine of a longer delay than the blend can align is blended with the longest it can.
std::size_t blend_delay_of(const Denoiser& engine) { return std::min(engine.delay_samples(), MAX_BLEND_DELAY); }

// The most silence one priming frame puts in: enough to make up for an output device that took
// its whole buffer at once.
constexpr std::size_t MAX_PRIMING_PUSH = 4 * FRAME_SIZE;
constexpr std::array<float, MAX_PRIMING_PUSH> SILENCE{};
// Frames over which the start's error is measured once both timelines have a rate (0.5 s).
constexpr std::uint32_t START_OFFSET_FRAMES = 50;
// Streams whose latest buffers lie further apart than this are not both running (50 ms: more than
// any device buffer, less than an output waking from idle takes).
constexpr std::int32_t STREAMS_APART_US = 50000;
}

DenoiseWorker::DenoiseWorker(std::unique_ptr<Denoiser> engine, RingConsumer capture, RingProducer playback,
                             std::shared_ptr<SharedControls> controls, std::shared_ptr<EngineMailbox> mailbox,
                             std::shared_ptr<const StreamClocks> clocks)
    : engine_(std::move(engine)),
      capture_(std::move(capture)),
      playback_(std::move(playback)),
      controls_(std::move(controls)),
      mailbox_(std::move(mailbox)),
      clocks_(std::move(clocks)) {
    require(engine_ != nullptr && controls_ != nullptr, "DenoiseWorker: engine and controls are required");
    blend_delay_ = blend_delay_of(*engine_);
    pushed_total_ = playback_.queued();  // the start's silence; nothing plays yet
    priming_ = clocks_ != nullptr;
}

std::optional<DenoiseWorker::CommonBacklog> DenoiseWorker::common_backlog() {
    const auto capture = clocks_->capture.read();
    const auto playback = clocks_->playback.read();
    if (!capture || !playback) return std::nullopt;
    capture_timeline_.add(capture->samples, capture->time_us);
    playback_timeline_.add(playback->samples, playback->time_us);
    // Counts and times modulo 2^32: their differences, taken in unsigned arithmetic and read as
    // signed, are exact.
    const auto playback_queued = static_cast<std::int32_t>(static_cast<std::uint32_t>(pushed_total_) - playback->samples);
    const auto capture_queued = static_cast<std::int32_t>(capture->samples - static_cast<std::uint32_t>(popped_total_));
    // Both rings as they stood at the later of the two buffers, with what each device has moved
    // beyond its latest buffer by then.
    const auto apart_us = static_cast<std::int32_t>(playback->time_us - capture->time_us);
    latest_time_us_ = apart_us >= 0 ? playback->time_us : capture->time_us;
    const double moved = capture_timeline_.ahead(latest_time_us_) - playback_timeline_.ahead(latest_time_us_);
    const double backlog = static_cast<double>(playback_queued) + static_cast<double>(capture_queued) + moved;
    rated_ = capture_timeline_.has_rate() && playback_timeline_.has_rate();
    if (rated_ && !offset_taken_ && !priming_) {
        // The first view of both devices' own pace. If the correction has left the step at 1.0
        // since the start, the error there is now is the start's measure, taken while callbacks
        // came late (a server's blocks in mid-wander), and not drift: it stands, instead of being
        // resampled away on one clock. Averaged over START_OFFSET_FRAMES, after as many for the
        // timelines' first lines to settle.
        if (++offset_frames_ > START_OFFSET_FRAMES) offset_sum_ += backlog - static_cast<double>(TARGET_BACKLOG);
        if (corrected_) {
            offset_taken_ = true;
        } else if (offset_frames_ == 2 * START_OFFSET_FRAMES) {
            const double mean = offset_sum_ / static_cast<double>(START_OFFSET_FRAMES);
            start_offset_ = std::clamp(mean, -static_cast<double>(DRIFT_WIDE_BAND), static_cast<double>(DRIFT_WIDE_BAND));
            offset_taken_ = true;
        }
    }
    return CommonBacklog{static_cast<float>(backlog - start_offset_), apart_us};
}

bool DenoiseWorker::run_pass() {
    if (capture_.queued() < FRAME_SIZE) return false;
    // A new engine takes over at a frame boundary, from a fresh state; the old one leaves for the
    // GUI thread to release. The GUI posts only while `outgoing` is empty.
    if (mailbox_ != nullptr && mailbox_->incoming.load(std::memory_order_relaxed) != nullptr) {
        mailbox_->outgoing.store(engine_.release(), std::memory_order_release);
        engine_.reset(mailbox_->incoming.exchange(nullptr, std::memory_order_acquire));
        blend_delay_ = blend_delay_of(*engine_);
    }
    // The only consumer: what was counted is still there.
    require(capture_.pop(raw_) == FRAME_SIZE, "DenoiseWorker: capture ring lost queued samples");
    popped_total_ += FRAME_SIZE;

    const bool bypass = controls_->bypass.load(std::memory_order_relaxed);
    const float strength = controls_->strength.load(std::memory_order_relaxed);
    if (bypass) {
        output_ = raw_;  // the engine's state stands still while bypassed
    } else {
        engine_->process(raw_, engine_out_);
        if (strength < FULL_STRENGTH) {
            // The engine's output of this frame is the input of blend_delay_ samples ago: mixing it
            // with the undelayed frame would play every sound twice (a comb filter).
            const std::size_t d = blend_delay_;
            const std::size_t from_history = std::min(d, FRAME_SIZE);
            const auto start = history_.begin() + static_cast<std::ptrdiff_t>(MAX_BLEND_DELAY - d);
            std::copy(start, start + static_cast<std::ptrdiff_t>(from_history), dry_.begin());
            std::copy(raw_.begin(), raw_.end() - static_cast<std::ptrdiff_t>(from_history),
                      dry_.begin() + static_cast<std::ptrdiff_t>(from_history));
            const float dry = 1.0f - strength;
            for (std::size_t i = 0; i < FRAME_SIZE; ++i) output_[i] = engine_out_[i] * strength + dry_[i] * dry;
        } else {
            output_ = engine_out_;
        }
    }

    // Kept in every frame, bypassed or not, so that the dry signal is continuous when the blend starts.
    std::copy(history_.begin() + FRAME_SIZE, history_.end(), history_.begin());
    std::copy(raw_.begin(), raw_.end(), history_.end() - FRAME_SIZE);

    std::optional<CommonBacklog> common;
    if (clocks_ == nullptr) {
        common = CommonBacklog{static_cast<float>(playback_.queued()), 0};
    } else {
        common = common_backlog();
    }
    if (priming_) {
        // Both streams run once each has had a buffer lately: an output device that wakes from
        // idle can take one buffer and then nothing for a second.
        const bool running = common && std::abs(common->apart_us) < STREAMS_APART_US;
        primed_frames_ = running ? primed_frames_ + 1 : 0;
        priming_ = primed_frames_ <= PRIMING_FRAMES;
    }
    if (priming_) {
        // Silence in the frame's place, as much as leaves the backlog at its target when the next
        // frame comes (a frame later, a frame less). Until both streams run that is the rings.
        const bool running = primed_frames_ > 0;
        const float now = running ? common->backlog : static_cast<float>(playback_.queued() + capture_.queued());
        const float wanted = static_cast<float>(TARGET_BACKLOG + FRAME_SIZE) - now;
        const auto count = static_cast<std::size_t>(std::clamp(std::round(wanted), 0.0f, static_cast<float>(MAX_PRIMING_PUSH)));
        pushed_total_ += playback_.push(std::span(SILENCE).first(count));
        backlog_ = now;
        fade_in_ = true;
        controls_->output_level.store(0.0f, std::memory_order_relaxed);
        return true;
    }
    if (std::exchange(fade_in_, false))
        for (std::size_t i = 0; i < FADE_SAMPLES; ++i) output_[i] *= fade_gain(i, FADE_SAMPLES);
    backlog_ = common ? common->backlog : backlog_;  // a stream that never ran: as before

    float sum_sq = 0.0f;  // f32, in sample order
    for (float s : output_) sum_sq += s * s;
    controls_->output_level.store(std::sqrt(sum_sq / static_cast<float>(FRAME_SIZE)), std::memory_order_relaxed);

    // The band narrows by a sample a frame, so that the step never jumps with it.
    const bool drifting = std::fabs(drift_.learnt()) >= DRIFT_NARROWING_LEARNT;
    band_ = rated_ && drifting ? std::max(DRIFT_DEAD_BAND, band_ - 1.0f) : DRIFT_WIDE_BAND;
    resampler_.set_step(drift_.step(backlog_, band_));
    corrected_ = corrected_ || resampler_.step() != 1.0f;
    controls_->drift_backlog.store(static_cast<float>(drift_.averaged_backlog()), std::memory_order_relaxed);
    controls_->drift_step.store(resampler_.step(), std::memory_order_relaxed);
    pushed_total_ += playback_.push(resampler_.process(output_));  // what does not fit is dropped
    return true;
}

void run_denoise_worker(WorkerStart start) {
    std::promise<ReadyMessage> ready = std::move(start.ready);  // lives until the thread ends
    const FlushDenormals flush_denormals;  // for the whole thread, the engine's construction included
    std::optional<DenoiseWorker> worker;
    try {
        auto engine = start.prepared ? std::expected<std::unique_ptr<Denoiser>, std::string>(std::move(start.prepared))
                                     : start.build_engine(start.engine);
        if (!engine) {
            ready.set_value(std::unexpected(std::move(engine.error())));
            return;
        }
        worker.emplace(std::move(*engine), std::move(start.capture), std::move(start.playback),
                       std::move(start.controls), std::move(start.mailbox), std::move(start.clocks));
    } catch (...) {
        // An engine that throws while being built ends the worker without a message;
        // start sees the broken promise.
        return;
    }
    // Only now: building an engine at real-time priority would hold a core for a second or more.
    if (start.priority) {
        const auto granted = raise_audio_priority(current_thread_id(), AudioThreadRole::worker);
        *start.priority = granted ? *granted : granted.error();
    }
    IdleWait idle(IDLE_SLEEP);
    ready.set_value({});
    while (!start.stop->load(std::memory_order_acquire))
        if (!worker->run_pass()) idle.wait();
}

}  // namespace hushwave::audio
