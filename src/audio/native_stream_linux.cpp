#include "audio/native_stream.h"

#include <SDL.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>

#include "audio/errors.h"
#include "engine/frame.h"

namespace hushwave::audio {

namespace {

// The most channels SDL opens a device with: the same limit on both paths, so that a device
// behaves alike whichever carries its stream.
constexpr std::size_t MAX_CHANNELS = 8;

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A libpulse stream on a threaded main loop of its own, whose thread runs the callback. Every call
// into libpulse from the GUI thread holds the loop's lock.
class PulseStream final : public DeviceStream {
public:
    PulseStream(CaptureCallback* capture, PlaybackCallback* playback)
        : capture_callback_(capture), playback_callback_(playback), capture_(capture != nullptr) {}
    ~PulseStream() override {
        if (loop_ == nullptr) return;
        pa_threaded_mainloop_lock(loop_);
        if (stream_ != nullptr) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);  // the loop's thread has ended when this returns
        pa_threaded_mainloop_free(loop_);
    }

    std::expected<void, std::string> open(const AudioDevice& device, std::size_t channels, StreamBuffering buffering) {
        if (channels == 0 || channels > MAX_CHANNELS) return std::unexpected(std::string(STREAM_CONFIG_NOT_SUPPORTED));
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return std::unexpected(backend_error("cannot create a main loop"));
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Hushwave");
        if (context_ == nullptr) return std::unexpected(backend_error("cannot create a context"));
        pa_context_set_state_callback(context_, &PulseStream::on_context_state, this);
        // The server the audio library reached is found the same way (PULSE_SERVER, client.conf,
        // the session's socket); never one started for us.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return std::unexpected(backend_error(error_text()));
        if (pa_threaded_mainloop_start(loop_) < 0) return std::unexpected(backend_error("cannot start the main loop"));

        Locked lock(loop_);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(backend_error(error_text()));
            pa_threaded_mainloop_wait(loop_);
        }
        const auto server_name = find_device(device);
        if (!server_name) return std::unexpected(server_name.error());

        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, SAMPLE_RATE, static_cast<std::uint8_t>(channels)};
        pa_channel_map map;
        pa_channel_map_init_auto(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_WAVEEX);  // as SDL maps them
        stream_ = pa_stream_new(context_, capture_ ? "Hushwave capture" : "Hushwave playback", &spec, &map);
        if (stream_ == nullptr) return std::unexpected(describe_error());
        pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
        frame_bytes_ = channels * sizeof(float);

        // Sizes in bytes; -1 leaves one to the server. ADJUST_LATENCY makes the server size the
        // device's own buffer to fit (a small share of the total) instead of the device's default.
        const auto bytes = [&](std::uint32_t frames) { return static_cast<std::uint32_t>(frames * frame_bytes_); };
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
        // A device that goes away takes the stream with it (reported lost) instead of moving it
        // to another device the user did not pick.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        int connected;
        if (capture_) {
            attr.fragsize = bytes(buffering.buffer_frames);
            pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
            connected = pa_stream_connect_record(stream_, server_name->c_str(), &attr, flags);
        } else {
            attr.tlength = bytes(buffering.buffer_frames);
            attr.minreq = bytes(buffering.request_frames);
            pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
            pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
            connected = pa_stream_connect_playback(stream_, server_name->c_str(), &attr, flags, nullptr, nullptr);
        }
        if (connected < 0) return std::unexpected(describe_error());
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(describe_error());
            pa_threaded_mainloop_wait(loop_);
        }
        lost_.store(false, std::memory_order_relaxed);
        return {};
    }

    std::expected<void, std::string> play() override {
        Locked lock(loop_);
        if (pa_operation* op = pa_stream_cork(stream_, 0, &PulseStream::on_done, this)) {
            while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
            pa_operation_unref(op);
        }
        if (pa_stream_get_state(stream_) != PA_STREAM_READY || lost_.load(std::memory_order_relaxed))
            return std::unexpected(std::string(STREAM_DEVICE_NOT_AVAILABLE));
        return {};
    }

    ThreadId thread() const override { return thread_.load(std::memory_order_acquire); }
    bool lost() const override { return lost_.load(std::memory_order_relaxed); }
    std::uint64_t take_longest_gap_us() override { return longest_gap_us_.exchange(0, std::memory_order_relaxed); }
    std::uint64_t underflows() const override { return underflows_.load(std::memory_order_relaxed); }

private:
    struct Locked {
        explicit Locked(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
        ~Locked() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

    // The server's refusal in the words of audio/errors.h where one fits.
    std::string describe_error() const {
        switch (pa_context_errno(context_)) {
            case PA_ERR_NOENTITY:
            case PA_ERR_KILLED:
                return std::string(DEVICE_NOT_AVAILABLE);
            case PA_ERR_NOTSUPPORTED:
                return std::string(STREAM_CONFIG_NOT_SUPPORTED);
            case PA_ERR_INVALID:
                return std::string(INVALID_ARGUMENT);
            default:
                return backend_error(error_text());
        }
    }

    // The server's name of the device the audio library lists as `device.name`: its description
    // (capture devices without the monitors of outputs, which the library does not list).
    std::expected<std::string, std::string> find_device(const AudioDevice& device) {
        struct Search {
            pa_threaded_mainloop* loop;
            const std::string* wanted;
            std::string found;
        } search{loop_, &device.name, {}};
        pa_operation* op;
        if (capture_) {
            op = pa_context_get_source_info_list(
                context_,
                [](pa_context*, const pa_source_info* info, int, void* userdata) {
                    auto& s = *static_cast<Search*>(userdata);
                    if (info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX && s.found.empty() &&
                        info->description != nullptr && *s.wanted == info->description)
                        s.found = info->name;
                    pa_threaded_mainloop_signal(s.loop, 0);
                },
                &search);
        } else {
            op = pa_context_get_sink_info_list(
                context_,
                [](pa_context*, const pa_sink_info* info, int, void* userdata) {
                    auto& s = *static_cast<Search*>(userdata);
                    if (info != nullptr && s.found.empty() && info->description != nullptr && *s.wanted == info->description)
                        s.found = info->name;
                    pa_threaded_mainloop_signal(s.loop, 0);
                },
                &search);
        }
        if (op == nullptr) return std::unexpected(backend_error(error_text()));
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
        if (search.found.empty()) return std::unexpected(std::string(DEVICE_NOT_AVAILABLE));
        return search.found;
    }

    // On the loop's thread, at every callback: which thread it is (for its scheduling, which the
    // GUI thread raises), and the longest gap between two callbacks.
    void mark_callback() {
        if (thread_.load(std::memory_order_relaxed) == 0) thread_.store(current_thread_id(), std::memory_order_release);
        const std::uint64_t now = now_us();
        if (last_callback_us_ != 0) {
            const std::uint64_t gap = now - last_callback_us_;
            std::uint64_t seen = longest_gap_us_.load(std::memory_order_relaxed);
            while (gap > seen && !longest_gap_us_.compare_exchange_weak(seen, gap, std::memory_order_relaxed)) {
            }
        }
        last_callback_us_ = now;
    }

    static void on_context_state(pa_context* context, void* userdata) {
        auto& self = *static_cast<PulseStream*>(userdata);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self.lost_.store(true, std::memory_order_relaxed);
        pa_threaded_mainloop_signal(self.loop_, 0);
    }

    static void on_stream_state(pa_stream* stream, void* userdata) {
        auto& self = *static_cast<PulseStream*>(userdata);
        // FAILED: the device went away (the server kills a stream that may not move) or the
        // connection broke.
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self.lost_.store(true, std::memory_order_relaxed);
        pa_threaded_mainloop_signal(self.loop_, 0);
    }

    static void on_done(pa_stream*, int, void* userdata) {
        pa_threaded_mainloop_signal(static_cast<PulseStream*>(userdata)->loop_, 0);
    }

    static void on_underflow(pa_stream*, void* userdata) {
        static_cast<PulseStream*>(userdata)->underflows_.fetch_add(1, std::memory_order_relaxed);
    }

    // The server asks for `requested` bytes: filled in place in the server's own memory, as much
    // as it hands out at a time.
    static void on_write(pa_stream* stream, std::size_t requested, void* userdata) {
        auto& self = *static_cast<PulseStream*>(userdata);
        self.mark_callback();
        while (requested >= self.frame_bytes_) {
            void* data = nullptr;
            std::size_t length = requested;
            if (pa_stream_begin_write(stream, &data, &length) < 0 || data == nullptr) return;
            length -= length % self.frame_bytes_;
            if (length == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            (*self.playback_callback_)(std::span<float>(static_cast<float*>(data), length / sizeof(float)));
            if (pa_stream_write(stream, data, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            requested -= std::min(requested, length);
        }
    }

    static void on_read(pa_stream* stream, std::size_t, void* userdata) {
        auto& self = *static_cast<PulseStream*>(userdata);
        self.mark_callback();
        for (;;) {
            const void* data = nullptr;
            std::size_t length = 0;
            if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
            // No data but a length: a hole in the recording, dropped as it is.
            if (data != nullptr)
                (*self.capture_callback_)(std::span<const float>(static_cast<const float*>(data), length / sizeof(float)));
            pa_stream_drop(stream);
        }
    }

    CaptureCallback* capture_callback_;
    PlaybackCallback* playback_callback_;
    bool capture_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::size_t frame_bytes_ = sizeof(float);
    std::atomic<bool> lost_{false};
    std::atomic<ThreadId> thread_{0};
    std::uint64_t last_callback_us_ = 0;  // the loop thread's own
    std::atomic<std::uint64_t> longest_gap_us_{0};
    std::atomic<std::uint64_t> underflows_{0};
};

}  // namespace

bool native_streams_available() {
    const char* driver = SDL_WasInit(SDL_INIT_AUDIO) != 0 ? SDL_GetCurrentAudioDriver() : nullptr;
    return driver != nullptr && std::strcmp(driver, "pulseaudio") == 0;
}

std::expected<std::unique_ptr<DeviceStream>, std::string> open_native_capture(const AudioDevice& device,
                                                                              std::size_t channels,
                                                                              StreamBuffering buffering,
                                                                              CaptureCallback& callback) {
    auto stream = std::make_unique<PulseStream>(&callback, nullptr);
    if (auto opened = stream->open(device, channels, buffering); !opened) return std::unexpected(opened.error());
    return stream;
}

std::expected<std::unique_ptr<DeviceStream>, std::string> open_native_playback(const AudioDevice& device,
                                                                               std::size_t channels,
                                                                               StreamBuffering buffering,
                                                                               PlaybackCallback& callback) {
    auto stream = std::make_unique<PulseStream>(nullptr, &callback);
    if (auto opened = stream->open(device, channels, buffering); !opened) return std::unexpected(opened.error());
    return stream;
}

}  // namespace hushwave::audio
