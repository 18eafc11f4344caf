#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>

#include "audio/drift_resampler.h"
#include "audio/ring.h"
#include "audio/shared_controls.h"
#include "engine/denoiser.h"

namespace hushwave::audio {

// How the worker builds its engine: handed in (create_denoiser in the program), so that the audio
// path links no engine of its own.
using hushwave::EngineBuilder;

// The worker's one message to AudioPipeline::start: ready, or the engine's error text.
// A promise broken without a message means the worker ended abnormally before it could send one.
using ReadyMessage = std::expected<void, std::string>;

// How long the worker sleeps when less than one frame is waiting in the capture ring.
inline constexpr std::chrono::microseconds IDLE_SLEEP{500};

// Hands a new engine to a running worker without stopping the streams: the GUI thread puts it in
// `incoming`; the worker takes it at its next frame and leaves the engine it replaced in
// `outgoing`, for the GUI thread to release (a release may free memory, which the worker never
// does). Each slot holds at most one engine, owned by the mailbox while it sits there.
struct EngineMailbox {
    std::atomic<Denoiser*> incoming{nullptr};
    std::atomic<Denoiser*> outgoing{nullptr};
    EngineMailbox() = default;
    EngineMailbox(const EngineMailbox&) = delete;
    EngineMailbox& operator=(const EngineMailbox&) = delete;
    ~EngineMailbox() {
        delete incoming.load();
        delete outgoing.load();
    }
};

// The longest engine delay the blend can align the raw signal with (40 ms).
inline constexpr std::size_t MAX_BLEND_DELAY = 4 * FRAME_SIZE;

// The per-frame work between the two rings: pop 480 samples, denoise or pass them raw, blend by
// strength with the raw signal delayed by the engine's own delay (so that the two line up and a
// sound comes out once), publish output_level, resample against drift and queue the result. Owns its engine,
// its frames and its resampler, all allocated here; a pass allocates nothing.
// Confined to the denoise worker thread.
class DenoiseWorker {
public:
    DenoiseWorker(std::unique_ptr<Denoiser> engine, RingConsumer capture, RingProducer playback,
                  std::shared_ptr<SharedControls> controls, std::shared_ptr<EngineMailbox> mailbox = nullptr);

    // One pass of the frame loop without its idle wait: processes one frame and returns true, or
    // returns false at once when fewer than 480 samples are queued.
    bool run_pass();

    const DriftResampler& resampler() const { return resampler_; }
    const DriftControl& drift() const { return drift_; }

private:
    std::unique_ptr<Denoiser> engine_;
    RingConsumer capture_;
    RingProducer playback_;
    std::shared_ptr<SharedControls> controls_;
    std::shared_ptr<EngineMailbox> mailbox_;
    std::array<float, FRAME_SIZE> raw_{};
    std::array<float, FRAME_SIZE> engine_out_{};
    std::array<float, FRAME_SIZE> output_{};
    std::array<float, FRAME_SIZE> dry_{};             // the raw signal, delayed by blend_delay_
    std::array<float, MAX_BLEND_DELAY> history_{};    // the latest raw samples, oldest first
    std::size_t blend_delay_ = 0;                     // the running engine's delay_samples()
    DriftControl drift_;
    DriftResampler resampler_;
};

// Everything AudioPipeline::start hands to the worker thread; the worker owns it from then on.
struct WorkerStart {
    std::promise<ReadyMessage> ready;
    RingConsumer capture;
    RingProducer playback;
    std::shared_ptr<SharedControls> controls;
    std::shared_ptr<const std::atomic<bool>> stop;
    EngineKind engine = EngineKind::RNNoise;
    EngineBuilder build_engine = nullptr;  // required unless `prepared` is given
    std::unique_ptr<Denoiser> prepared;  // built beforehand: used instead of build_engine
    // Where to note the real-time scheduling the worker asked for once its engine exists (before
    // the ready message); nothing asks when empty.
    std::shared_ptr<std::string> priority;
    std::shared_ptr<EngineMailbox> mailbox;  // engines handed over while running; none when empty
};

// The denoise worker's thread body: sets flush-to-zero for its thread, builds the engine, sends one
// ReadyMessage, then runs frames (sleeping IDLE_SLEEP whenever less than a frame is waiting) until
// `stop` is set.
void run_denoise_worker(WorkerStart start);

}  // namespace hushwave::audio
