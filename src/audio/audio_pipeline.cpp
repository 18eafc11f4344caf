#include "audio/audio_pipeline.h"

#include <SDL.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include "audio/callbacks.h"
#include "audio/errors.h"
#include "audio/sdl_backend.h"
#include "audio/thread_priority.h"

namespace hushwave::audio {

namespace {

std::uint64_t now_us() { return steady_now_us(); }

// How long stop waits for the output to fade out and for the device to play that fade.
constexpr auto FADE_OUT_TIMEOUT = std::chrono::milliseconds(250);
// Silence played after the fade before the stream closes: closing drops what the sound server
// still holds, which must be silence by then (the device's buffer, 20 ms, and the server's).
constexpr std::uint64_t SILENCE_BEFORE_CLOSE = 3 * 960;

// One open SDL device whose data callback is `Callback`. The callback lives inside the stream at a
// fixed address; closing the device (in the destructor) returns only once the callback can no
// longer run.
template <class Callback>
class SdlStream {
public:
    // Builds the callback in place from `args`.
    template <class... Args>
    explicit SdlStream(bool capture, Args&&... args) : callback_(std::forward<Args>(args)...), capture_(capture) {}
    SdlStream(const SdlStream&) = delete;
    SdlStream& operator=(const SdlStream&) = delete;
    ~SdlStream() {
        if (const SDL_AudioDeviceID id = id_.load(std::memory_order_relaxed); id != 0) SDL_CloseAudioDevice(id);
    }

    // Opens the device paused: 48 kHz, 32-bit float, `channels`, 480-frame buffers, exactly as asked
    // (SDL converts internally if the device differs). Returns the mapped description on failure.
    std::expected<void, std::string> open(const AudioDevice& device, std::size_t channels, Uint16 frames) {
        SDL_AudioSpec want{};
        want.freq = SAMPLE_RATE;
        want.format = AUDIO_F32SYS;
        want.channels = static_cast<Uint8>(channels);
        want.samples = frames;
        want.callback = &SdlStream::on_buffer;
        want.userdata = this;
        SDL_AudioSpec got{};
        const SDL_AudioDeviceID id = SDL_OpenAudioDevice(device.name.c_str(), capture_ ? 1 : 0, &want, &got, 0);
        if (id == 0) return std::unexpected(describe_open_error(SDL_GetError()));
        id_.store(id, std::memory_order_release);
        return {};
    }

    // Starts the callbacks; fails when the device has gone since it was opened.
    std::expected<void, std::string> play() {
        const SDL_AudioDeviceID id = id_.load(std::memory_order_relaxed);
        SDL_PauseAudioDevice(id, 0);
        if (SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_PLAYING)
            return std::unexpected(std::string(STREAM_DEVICE_NOT_AVAILABLE));
        return {};
    }

    SDL_AudioDeviceID id() const { return id_.load(std::memory_order_relaxed); }
    const Callback& callback() const { return callback_; }
    // The audio library's thread for this stream, once it has delivered its first buffer; else 0.
    ThreadId thread() const { return thread_.load(std::memory_order_acquire); }
    // True once the device has gone: the audio library stops a stream whose device it lost and
    // never restarts it. (SDL_GetAudioDeviceStatus reads two atomic flags.)
    bool lost() const {
        const SDL_AudioDeviceID id = id_.load(std::memory_order_relaxed);
        return id != 0 && SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_PLAYING;
    }
    // Longest time between two buffers since the last call, in microseconds.
    std::uint64_t take_longest_gap_us() { return longest_gap_us_.exchange(0, std::memory_order_relaxed); }
    Callback& callback() { return callback_; }

private:
    // SDL's data callback, on SDL's audio thread for this device.
    static void on_buffer(void* userdata, Uint8* bytes, int length) {
        auto& self = *static_cast<SdlStream*>(userdata);
        // Once: which thread this is, so that the GUI thread can raise its scheduling (a system
        // call that may block, which has no place here).
        if (self.thread_.load(std::memory_order_relaxed) == 0)
            self.thread_.store(current_thread_id(), std::memory_order_release);
        // A maximum kept with a compare-exchange: the reader resets it to zero meanwhile.
        const std::uint64_t now = now_us();
        if (self.last_buffer_us_ != 0) {
            const std::uint64_t gap = now - self.last_buffer_us_;
            std::uint64_t seen = self.longest_gap_us_.load(std::memory_order_relaxed);
            while (gap > seen && !self.longest_gap_us_.compare_exchange_weak(seen, gap, std::memory_order_relaxed)) {
            }
        }
        self.last_buffer_us_ = now;
        const std::size_t samples = static_cast<std::size_t>(length) / sizeof(float);
        if constexpr (std::is_same_v<Callback, CaptureCallback>) {
            // After its device is lost SDL keeps calling the capture callback with silence; a lost
            // microphone delivers nothing instead, so the worker idles and the level keeps its value.
            // (SDL_GetAudioDeviceStatus only reads two atomic flags.)
            if (SDL_GetAudioDeviceStatus(self.id_.load(std::memory_order_acquire)) != SDL_AUDIO_PLAYING) return;
            self.callback_(std::span<const float>(reinterpret_cast<const float*>(bytes), samples), now);
        } else {
            self.callback_(std::span<float>(reinterpret_cast<float*>(bytes), samples), now);
        }
    }

    Callback callback_;
    bool capture_;
    std::atomic<SDL_AudioDeviceID> id_{0};
    std::atomic<ThreadId> thread_{0};
    std::uint64_t last_buffer_us_ = 0;  // the callback thread's own
    std::atomic<std::uint64_t> longest_gap_us_{0};
};

using CaptureStream = SdlStream<CaptureCallback>;
using PlaybackStream = SdlStream<PlaybackCallback>;

void write_stream_error(const char* direction, std::string_view description) {
    std::fprintf(stderr, "%s stream error: %.*s\n", direction, static_cast<int>(description.size()), description.data());
    std::fflush(stderr);
}

}  // namespace

struct AudioPipeline::Streams {
    std::unique_ptr<CaptureStream> capture;
    std::unique_ptr<PlaybackStream> playback;
    // What raise_audio_priority answered for each callback thread; empty until asked.
    std::string capture_priority;
    std::string playback_priority;
    // The audio library reported the stream's device removed (its error line is written once).
    bool capture_removed = false;
    bool playback_removed = false;

    void release() {
        // The output falls silent first, so that it does not break off mid-waveform; a lost or
        // stalled device is not waited for beyond the timeout.
        if (playback && !playback->lost()) {
            playback->callback().fade_out();
            const auto deadline = std::chrono::steady_clock::now() + FADE_OUT_TIMEOUT;
            while (playback->callback().silence_since_fade_out() < SILENCE_BEFORE_CLOSE &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        capture.reset();
        playback.reset();
    }
    ~Streams() { release(); }
};

AudioPipeline::AudioPipeline(EngineBuilder build_engine) : build_engine_(build_engine) {
    require(build_engine_ != nullptr, "AudioPipeline: an engine builder is required");
}

AudioPipeline::~AudioPipeline() { stop(); }

void AudioPipeline::stop_worker(WorkerHandle& worker) {
    worker.stop->store(true, std::memory_order_release);
    if (worker.thread.joinable()) worker.thread.join();
}

std::expected<void, std::string> AudioPipeline::start(const AudioDevice& input, const AudioDevice& output,
                                                      EngineKind engine, std::shared_ptr<SharedControls> controls) {
    return start_with(input, output, engine, nullptr, std::move(controls));
}

std::expected<void, std::string> AudioPipeline::start(const AudioDevice& input, const AudioDevice& output,
                                                      std::unique_ptr<Denoiser> prepared,
                                                      std::shared_ptr<SharedControls> controls) {
    require(prepared != nullptr, "AudioPipeline::start: the prepared engine is missing");
    return start_with(input, output, EngineKind::RNNoise, std::move(prepared), std::move(controls));
}

std::expected<void, std::string> AudioPipeline::start_with(const AudioDevice& input, const AudioDevice& output,
                                                           EngineKind engine, std::unique_ptr<Denoiser> prepared,
                                                           std::shared_ptr<SharedControls> controls) {
    require(!is_running() && worker_ == nullptr, "AudioPipeline::start: the pipeline is already running");
    require(controls != nullptr, "AudioPipeline::start: controls are required");

    // No stream is open: bring the backend's list up to date (restarting it if need be), so that
    // the devices are looked up in the sound system's present list, not in one a lost server
    // connection has frozen. An engine switch
    // (a prepared engine) reopens the devices that were playing a moment ago and skips it: the
    // new connection and enumeration would lengthen the switch, which the window waits for.
    if (auto ready = prepared ? init_audio_backend() : reset_audio_backend(); !ready)
        return std::unexpected("input config: " + backend_error(ready.error()));
    const auto input_channels = device_channels(input, true);
    if (!input_channels) return std::unexpected("input config: " + input_channels.error());
    const auto output_channels = device_channels(output, false);
    if (!output_channels) return std::unexpected("output config: " + output_channels.error());

    auto [capture_producer, capture_consumer] = make_ring(RING_CAPACITY);
    auto [playback_producer, playback_consumer] = make_ring(RING_CAPACITY);
    static constexpr std::array<float, TARGET_BACKLOG> silence{};
    playback_producer.push(silence);
    auto clocks = std::make_shared<StreamClocks>();

    auto worker = std::make_unique<WorkerHandle>();
    worker->stop = std::make_shared<std::atomic<bool>>(false);
    if (tuning_.realtime) worker->priority = std::make_shared<std::string>();
    worker->mailbox = std::make_shared<EngineMailbox>();
    std::promise<ReadyMessage> ready;
    std::future<ReadyMessage> ready_received = ready.get_future();
    worker->thread = std::thread(run_denoise_worker,
                                 WorkerStart{std::move(ready), std::move(capture_consumer), std::move(playback_producer),
                                             controls, worker->stop, engine, build_engine_, std::move(prepared),
                                             worker->priority, worker->mailbox, clocks});
    ReadyMessage message;
    try {
        message = ready_received.get();
    } catch (const std::future_error&) {  // the worker ended without a message
        worker->thread.join();
        return std::unexpected(std::string("denoise worker failed to start"));
    }
    if (!message) {
        worker->thread.join();
        return std::unexpected(std::move(message.error()));
    }

    auto streams = std::make_unique<Streams>();
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        streams->release();
        stop_worker(*worker);
        return std::unexpected(std::move(text));
    };
    streams->capture = std::make_unique<CaptureStream>(true, std::move(capture_producer), controls, *input_channels,
                                                       tuning_.capture_buffer_frames, clocks);
    if (auto opened = streams->capture->open(input, *input_channels, tuning_.capture_buffer_frames); !opened)
        return fail("build input: " + opened.error());
    streams->playback = std::make_unique<PlaybackStream>(false, std::move(playback_consumer), *output_channels,
                                                         tuning_.playback_buffer_frames, clocks);
    if (auto opened = streams->playback->open(output, *output_channels, tuning_.playback_buffer_frames); !opened)
        return fail("build output: " + opened.error());
    if (auto played = streams->capture->play(); !played) return fail("play input: " + played.error());
    if (auto played = streams->playback->play(); !played) return fail("play output: " + played.error());

    streams_ = std::move(streams);
    worker_ = std::move(worker);
    return {};
}

void AudioPipeline::stop() {
    if (streams_) {
        streams_->release();
        streams_.reset();
    }
    if (worker_) {
        std::unique_ptr<WorkerHandle> worker = std::move(worker_);
        stop_worker(*worker);
    }
}

std::optional<AudioPipeline::PlaybackSnapshot> AudioPipeline::playback_snapshot() {
    if (!streams_ || !streams_->playback) return std::nullopt;
    const PlaybackStats& stats = streams_->playback->callback().stats();
    return PlaybackSnapshot{stats.buffers.load(std::memory_order_relaxed), stats.queued.load(std::memory_order_relaxed),
                            stats.silence_samples.load(std::memory_order_relaxed),
                            stats.dropped_samples.load(std::memory_order_relaxed), streams_->playback->take_longest_gap_us()};
}

std::unique_ptr<Denoiser> AudioPipeline::swap_engine(std::unique_ptr<Denoiser> engine) {
    require(engine != nullptr, "AudioPipeline::swap_engine: the engine is missing");
    if (!streams_ || !worker_) return engine;
    EngineMailbox& mailbox = *worker_->mailbox;
    delete mailbox.outgoing.exchange(nullptr, std::memory_order_acquire);
    if (mailbox.incoming.load(std::memory_order_acquire) != nullptr) return engine;
    mailbox.incoming.store(engine.release(), std::memory_order_release);
    return nullptr;
}

AudioPipeline::Health AudioPipeline::service() {
    Health health;
    if (worker_) delete worker_->mailbox->outgoing.exchange(nullptr, std::memory_order_acquire);
    if (!streams_) return health;
    if (!tuning_.realtime) {
        streams_->capture_priority = streams_->playback_priority = "not asked";
    }
    auto raise = [](ThreadId thread, std::string& granted) {
        if (thread == 0 || !granted.empty()) return;
        const auto result = raise_audio_priority(thread, AudioThreadRole::callback);
        granted = result ? *result : result.error();
    };
    raise(streams_->capture->thread(), streams_->capture_priority);
    raise(streams_->playback->thread(), streams_->playback_priority);
    health.input_lost = streams_->capture_removed || streams_->capture->lost();
    health.output_lost = streams_->playback_removed || streams_->playback->lost();
    return health;
}

std::vector<std::string> AudioPipeline::priorities() const {
    std::vector<std::string> lines;
    if (streams_) {
        if (!streams_->capture_priority.empty()) lines.push_back("capture callback: " + streams_->capture_priority);
        if (!streams_->playback_priority.empty()) lines.push_back("playback callback: " + streams_->playback_priority);
    }
    if (worker_ && worker_->priority && !worker_->priority->empty()) lines.push_back("denoise worker: " + *worker_->priority);
    return lines;
}

bool AudioPipeline::handle_audio_event(const SDL_Event& event) {
    if (event.type == SDL_AUDIODEVICEADDED) return true;
    if (event.type != SDL_AUDIODEVICEREMOVED) return false;
    if (streams_) {
        // SDL 2.26 may post the removal of one open device twice (its device watcher and the
        // device's own thread both notice): one line per stream.
        const SDL_AudioDeviceID which = event.adevice.which;
        if (event.adevice.iscapture != 0 && streams_->capture && which == streams_->capture->id()) {
            if (!std::exchange(streams_->capture_removed, true)) write_stream_error("input", DEVICE_NOT_AVAILABLE);
        } else if (event.adevice.iscapture == 0 && streams_->playback && which == streams_->playback->id()) {
            if (!std::exchange(streams_->playback_removed, true)) write_stream_error("output", DEVICE_NOT_AVAILABLE);
        }
    }
    return true;
}

void AudioPipeline::poll_audio_events() {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) return;
    SDL_PumpEvents();
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED) > 0)
        handle_audio_event(event);
}

}  // namespace hushwave::audio
