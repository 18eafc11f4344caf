#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>

#include "audio/drift_resampler.h"
#include "audio/ring.h"
#include "audio/shared_controls.h"
#include "audio/stream_clock.h"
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

// Frames the worker plays silence for once both streams run, so that the devices' start (the
// output device filling its own buffer in a burst, the order in which the two streams begin, an
// output waking from idle) is over before the microphone is heard (100 ms).
inline constexpr std::size_t PRIMING_FRAMES = 10;

// The per-frame work between the two rings: pop 480 samples, denoise or pass them raw, blend by
// strength with the raw signal delayed by the engine's own delay (so that the two line up and a
// sound comes out once), publish output_level, resample against drift and queue the result. Owns its engine,
// its frames and its resampler, all allocated here; a pass allocates nothing.
//
// With the streams' clocks (`clocks`, as the pipeline's callbacks publish them) the drift
// correction sees the backlog at one instant: the samples in both rings plus what each device has
// moved since its latest buffer by its timeline (StreamTimeline: the device's own pace, which
// callbacks that come late do not move). That sum does not follow the buffer schedule, the
// devices' phases or the callbacks' lateness; on one clock it stands still. The worker also starts by playing silence
// in place of the microphone (PRIMING_FRAMES once both streams run), with as much of it as brings
// that backlog to TARGET_BACKLOG, and then fades the microphone in: the output starts at its
// target depth instead of correcting the devices' start for seconds, and never mid-waveform.
// Without clocks it sees the playback ring's depth and starts at once.
// Confined to the denoise worker thread.
class DenoiseWorker {
public:
    DenoiseWorker(std::unique_ptr<Denoiser> engine, RingConsumer capture, RingProducer playback,
                  std::shared_ptr<SharedControls> controls, std::shared_ptr<EngineMailbox> mailbox = nullptr,
                  std::shared_ptr<const StreamClocks> clocks = nullptr);

    // One pass of the frame loop without its idle wait: processes one frame and returns true, or
    // returns false at once when fewer than 480 samples are queued.
    bool run_pass();

    const DriftResampler& resampler() const { return resampler_; }
    const DriftControl& drift() const { return drift_; }
    // True while the worker still plays silence in place of the microphone.
    bool priming() const { return priming_; }
    // The backlog the drift correction saw at the latest frame, in samples.
    float backlog() const { return backlog_; }

private:
    // The backlog from the streams' clocks (see above), and how far apart the two streams' latest
    // buffers came; nothing before both streams have run.
    struct CommonBacklog {
        float backlog;
        std::int32_t apart_us;
    };
    std::optional<CommonBacklog> common_backlog();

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
    std::shared_ptr<const StreamClocks> clocks_;
    StreamTimeline capture_timeline_;
    StreamTimeline playback_timeline_;
    std::uint32_t latest_time_us_ = 0;  // the later of the two streams' latest buffers
    bool rated_ = false;                // both timelines have a rate: the dead band may narrow
    float band_ = DRIFT_WIDE_BAND;      // the dead band of this frame
    bool corrected_ = false;            // the step has left 1.0 since the start
    bool offset_taken_ = false;         // the start's error is known (or left at 0)
    std::uint32_t offset_frames_ = 0;
    double offset_sum_ = 0.0;
    double start_offset_ = 0.0;         // the start's error, taken out of the backlog (see common_backlog)
    std::uint64_t popped_total_ = 0;  // samples taken from the capture ring
    std::uint64_t pushed_total_ = 0;  // samples put into the playback ring, the start's silence included
    bool priming_ = false;
    std::size_t primed_frames_ = 0;   // frames of silence played since both streams ran
    bool fade_in_ = false;            // the next frame heard is the first after silence
    float backlog_ = 0.0f;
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
    std::shared_ptr<const StreamClocks> clocks;  // the streams' clocks; the ring's depth when empty
};

// The denoise worker's thread body: sets flush-to-zero for its thread, builds the engine, sends one
// ReadyMessage, then runs frames (sleeping IDLE_SLEEP whenever less than a frame is waiting) until
// `stop` is set.
void run_denoise_worker(WorkerStart start);

}  // namespace hushwave::audio
