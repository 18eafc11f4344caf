#include "audio/audio_pipeline.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include "audio/callbacks.h"
#include "audio/errors.h"
#include "audio/native_stream.h"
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

// One open SDL device whose data callback is `Callback`, owned by the pipeline. Closing the device
// (in the destructor) returns only once the callback can no longer run.
template <class Callback>
class SdlStream final : public DeviceStream {
public:
    SdlStream(bool capture, Callback& callback) : callback_(callback), capture_(capture) {}
    ~SdlStream() override {
        if (const SDL_AudioDeviceID id = id_.load(std::memory_order_relaxed); id != 0) SDL_CloseAudioDevice(id);
    }

    // Opens the device paused: 48 kHz, 32-bit float, `channels`, buffers of `frames`, exactly as
    // asked (SDL converts internally if the device differs). Returns the mapped description on failure.
    std::expected<void, std::string> open(const AudioDevice& device, std::size_t channels, std::uint32_t frames) {
        SDL_AudioSpec want{};
        want.freq = SAMPLE_RATE;
        want.format = AUDIO_F32SYS;
        want.channels = static_cast<Uint8>(channels);
        want.samples = static_cast<Uint16>(frames);
        want.callback = &SdlStream::on_buffer;
        want.userdata = this;
        SDL_AudioSpec got{};
        const SDL_AudioDeviceID id = SDL_OpenAudioDevice(device.name.c_str(), capture_ ? 1 : 0, &want, &got, 0);
        if (id == 0) return std::unexpected(describe_open_error(SDL_GetError()));
        id_.store(id, std::memory_order_release);
        return {};
    }

    std::expected<void, std::string> play() override {
        const SDL_AudioDeviceID id = id_.load(std::memory_order_relaxed);
        SDL_PauseAudioDevice(id, 0);
        if (SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_PLAYING)
            return std::unexpected(std::string(STREAM_DEVICE_NOT_AVAILABLE));
        return {};
    }

    std::uint32_t sdl_device_id() const override { return id_.load(std::memory_order_relaxed); }
    ThreadId thread() const override { return thread_.load(std::memory_order_acquire); }
    // The audio library stops a stream whose device it lost and never restarts it.
    // (SDL_GetAudioDeviceStatus reads two atomic flags.)
    bool lost() const override {
        const SDL_AudioDeviceID id = id_.load(std::memory_order_relaxed);
        return id != 0 && SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_PLAYING;
    }
    std::uint64_t take_longest_gap_us() override { return longest_gap_us_.exchange(0, std::memory_order_relaxed); }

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

    Callback& callback_;
    bool capture_;
    std::atomic<SDL_AudioDeviceID> id_{0};
    std::atomic<ThreadId> thread_{0};
    std::uint64_t last_buffer_us_ = 0;  // the callback thread's own
    std::atomic<std::uint64_t> longest_gap_us_{0};
};

// A capture or playback stream of `callback` on `device`: on the sound server's own protocol
// where it can be (native_stream.h), else through SDL.
template <class Callback>
std::expected<std::unique_ptr<DeviceStream>, std::string> open_stream(const AudioDevice& device, std::size_t channels,
                                                                      const AudioPipeline::Tuning& tuning,
                                                                      Callback& callback) {
    constexpr bool capture = std::is_same_v<Callback, CaptureCallback>;
    if (tuning.native_streams && native_streams_available()) {
        const auto& b = tuning.native;
        if constexpr (capture) return open_native_capture(device, channels, {b.capture_frames, 0}, callback);
        else return open_native_playback(device, channels, {b.playback_frames, b.playback_request_frames}, callback);
    }
    auto stream = std::make_unique<SdlStream<Callback>>(capture, callback);
    if (auto opened = stream->open(device, channels, capture ? tuning.sdl.capture_frames : tuning.sdl.playback_frames);
        !opened)
        return std::unexpected(opened.error());
    return stream;
}

void write_stream_error(const char* direction, std::string_view description) {
    std::fprintf(stderr, "%s stream error: %.*s\n", direction, static_cast<int>(description.size()), description.data());
    std::fflush(stderr);
}

}  // namespace

struct AudioPipeline::Streams {
    // The callbacks outlive the streams that call them (release() closes the streams first).
    std::unique_ptr<CaptureCallback> capture_callback;
    std::unique_ptr<PlaybackCallback> playback_callback;
    std::unique_ptr<DeviceStream> capture;
    std::unique_ptr<DeviceStream> playback;
    // What raise_audio_priority answered for each callback thread; empty until asked.
    std::string capture_priority;
    std::string playback_priority;
    // The stream's device was reported removed, by a removal event of the audio library or by the
    // stream itself; its error line is written once.
    bool capture_removed = false;
    bool playback_removed = false;

    void release() {
        // The output falls silent first, so that it does not break off mid-waveform; a lost or
        // stalled device is not waited for beyond the timeout.
        if (playback && !playback->lost()) {
            playback_callback->fade_out();
            const auto deadline = std::chrono::steady_clock::now() + FADE_OUT_TIMEOUT;
            while (playback_callback->silence_since_fade_out() < SILENCE_BEFORE_CLOSE &&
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
    // Scratch for the larger of the two paths' buffers: either may be used.
    const std::uint32_t capture_frames = std::max(tuning_.native.capture_frames, tuning_.sdl.capture_frames);
    const std::uint32_t playback_frames = std::max(tuning_.native.playback_frames, tuning_.sdl.playback_frames);
    streams->capture_callback =
        std::make_unique<CaptureCallback>(std::move(capture_producer), controls, *input_channels, capture_frames,
                                                                 clocks);
    auto capture = open_stream(input, *input_channels, tuning_, *streams->capture_callback);
    if (!capture) return fail("build input: " + capture.error());
    streams->capture = std::move(*capture);
    streams->playback_callback =
        std::make_unique<PlaybackCallback>(std::move(playback_consumer), *output_channels, playback_frames,
                                                                   clocks);
    auto playback = open_stream(output, *output_channels, tuning_, *streams->playback_callback);
    if (!playback) return fail("build output: " + playback.error());
    streams->playback = std::move(*playback);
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
    const PlaybackStats& stats = streams_->playback_callback->stats();
    return PlaybackSnapshot{stats.buffers.load(std::memory_order_relaxed), stats.frames.load(std::memory_order_relaxed),
                            stats.queued.load(std::memory_order_relaxed),
                            stats.silence_samples.load(std::memory_order_relaxed),
                            stats.dropped_samples.load(std::memory_order_relaxed), streams_->playback->take_longest_gap_us(),
                            streams_->playback->underflows()};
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
    report_native_losses();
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

void AudioPipeline::report_native_losses() {
    if (!streams_) return;
    // A stream that is not SDL's has no removal event: its own loss is the report.
    auto report = [](DeviceStream& stream, bool& removed, const char* direction) {
        if (stream.sdl_device_id() == 0 && stream.lost() && !std::exchange(removed, true))
            write_stream_error(direction, DEVICE_NOT_AVAILABLE);
    };
    report(*streams_->capture, streams_->capture_removed, "input");
    report(*streams_->playback, streams_->playback_removed, "output");
}

bool AudioPipeline::handle_audio_event(const SDL_Event& event) {
    if (event.type == SDL_AUDIODEVICEADDED) return true;
    if (event.type != SDL_AUDIODEVICEREMOVED) return false;
    if (streams_) {
        // SDL 2.26 may post the removal of one open device twice (its device watcher and the
        // device's own thread both notice): one line per stream.
        const SDL_AudioDeviceID which = event.adevice.which;
        // Streams that are not SDL's have no id (0): no event of SDL's is theirs.
        auto is = [which](const std::unique_ptr<DeviceStream>& stream) {
            return stream && stream->sdl_device_id() != 0 && which == stream->sdl_device_id();
        };
        if (event.adevice.iscapture != 0 && is(streams_->capture)) {
            if (!std::exchange(streams_->capture_removed, true)) write_stream_error("input", DEVICE_NOT_AVAILABLE);
        } else if (event.adevice.iscapture == 0 && is(streams_->playback)) {
            if (!std::exchange(streams_->playback_removed, true)) write_stream_error("output", DEVICE_NOT_AVAILABLE);
        }
    }
    return true;
}

void AudioPipeline::poll_audio_events() {
    report_native_losses();
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) return;
    SDL_PumpEvents();
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED) > 0)
        handle_audio_event(event);
}

}  // namespace hushwave::audio
