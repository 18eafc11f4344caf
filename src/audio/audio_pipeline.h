#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "audio/denoise_worker.h"
#include "audio/devices.h"
#include "audio/shared_controls.h"
#include "engine/create_denoiser.h"

union SDL_Event;

namespace hushwave::audio {

// The running chain microphone -> capture ring -> denoise worker -> playback ring -> output device,
// both streams at 48 kHz, 32-bit float, 10 ms device buffers. All methods run on the GUI thread.
class AudioPipeline {
public:
    explicit AudioPipeline(EngineBuilder build_engine = create_denoiser);
    AudioPipeline(const AudioPipeline&) = delete;
    AudioPipeline& operator=(const AudioPipeline&) = delete;
    // Releases the streams, then stops and joins the worker.
    ~AudioPipeline();

    // Builds the worker and its engine (blocking until the engine is ready or has failed), then
    // opens and starts both streams. Returns the failing step's text; a failed start leaves the
    // pipeline stopped with no worker. The pipeline must be stopped.
    std::expected<void, std::string> start(const AudioDevice& input, const AudioDevice& output, EngineKind engine,
                                           std::shared_ptr<SharedControls> controls);

    // Releases the capture stream, then the playback stream, then stops and joins the worker.
    // Does nothing on a stopped pipeline.
    void stop();

    // True while the pipeline holds its streams.
    bool is_running() const { return streams_ != nullptr; }

    // Playback ring depth and underruns as the playback callback last saw them, for measurement
    // (bench/); nothing while stopped.
    struct PlaybackSnapshot {
        std::uint64_t buffers;
        std::size_t queued;
        std::uint64_t silence_samples;
        std::uint64_t dropped_samples;
    };
    std::optional<PlaybackSnapshot> playback_snapshot() const;

    // Takes one event from SDL's queue (the window loop's poll). A removal of one of the running
    // streams' devices becomes the line "input stream error: {}" / "output stream error: {}" on
    // standard error and nothing else. Returns true for audio-device events (added or removed).
    bool handle_audio_event(const SDL_Event& event);

    // For a window loop that does not poll SDL itself: takes SDL's pending audio-device events
    // (and only those) from its queue and hands each to handle_audio_event.
    void poll_audio_events();

private:
    struct Streams;
    struct WorkerHandle {
        std::shared_ptr<std::atomic<bool>> stop;
        std::thread thread;
    };

    static void stop_worker(WorkerHandle& worker);

    EngineBuilder build_engine_;
    std::unique_ptr<Streams> streams_;
    std::unique_ptr<WorkerHandle> worker_;
};

}  // namespace hushwave::audio
