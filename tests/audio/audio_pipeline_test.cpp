// The pipeline against a real PulseAudio server with virtual devices (scripts/services.sh):
// "Test Microphone" hears whatever is played into the "mic_feed" sink, and what the program plays
// into "CABLE Input" can be recorded from "cable_input.monitor".
#include "audio/audio_pipeline.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "audio/errors.h"
#include "audio/pulse_tools.h"
#include "audio/sdl_backend.h"
#include "audio/test_denoisers.h"
#include "engine/create_denoiser.h"
#include "support/signals.h"

namespace hushwave::audio {
namespace {

using namespace std::chrono_literals;

class AudioServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::server_tests_enabled())
            GTEST_SKIP() << "needs the sound server of scripts/services.sh and HUSHWAVE_AUDIO_TESTS=1 (scripts/test.sh sets both)";
        const auto ready = init_audio_backend();
        ASSERT_TRUE(ready.has_value()) << "no audio backend: " << ready.error();
        ASSERT_STREQ(SDL_GetCurrentAudioDriver(), "pulseaudio");
    }
};

std::optional<AudioDevice> find(const std::vector<DeviceEntry>& entries, std::string_view name) {
    for (const auto& e : entries)
        if (e.name == name) return e.device;
    return std::nullopt;
}

// Waits until the audio library lists (or no longer lists) a device, as it learns of server changes.
// SDL learns of them on a thread of lowest priority, which a busy machine can hold back for tens of
// seconds (seen in CI); so every 3 s the wait starts the backend afresh and lists again, as Refresh
// does while stopped. Only called while no pipeline runs.
std::optional<AudioDevice> wait_for_device(bool capture, std::string_view name, bool present = true) {
    for (int i = 0; i < 600; ++i) {
        if (i % 60 == 59) reset_audio_backend();
        const DeviceList list = list_devices();
        auto device = find(capture ? list.inputs : list.outputs, name);
        if (device.has_value() == present) return device;
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "device " << name << (present ? " never appeared" : " never went away");
    return std::nullopt;
}

AudioDevice microphone() { return wait_for_device(true, "Test Microphone").value(); }
AudioDevice cable() { return wait_for_device(false, "CABLE Input").value(); }

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A module loaded for one test and unloaded at its end (unless the test unloaded it already).
class TemporaryModule {
public:
    explicit TemporaryModule(std::vector<std::string> args) : index_(test::load_module(std::move(args))) {}
    ~TemporaryModule() {
        if (index_ >= 0) test::unload_module(index_);
    }
    void unload() {
        test::unload_module(index_);
        index_ = -1;
    }

private:
    int index_;
};

float rms(std::span<const float> x) {
    double sum = 0.0;
    for (float s : x) sum += static_cast<double>(s) * s;
    return x.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(x.size())));
}

// Per 10 ms window of a recording: its RMS, and its best normalised correlation with a sine of
// `freq_hz` at any phase (1.0 for a clean sine of that frequency). The playback side steers its
// backlog by resampling up to 3 % faster or slower (audio/drift_resampler.h), which after a stall
// on a busy machine runs at that limit for seconds and shifts the tone by as much: so the sine is
// also tried at those rates, in steps of 0.5 % (a match of 0.9998 at most 0.25 % off).
struct WindowStats {
    float median_rms;
    float median_sine_match;
};
WindowStats window_stats(std::span<const float> x, double freq_hz) {
    struct Reference {
        std::vector<float> samples;
        std::size_t period;
    };
    std::vector<Reference> references;
    for (int r = -6; r <= 6; ++r) {
        const double f = freq_hz * (1.0 + 0.005 * r);
        references.push_back({test::sine(2 * FRAME_SIZE, f, 1.0), static_cast<std::size_t>(48000.0 / f) + 1});
    }
    std::vector<float> rms_values, matches;
    for (std::size_t at = 0; at + FRAME_SIZE <= x.size(); at += FRAME_SIZE) {
        const auto w = x.subspan(at, FRAME_SIZE);
        rms_values.push_back(rms(w));
        double best = 0.0;
        for (const auto& [reference, period] : references)
            for (std::size_t lag = 0; lag < period; ++lag) {
                double dot = 0.0, ww = 0.0, rr = 0.0;
                for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
                    dot += static_cast<double>(w[i]) * reference[lag + i];
                    ww += static_cast<double>(w[i]) * w[i];
                    rr += static_cast<double>(reference[lag + i]) * reference[lag + i];
                }
                if (ww > 0.0) best = std::max(best, dot / std::sqrt(ww * rr));
            }
        matches.push_back(static_cast<float>(best));
    }
    auto median = [](std::vector<float> v) {
        if (v.empty()) return 0.0f;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    return {median(rms_values), median(matches)};
}

struct PipelineRun {
    std::vector<float> recorded;  // everything "CABLE Input" played, mono
    float max_input_level = 0.0f;
    float max_output_level = 0.0f;
};

// Starts the pipeline and waits for the capture stream's first buffer (the input level leaves
// its sentinel). Virtual sinks that sat idle can take about two seconds to start moving audio.
void start_and_wait_for_capture(AudioPipeline& pipeline, const AudioDevice& input,
                                const std::shared_ptr<SharedControls>& controls,
                                std::optional<AudioDevice> output = std::nullopt) {
    controls->input_level = -1.0f;
    const auto started = pipeline.start(input, output ? *output : cable(), EngineKind::RNNoise, controls);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_TRUE(pipeline.is_running());
    for (int i = 0; i < 1500 && controls->input_level.load() == -1.0f; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(controls->input_level.load(), -1.0f) << "the capture stream delivered nothing for 15 s";
}

// Plays `tone` into the microphone feed and watches both levels meanwhile.
struct Levels {
    float max_input = 0.0f;
    float max_output = 0.0f;
};
Levels play_and_watch_levels(const SharedControls& controls, std::span<const float> tone) {
    Levels levels;
    std::atomic<bool> playing = true;
    std::thread player([&] {
        test::play("mic_feed", tone);
        playing = false;
    });
    while (playing) {
        levels.max_input = std::max(levels.max_input, controls.input_level.load());
        levels.max_output = std::max(levels.max_output, controls.output_level.load());
        std::this_thread::sleep_for(10ms);
    }
    player.join();
    return levels;
}

// Records the cable while the pipeline runs from the test microphone and `tone` is played into the
// microphone feed. Stops the pipeline at the end.
PipelineRun run_through_pipeline(AudioPipeline& pipeline, const std::shared_ptr<SharedControls>& controls,
                                 std::span<const float> tone) {
    PipelineRun run;
    test::Recorder recorder("cable_input.monitor", 2);
    for (int i = 0; i < 500 && recorder.size() == 0; ++i) std::this_thread::sleep_for(10ms);
    start_and_wait_for_capture(pipeline, microphone(), controls);
    const Levels levels = play_and_watch_levels(*controls, tone);
    run.max_input_level = levels.max_input;
    run.max_output_level = levels.max_output;
    std::this_thread::sleep_for(300ms);
    pipeline.stop();
    EXPECT_FALSE(pipeline.is_running());
    run.recorded = test::mix_to_mono(recorder.stop());
    return run;
}

// The middle of where the recording is loud: skips the onset and the tail.
std::span<const float> loud_part(std::span<const float> recorded, float threshold) {
    std::size_t first = recorded.size(), last = 0;
    for (std::size_t i = 0; i < recorded.size(); ++i)
        if (std::fabs(recorded[i]) > threshold) {
            first = std::min(first, i);
            last = i;
        }
    if (first >= last) return {};
    const std::size_t margin = (last - first) / 5;
    return recorded.subspan(first + margin, last - first - 2 * margin);
}

}  // namespace

TEST_F(AudioServer, ListsTheVirtualDevicesByDescriptionAndPicksTheCable) {
    const DeviceList list = list_devices();
    std::vector<std::string> inputs, outputs;
    for (const auto& e : list.inputs) inputs.push_back(e.name);
    for (const auto& e : list.outputs) outputs.push_back(e.name);
    EXPECT_EQ(inputs, std::vector<std::string>{"Test Microphone"});  // no monitor sources
    // In the server's order, which differs between PulseAudio and PipeWire.
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<std::string>{"CABLE Input", "Microphone feed", "Speakers"}));
    for (const auto& e : list.inputs) EXPECT_TRUE(e.device.capture);
    for (const auto& e : list.outputs) EXPECT_FALSE(e.device.capture);
    EXPECT_EQ(default_input_name(), "Test Microphone");
    EXPECT_EQ(default_output_name(), "Speakers");
    const DeviceSelection selection = initial_selection(list);
    EXPECT_EQ(selection.input, 0u);
    ASSERT_LT(selection.output, list.outputs.size());
    EXPECT_EQ(list.outputs[selection.output].name, "CABLE Input");  // the cable, not the default "Speakers"
}

// The kernel id of SDL's device watcher thread, 0 when there is none: a restart of the backend
// replaces it.
long watcher_thread_now() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "PulseHotplug") return std::stol(entry.path().filename().string());
    }
    return 0;
}

// The same, waiting for it: SDL starts the watcher as the backend starts, and the thread gives
// itself its name once it runs, which a busy machine can put off for seconds.
long watcher_thread() {
    for (int i = 0; i < 3000; ++i) {
        if (const long id = watcher_thread_now(); id != 0) return id;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// Restarting SDL 2.26's backend while a device appears races inside SDL (it frees its device list
// before it stops the watcher that adds to it), so the backend keeps a watcher that serves the
// running server; a device plugged in or out just before is listed (or not) all the same.
TEST_F(AudioServer, ResetKeepsAWatcherThatServesTheServerAndListsADeviceJustPluggedIn) {
    cable();  // the list has settled
    const long watcher = watcher_thread();
    ASSERT_NE(watcher, 0);
    ASSERT_TRUE(reset_audio_backend());
    EXPECT_EQ(watcher_thread(), watcher);  // nothing changed: no restart

    {
        TemporaryModule extra({"module-null-sink", "sink_name=just_plugged", "channels=2",
                               "sink_properties='device.description=\"Just Plugged\"'"});
        ASSERT_TRUE(reset_audio_backend());
        EXPECT_TRUE(find(list_devices().outputs, "Just Plugged"));
    }
    ASSERT_TRUE(reset_audio_backend());
    EXPECT_FALSE(find(list_devices().outputs, "Just Plugged"));
}

TEST_F(AudioServer, BypassPlaysTheMicrophoneIntoTheCableAtItsLevel) {
    AudioPipeline pipeline(create_denoiser);
    auto controls = std::make_shared<SharedControls>();
    controls->bypass = true;
    const auto tone = test::sine(96000, 440.0, 0.25);
    const PipelineRun run = run_through_pipeline(pipeline, controls, tone);

    // Median over 10 ms windows, so that a scheduling hiccup on a busy machine does not decide it.
    const auto loud = loud_part(run.recorded, 0.05f);
    ASSERT_GT(loud.size(), 48000u) << "recorded " << run.recorded.size() << " samples";
    const WindowStats stats = window_stats(loud, 440.0);
    EXPECT_NEAR(stats.median_rms, 0.25f / std::sqrt(2.0f), 0.005f);
    EXPECT_GT(stats.median_sine_match, 0.995f);  // the tone itself, resampled only (rate steered too)
    EXPECT_NEAR(run.max_input_level, 0.25f / std::sqrt(2.0f), 0.01f);
    EXPECT_NEAR(run.max_output_level, 0.25f / std::sqrt(2.0f), 0.01f);

    // Stopped: the levels keep their last readings, and stop again does nothing.
    const float input_level = controls->input_level, output_level = controls->output_level;
    std::this_thread::sleep_for(50ms);
    pipeline.stop();
    EXPECT_EQ(controls->input_level.load(), input_level);
    EXPECT_EQ(controls->output_level.load(), output_level);
}

namespace {

// A tone played into the microphone feed for as long as it lives, from a thread of its own, with
// room to spare against the machine's load (200 ms): its level is what the tests look at.
class TonePlayer {
public:
    explicit TonePlayer(std::vector<float> tone)
        : tone_(std::move(tone)), thread_([this] { test::play("mic_feed", tone_, 200); }) {}
    ~TonePlayer() { thread_.join(); }

private:
    std::vector<float> tone_;
    std::thread thread_;
};

// Runs the pipeline (bypassed) from the test microphone into the cable for `run_for` while `tone`
// plays, started and stopped `starts` times, and returns what the cable received, mono. The tone
// reaches the microphone before the first of those starts (a feed that sat idle takes a while to
// carry sound, and breaks up meanwhile), so that what the recording shows at each start is the
// pipeline's own.
std::vector<float> record_while_tone_plays(const std::vector<float>& tone, int starts, std::chrono::milliseconds run_for) {
    AudioPipeline pipeline(create_denoiser);
    auto controls = std::make_shared<SharedControls>();
    controls->bypass = true;
    TonePlayer player(tone);
    start_and_wait_for_capture(pipeline, microphone(), controls);
    const float level = rms(tone);
    for (int i = 0; i < 500 && controls->input_level.load() < 0.9f * level; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(controls->input_level.load(), 0.9f * level) << "the tone never reached the microphone";
    pipeline.stop();
    test::Recorder recorder("cable_input.monitor", 2);
    for (int i = 0; i < 500 && recorder.size() == 0; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < starts; ++i) {
        start_and_wait_for_capture(pipeline, microphone(), controls);
        std::this_thread::sleep_for(run_for);
        pipeline.stop();
        std::this_thread::sleep_for(200ms);
    }
    return test::mix_to_mono(recorder.stop());
}

}  // namespace

// The cable's devices and the microphone's share the server's clock: the drift correction stays
// still from the start, so a 15 kHz tone (which any resampling by linear interpolation damps, by up
// to 5 dB) keeps its level through the run, its first seconds included. A busy machine's server
// may miss a buffer now and then (a gap, not a change of level): a few windows may fall short.
TEST_F(AudioServer, EqualClocksLeaveA15KHzToneAtItsLevelFromTheStart) {
    constexpr float amplitude = 0.5f;
    const auto recorded = record_while_tone_plays(test::sine(24 * SAMPLE_RATE, 15000.0, amplitude), 1, 16s);
    constexpr std::size_t window = 4800;
    std::vector<float> levels_db;
    for (std::size_t at = 0; at + window <= recorded.size(); at += window)
        levels_db.push_back(20.0f * std::log10(std::max(rms(std::span(recorded).subspan(at, window)), 1e-9f) /
                                               (amplitude / std::sqrt(2.0f))));
    // The windows while the pipeline ran, less the one it faded in and the one it faded out in.
    const auto first = std::ranges::find_if(levels_db, [](float db) { return db > -6.0f; });
    const auto last = std::find_if(levels_db.rbegin(), levels_db.rend(), [](float db) { return db > -6.0f; }).base();
    ASSERT_GT(last - first, 150) << "the tone did not come through for 15 s";
    std::vector<float> running(first + 1, last - 1);
    std::vector<std::size_t> off;
    for (std::size_t i = 0; i < running.size(); ++i)
        if (std::fabs(running[i]) > 0.1f) off.push_back(i);
    EXPECT_LE(off.size(), 3u) << "windows off by more than 0.1 dB, the first " << (off.empty() ? 0.0 : 0.1 * static_cast<double>(off[0] + 1))
                              << " s after the start at " << (off.empty() ? 0.0f : running[off[0]]) << " dB";
    if (std::getenv("HUSHWAVE_FIGURES")) {
        const auto [low, high] = std::ranges::minmax(running);
        std::printf("FIG 15 kHz over %zu windows of 100 ms from the start: %zu off by more than 0.1 dB, %.3f..%.3f dB\n",
                    running.size(), off.size(), low, high);
    }
    std::ranges::nth_element(running, running.begin() + static_cast<std::ptrdiff_t>(running.size() / 2));
    EXPECT_NEAR(running[running.size() / 2], 0.0f, 0.02f);
}

// Starting and stopping while the microphone carries a tone: the output sets in and falls silent
// over a few milliseconds instead of breaking in or off mid-waveform (a click). Around each start
// and stop no sample steps much further from the last than the tone's own steepest step (a fade
// over 5 ms adds a tenth to it; a break, up to the tone's whole height). The middle of each run is
// left to the other tests: there a busy machine's server may drop a few samples of the microphone
// or of the recording itself, a step the program did not make.
TEST_F(AudioServer, StartsAndStopsFadeInsteadOfClicking) {
    constexpr float amplitude = 0.5f;
    constexpr double freq = 440.0;
    constexpr int starts = 3;
    const auto recorded = record_while_tone_plays(test::sine(10 * SAMPLE_RATE, freq, amplitude), starts, 1s);
    const float own = 2.0f * amplitude * static_cast<float>(std::sin(std::numbers::pi * freq / SAMPLE_RATE));
    // The runs of sound: spans between stretches of 50 ms or more of silence (a stop leaves 200 ms).
    constexpr std::size_t quiet_run = SAMPLE_RATE / 20;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t quiet = quiet_run;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        if (std::fabs(recorded[i]) > 1e-4f) {
            if (quiet >= quiet_run) runs.emplace_back(i, i + 1);
            runs.back().second = i + 1;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(starts)) << "runs of sound in the recording";
    constexpr std::size_t edge = SAMPLE_RATE / 50;  // 20 ms: the fade and the silence beside it
    float largest = 0.0f;
    std::size_t where = 0;
    auto check = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, recorded.size()); ++i)
            if (const float step = std::fabs(recorded[i] - recorded[i - 1]); step > largest) {
                largest = step;
                where = i;
            }
    };
    for (const auto& [begin, end] : runs) {
        ASSERT_GT(end - begin, static_cast<std::size_t>(SAMPLE_RATE / 2)) << "the tone did not come through";
        check(begin - std::min(begin, edge), begin + edge);
        check(end - edge, end + edge);
    }
    if (std::getenv("HUSHWAVE_FIGURES"))
        std::printf("FIG three starts and stops: largest step %.4f, the tone's own %.4f\n", largest, own);
    EXPECT_LT(largest, 1.3f * own) << "at sample " << where << " of " << recorded.size();
}

TEST_F(AudioServer, RnnoiseProcessesTheMicrophoneOnItsWayToTheCable) {
    AudioPipeline pipeline(create_denoiser);
    auto controls = std::make_shared<SharedControls>();
    const auto noise = test::noise(96000, 0.1, 11);
    const PipelineRun run = run_through_pipeline(pipeline, controls, noise);

    for (float s : run.recorded) ASSERT_TRUE(std::isfinite(s));
    EXPECT_NEAR(run.max_input_level, 0.1f, 0.03f);
    EXPECT_GT(run.max_output_level, 0.0f);
    // Something came out while the noise played, far below the input: the trained engine ran on
    // it and removed most of a noise with no voice in it (bypass keeps the level, see above).
    ASSERT_GT(rms(run.recorded), 1e-4f);
    double in_energy = 0.0, out_energy = 0.0;
    for (float s : noise) in_energy += static_cast<double>(s) * s;
    for (float s : run.recorded) out_energy += static_cast<double>(s) * s;
    const double ratio = std::sqrt(out_energy / in_energy);
    EXPECT_LT(ratio, 0.5) << "output level / input level " << ratio;
}

TEST_F(AudioServer, UnpluggedMicrophoneIsReportedLostAndWorksAgainWhenPluggedBackIn) {
    const std::vector<std::string> module = {"module-remap-source", "source_name=removable_mic", "master=mic_feed.monitor",
                                             "channels=1",
                                             "source_properties='device.description=\"Removable Microphone\"'"};
    TemporaryModule removable(module);
    const auto device = wait_for_device(true, "Removable Microphone");
    ASSERT_TRUE(device);
    AudioPipeline pipeline(create_denoiser);
    auto controls = std::make_shared<SharedControls>();
    start_and_wait_for_capture(pipeline, *device, controls);
    pipeline.poll_audio_events();  // nothing of ours is pending yet
    EXPECT_FALSE(pipeline.service().input_lost);

    testing::internal::CaptureStderr();
    removable.unload();
    std::string line;
    for (int i = 0; i < 1500 && line.empty(); ++i) {  // the removal event comes from that same thread
        std::this_thread::sleep_for(20ms);
        pipeline.poll_audio_events();
        line = testing::internal::GetCapturedStderr();
        if (line.empty()) testing::internal::CaptureStderr();
    }
    // One line, however often the audio library reports the removal.
    const std::string lost = "input stream error: The requested device is no longer available. For example, it has been unplugged.\n";
    EXPECT_EQ(line, lost);
    const AudioPipeline::Health health = pipeline.service();
    EXPECT_TRUE(health.input_lost);
    EXPECT_FALSE(health.output_lost);
    // The lost microphone delivers nothing: the input level no longer changes.
    controls->input_level = -1.0f;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(controls->input_level.load(), -1.0f);
    pipeline.stop();
    EXPECT_FALSE(pipeline.is_running());

    // Plugged back in (the server gives it a new index): a start by its name finds it, and a tone
    // played into its feed shows in the input level.
    TemporaryModule again(module);
    start_and_wait_for_capture(pipeline, AudioDevice{"Removable Microphone", true}, controls);
    const Levels levels = play_and_watch_levels(*controls, test::sine(48000, 300.0, 0.3));
    // The level depends on how the server maps the feed onto the re-plugged source (PulseAudio:
    // the tone's RMS, 0.3/sqrt(2); PipeWire: 3 dB more), so only its arrival is checked here.
    EXPECT_GT(levels.max_input, 0.3f / std::sqrt(2.0f) - 0.02f);
    EXPECT_LT(levels.max_input, 0.3f + 0.02f);
    EXPECT_GT(levels.max_output, 0.0f);
    EXPECT_FALSE(pipeline.service().input_lost);
    pipeline.stop();
}

TEST_F(AudioServer, UnpluggedOutputIsReportedLostAndAnOutputPluggedInLaterIsListedAndStarts) {
    const std::vector<std::string> module = {"module-null-sink", "sink_name=removable_out", "channels=2",
                                             "sink_properties='device.description=\"Removable Output\"'"};
    std::optional<TemporaryModule> removable(std::in_place, module);
    ASSERT_TRUE(wait_for_device(false, "Removable Output"));
    AudioPipeline pipeline(create_denoiser);
    auto controls = std::make_shared<SharedControls>();
    controls->bypass = true;  // the tone below reaches the outputs as it is
    ASSERT_TRUE(pipeline.start(microphone(), AudioDevice{"Removable Output", false}, EngineKind::RNNoise, controls));
    removable->unload();
    bool lost = false;
    for (int i = 0; i < 500 && !lost; ++i) {
        std::this_thread::sleep_for(20ms);
        lost = pipeline.service().output_lost;
    }
    EXPECT_TRUE(lost) << "the lost output was never reported";
    // (SDL 2.26 may stop the microphone's stream as well: it matches the removed sink to open
    // devices by the server's index alone, and a source may carry the same number.)
    pipeline.stop();

    // A brand-new output, and the old one plugged back in: both are listed once the backend starts
    // afresh (as Refresh does while stopped), and a start by name plays into them.
    TemporaryModule brand_new({"module-null-sink", "sink_name=brand_new_out", "channels=2",
                               "sink_properties='device.description=\"Brand New Output\"'"});
    removable.emplace(module);
    ASSERT_TRUE(reset_audio_backend());
    const DeviceList list = list_devices();
    EXPECT_TRUE(find(list.outputs, "Brand New Output"));
    EXPECT_TRUE(find(list.outputs, "Removable Output"));
    for (const char* name : {"Brand New Output", "Removable Output"}) {
        SCOPED_TRACE(name);
        test::Recorder recorder(std::string(name) == "Brand New Output" ? "brand_new_out.monitor" : "removable_out.monitor");
        for (int i = 0; i < 500 && recorder.size() == 0; ++i) std::this_thread::sleep_for(10ms);  // it listens
        start_and_wait_for_capture(pipeline, microphone(), controls, AudioDevice{name, false});
        play_and_watch_levels(*controls, test::sine(24000, 440.0, 0.25));
        std::this_thread::sleep_for(300ms);  // what is still on its way through the streams arrives
        pipeline.stop();
        const auto recorded = recorder.stop();
        EXPECT_GT(rms(recorded), 0.01f);
    }
}

// The server's listing of this process's streams of one kind (`pactl list sink-inputs` or
// `source-outputs`): their names and what the server says it holds of each ("Buffer Latency" plus
// the device's own "Sink Latency" / "Source Latency"), in microseconds.
struct ServerStream {
    std::string name;
    long held_us = 0;
};
std::vector<ServerStream> server_streams(const char* kind) {
    const std::string listing = test::run({"pactl", "list", kind});
    const std::string pid = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
    std::vector<ServerStream> streams;
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t end = listing.find("\n\n", at);
        if (end == std::string::npos) end = listing.size();
        const std::string block = listing.substr(at, end - at);
        at = end + 2;
        if (block.find(pid) == std::string::npos) continue;
        ServerStream stream;
        if (const std::size_t f = block.find("media.name = \""); f != std::string::npos)
            stream.name = block.substr(f + 14, block.find('"', f + 14) - (f + 14));
        for (const char* field : {"Buffer Latency: ", "Sink Latency: ", "Source Latency: "})
            if (const std::size_t f = block.find(field); f != std::string::npos)
                stream.held_us += std::stol(block.substr(f + std::strlen(field)));
        streams.push_back(stream);
    }
    return streams;
}

// On Linux the device streams are the program's own on the server's protocol, not the audio
// library's (whose own buffer of 20 ms would sit in front of the server's), and the server holds
// no more of them than they ask for: 20 ms for playback, one 10 ms block for capture. Read back
// from the server over a few listings, once the streams run. (PipeWire's pulse server reports 0 for the figures.)
TEST_F(AudioServer, TheDeviceStreamsAreTheProgramsOwnAndTheServerHoldsNoMoreThanTheyAskFor) {
    AudioPipeline pipeline(test::counting_engine);
    auto controls = std::make_shared<SharedControls>();
    controls->bypass = true;
    start_and_wait_for_capture(pipeline, microphone(), controls);
    // An idle virtual sink first renders one block of the long latency it had before the stream
    // came (up to 2 s): the figures count once a second of audio has been played.
    for (int i = 0; i < 1500; ++i) {
        const auto played = pipeline.playback_snapshot();
        if (played && played->frames >= SAMPLE_RATE) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(pipeline.playback_snapshot().value().frames, SAMPLE_RATE) << "the playback stream played nothing for 15 s";
    std::vector<ServerStream> playback, capture;
    for (int i = 0; i < 500 && (playback.empty() || capture.empty()); ++i) {
        playback = server_streams("sink-inputs");
        capture = server_streams("source-outputs");
        if (playback.empty() || capture.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(playback.size(), 1u) << "the server does not list the program's playback stream once";
    ASSERT_EQ(capture.size(), 1u) << "the server does not list the program's capture stream once";
    EXPECT_EQ(playback[0].name, "Hushwave playback");
    EXPECT_EQ(capture[0].name, "Hushwave capture");
    long most_playback = playback[0].held_us, most_capture = capture[0].held_us;
    for (int i = 0; i < 10; ++i) {
        for (const ServerStream& s : server_streams("sink-inputs")) most_playback = std::max(most_playback, s.held_us);
        for (const ServerStream& s : server_streams("source-outputs")) most_capture = std::max(most_capture, s.held_us);
    }
    EXPECT_LE(most_playback, 20000) << "the server holds that many microseconds of the playback stream";
    EXPECT_LE(most_capture, 10000) << "the server holds that many microseconds of the capture stream";
    pipeline.stop();
}

// Strength below 1 mixes the raw microphone with the engine's output. An engine three frames late
// (as DeepFilterNet is) blended with the undelayed microphone would play each click twice, 30 ms
// apart: through the real server, each click comes out once.
TEST_F(AudioServer, HalfStrengthPlaysEachClickOnceThroughAnEngineThreeFramesLate) {
    AudioPipeline pipeline(test::delay_engine<3 * FRAME_SIZE>);
    auto controls = std::make_shared<SharedControls>();
    controls->strength = 0.5f;
    constexpr std::size_t period = 9600;  // a click every 200 ms
    constexpr float amplitude = 0.8f;
    const auto clicks = test::pulse_train(10 * period, period, amplitude, period / 2);
    const PipelineRun run = run_through_pipeline(pipeline, controls, clicks);

    // Each peak above a fifth of the click's height, peaks closer than 2 ms counted as one (the
    // drift correction may spread a click over two samples).
    std::vector<std::size_t> peaks;
    for (std::size_t i = 0; i < run.recorded.size(); ++i)
        if (std::fabs(run.recorded[i]) > 0.2f * amplitude && (peaks.empty() || i - peaks.back() > 96)) peaks.push_back(i);
    ASSERT_GE(peaks.size(), 8u) << "the clicks did not come through";
    EXPECT_LE(peaks.size(), 10u);
    // No echo: the next peak is the next click (the server's own timing may move it a little).
    for (std::size_t k = 1; k < peaks.size(); ++k)
        EXPECT_GT(peaks[k] - peaks[k - 1], period / 2) << "peak " << k;
}

TEST_F(AudioServer, FailedStartsReturnTheStepsTextAndLeaveNoThreadBehind) {
    TemporaryModule wide({"module-null-sink", "sink_name=wide_output", "channels=10",
                          "sink_properties='device.description=\"Wide Output\"'"});
    const auto wide_output = wait_for_device(false, "Wide Output");
    ASSERT_TRUE(wide_output);
    const AudioDevice mic = microphone(), out = cable();
    const AudioDevice unplugged_mic{"Unplugged Microphone", true}, unplugged_cable{"Unplugged Cable", false};
    const std::string gone(DEVICE_NOT_AVAILABLE), other_direction(STREAM_TYPE_NOT_SUPPORTED);
    struct Case {
        const char* name;
        AudioDevice input, output;
        EngineBuilder engine;
        std::string error;
    };
    const Case cases[] = {
        {"input of the other direction", out, out, test::counting_engine, "input config: " + other_direction},
        {"output of the other direction", mic, mic, test::counting_engine, "output config: " + other_direction},
        {"input gone", unplugged_mic, out, test::counting_engine, "input config: " + gone},
        {"output gone", mic, unplugged_cable, test::counting_engine, "output config: " + gone},
        {"engine fails", mic, out, test::failing_engine, "test engine refused to load"},
        {"worker ends without a message", mic, out, test::throwing_engine, "denoise worker failed to start"},
        {"output channels beyond the library", mic, *wide_output, test::counting_engine,
         "build output: " + std::string(STREAM_CONFIG_NOT_SUPPORTED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t threads_before = thread_count();
        AudioPipeline pipeline(c.engine);
        const auto result = pipeline.start(c.input, c.output, EngineKind::RNNoise, std::make_shared<SharedControls>());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_FALSE(pipeline.is_running());
        EXPECT_EQ(thread_count(), threads_before);  // no worker, no stream thread left running
        pipeline.stop();                            // harmless
    }
}

}  // namespace hushwave::audio
