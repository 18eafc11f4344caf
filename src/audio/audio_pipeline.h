#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/denoise_worker.h"
#include "audio/devices.h"
#include "audio/shared_controls.h"
#include "engine/denoiser.h"

union SDL_Event;

namespace hushwave::audio {

// The running chain microphone -> capture ring -> denoise worker -> playback ring -> output device,
// both streams at 48 kHz, 32-bit float, 10 ms device buffers. All methods run on the GUI thread.
class AudioPipeline {
public:
    // Choices that trade latency against robustness; the defaults are the program's. Measurements
    // (bench/audio_run) compare others.
    struct Tuning {
        // Ask for real-time scheduling of the audio threads.
        bool realtime = true;
        // Streams on the sound server's own protocol where the system has one (Linux: PulseAudio
        // or PipeWire's pulse server), else SDL's. SDL plays through a buffer of its own of one
        // callback's length in front of the server's, which a native stream does without.
        bool native_streams = true;
        // Device buffers, in frames.
        struct Buffers {
            std::uint32_t playback_frames;
            std::uint32_t playback_request_frames;  // native streams only
            std::uint32_t capture_frames;
        };
        // A native playback stream asks the server to hold `playback_frames` for it (tlength, of
        // which the server gives the device's own buffer a share) and to ask for more whenever
        // `playback_request_frames` are free (minreq); a native capture stream gets blocks of
        // `capture_frames` (fragsize). The playback ring in front holds 30 ms more, which covers
        // the worker's frames: the server's buffer need only cover how late the callback thread
        // (real time) and the server's own thread that forwards the requests (its main thread,
        // at nice -11 and not real time on a desktop) wake up. That thread is what a busy machine
        // holds back. Over 10 minutes with every core busy, PulseAudio ran dry with 10 ms held
        // (480/120) 5 to 231 times, 12.5 or 15 ms (600/120, 720/120) 4 to 21 times, 20 ms asked
        // for in 2.5 ms requests (960/120) 2 to 8 times, and 20 ms in 5 ms requests (960/240) 0 to
        // 10 times; PipeWire 0 to 8 times at any of these sizes. Capture blocks of 5 or 2.5 ms
        // measured no shorter: the drift correction holds the samples in both rings together at
        // its target, so a smaller block leaves more in the playback ring.
        Buffers native{960, 240, 480};
        // SDL's (Windows, or no native server): SDL's default (about 46 ms at 48 kHz) would add
        // close to 100 ms of delay over the two directions. Over PulseAudio SDL makes the
        // playback buffer the server's whole target fill (tlength) and the capture buffer its
        // fragment size; a 10 ms target left the server about 7.5 ms, less than it takes on a busy
        // machine to ask for more and be answered: it played silence. 20 ms costs about 10 ms of delay.
        Buffers sdl{960, 0, 480};
    };

    // `build_engine` builds the engine a start asks for (create_denoiser in the program).
    explicit AudioPipeline(EngineBuilder build_engine);
    AudioPipeline(const AudioPipeline&) = delete;
    AudioPipeline& operator=(const AudioPipeline&) = delete;
    // Releases the streams, then stops and joins the worker.
    ~AudioPipeline();

    // Builds the worker and its engine (blocking until the engine is ready or has failed), then
    // opens and starts both streams. Returns the failing step's text; a failed start leaves the
    // pipeline stopped with no worker. The pipeline must be stopped. Brings the audio backend's
    // device list up to date first (see reset_audio_backend), so that a device plugged in again, or a sound
    // server that was restarted, is found by its name.
    std::expected<void, std::string> start(const AudioDevice& input, const AudioDevice& output, EngineKind engine,
                                           std::shared_ptr<SharedControls> controls);

    // The same with an engine built beforehand (on any thread; it moves to the worker), so that
    // the caller does not wait for the engine: an engine switch builds the new engine while the
    // old pipeline keeps running. Meant for the devices that just ran: the backend is not restarted.
    std::expected<void, std::string> start(const AudioDevice& input, const AudioDevice& output,
                                           std::unique_ptr<Denoiser> prepared,
                                           std::shared_ptr<SharedControls> controls);

    // Releases the capture stream, then the playback stream, then stops and joins the worker.
    // Does nothing on a stopped pipeline.
    void stop();

    // Takes effect at the next start.
    void set_tuning(const Tuning& tuning) { tuning_ = tuning; }

    // True while the pipeline holds its streams.
    bool is_running() const { return streams_ != nullptr; }

    // Hands a new engine to the running worker, which switches to it at its next frame while the
    // streams keep playing: no stop, no start, nothing for the window to wait for. Returns the
    // engine back when the pipeline is stopped or the previous hand-over has not ended yet.
    std::unique_ptr<Denoiser> swap_engine(std::unique_ptr<Denoiser> engine);

    // What a running pipeline needs from the GUI thread now and then (each frame): raises the
    // scheduling of the stream threads that have started to real-time audio, and says whether a
    // stream has lost its device, as the audio library reports it: a removal event for the
    // stream's device (see handle_audio_event) or the stream stopped (for a stream on the server's
    // own protocol, which has no removal event, this also writes its error line once). A lost stream never comes
    // back by itself (the audio library keeps it stopped); only a new start builds fresh streams.
    // Also releases an engine the worker has replaced.
    struct Health {
        bool input_lost = false;
        bool output_lost = false;
    };
    Health service();

    // What the audio threads were granted, one line each ("playback callback: SCHED_FIFO 4"), for
    // diagnostics; filled in as service() and the worker raise them.
    std::vector<std::string> priorities() const;

    // Playback ring depth and underruns as the playback callback last saw them, for measurement
    // (bench/); nothing while stopped. One reader at a time.
    struct PlaybackSnapshot {
        std::uint64_t buffers;
        std::uint64_t frames;  // frames played in all
        std::size_t queued;
        std::uint64_t silence_samples;
        std::uint64_t dropped_samples;
        std::uint64_t longest_gap_us;  // longest time between two playback callbacks since the last snapshot
        std::uint64_t underflows;      // times the server ran out of the stream's audio (native streams)
    };
    std::optional<PlaybackSnapshot> playback_snapshot();

    // Takes one event from SDL's queue (the window loop's poll). A removal of one of the running
    // streams' devices becomes the line "input stream error: {}" / "output stream error: {}" on
    // standard error, once per stream however often the library reports it, and counts as that
    // stream lost (see service). Returns true for audio-device events (added or removed).
    bool handle_audio_event(const SDL_Event& event);

    // For a window loop that does not poll SDL itself: takes SDL's pending audio-device events
    // (and only those) from its queue and hands each to handle_audio_event. Also writes the error
    // line of a stream on the server's own protocol that lost its device, as service does.
    void poll_audio_events();

private:
    struct Streams;
    struct WorkerHandle {
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<std::string> priority;  // written by the worker before its ready message
        std::shared_ptr<EngineMailbox> mailbox;
        std::thread thread;
    };

    std::expected<void, std::string> start_with(const AudioDevice& input, const AudioDevice& output, EngineKind engine,
                                                std::unique_ptr<Denoiser> prepared,
                                                std::shared_ptr<SharedControls> controls);
    static void stop_worker(WorkerHandle& worker);
    // Writes the line "input stream error: {}" / "output stream error: {}" once for a stream that
    // is not SDL's (it has no removal event) and has lost its device.
    void report_native_losses();

    EngineBuilder build_engine_;
    Tuning tuning_;
    std::unique_ptr<Streams> streams_;
    std::unique_ptr<WorkerHandle> worker_;
};

}  // namespace hushwave::audio
