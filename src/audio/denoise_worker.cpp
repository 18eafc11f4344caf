#include "audio/denoise_worker.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "audio/idle_wait.h"
#include "audio/thread_priority.h"
#include "engine/denormals.h"

namespace hushwave::audio {

namespace {
constexpr float FULL_STRENGTH = 0.999f;  // at or above this the engine output is used unblended

// An engine of a longer delay than the blend can align is blended with the longest it can.
std::size_t blend_delay_of(const Denoiser& engine) { return std::min(engine.delay_samples(), MAX_BLEND_DELAY); }
}

DenoiseWorker::DenoiseWorker(std::unique_ptr<Denoiser> engine, RingConsumer capture, RingProducer playback,
                             std::shared_ptr<SharedControls> controls, std::shared_ptr<EngineMailbox> mailbox)
    : engine_(std::move(engine)),
      capture_(std::move(capture)),
      playback_(std::move(playback)),
      controls_(std::move(controls)),
      mailbox_(std::move(mailbox)) {
    require(engine_ != nullptr && controls_ != nullptr, "DenoiseWorker: engine and controls are required");
    blend_delay_ = blend_delay_of(*engine_);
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

    float sum_sq = 0.0f;  // f32, in sample order
    for (float s : output_) sum_sq += s * s;
    controls_->output_level.store(std::sqrt(sum_sq / static_cast<float>(FRAME_SIZE)), std::memory_order_relaxed);

    resampler_.set_step(drift_.step(playback_.queued()));
    playback_.push(resampler_.process(output_));  // what does not fit is dropped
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
                       std::move(start.controls), std::move(start.mailbox));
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
