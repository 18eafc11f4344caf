// MainApp's Start, Stop and restart against the real sound server of scripts/services.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "audio/pulse_tools.h"
#include "audio/sdl_backend.h"
#include "audio/test_denoisers.h"
#include "headless_gui.h"

namespace hushwave {
namespace {

using namespace std::chrono_literals;

// The program's engines, except that DeepFilterNet fails the way a broken model bundle does.
std::expected<std::unique_ptr<Denoiser>, std::string> rnnoise_only(EngineKind kind) {
    if (kind == EngineKind::DeepFilterNet) return std::unexpected(std::string("DeepFilterNet model failed to load"));
    return create_denoiser(kind);
}

std::size_t index_of(const std::vector<audio::DeviceEntry>& entries, std::string_view name) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    return static_cast<std::size_t>(it - entries.begin());
}

// A module loaded for one test and unloaded at its end (unless the test unloaded it already).
class TemporaryModule {
public:
    explicit TemporaryModule(std::vector<std::string> args) : index_(test::load_module(std::move(args))) {}
    ~TemporaryModule() { unload(); }
    void unload() {
        if (index_ >= 0) test::unload_module(index_);
        index_ = -1;
    }

private:
    int index_;
};

std::vector<std::string> null_sink(const std::string& id, const std::string& description) {
    return {"module-null-sink", "sink_name=" + id, "channels=2",
            "sink_properties='device.description=\"" + description + "\"'"};
}

// Runs frames (as the window does while running) until `done` holds or about ten seconds pass.
template <class Done>
void update_until(test::HeadlessGui& gui, MainApp& app, Done done) {
    for (int i = 0; i < 500 && !done(); ++i) {
        gui.update(app);
        std::this_thread::sleep_for(20ms);
    }
}

class MainAppServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::server_tests_enabled())
            GTEST_SKIP() << "needs the sound server of scripts/services.sh and HUSHWAVE_AUDIO_TESTS=1";
        for (int i = 0; i < 100; ++i) {
            devices = audio::list_devices();
            if (index_of(devices.outputs, "CABLE Input") < devices.outputs.size() &&
                index_of(devices.inputs, "Test Microphone") < devices.inputs.size())
                return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the server's devices never appeared";
    }

    MainAppParts parts() {
        MainAppParts p = test::parts_with_devices({}, {}, gui.fonts);
        p.devices = devices;
        const audio::DeviceSelection selection = audio::initial_selection(devices);
        p.selected_input = selection.input;
        p.selected_output = selection.output;
        p.build_engine = rnnoise_only;
        return p;
    }

    // Starts `app` on `device`, an input or an output, once the audio library lists it, and runs
    // one frame. Call it through ASSERT_NO_FATAL_FAILURE.
    void start_on(MainApp& app, bool input, const std::string& device) {
        for (int i = 0; i < 100; ++i) {
            app.refresh();
            const auto& list = input ? app.devices.inputs : app.devices.outputs;
            if (index_of(list, device) < list.size()) break;
            std::this_thread::sleep_for(50ms);
        }
        const auto& list = input ? app.devices.inputs : app.devices.outputs;
        std::size_t& selected = input ? app.selected_input : app.selected_output;
        selected = index_of(list, device);
        ASSERT_LT(selected, list.size()) << device << " is not listed";
        app.start();
        ASSERT_EQ(app.status, "Running.");
        gui.update(app);
    }

    test::HeadlessGui gui;
    audio::DeviceList devices;
};

TEST_F(MainAppServer, StartsAndRestartsWhenTheSelectionChanges) {
    MainApp app(parts());
    ASSERT_EQ(app.devices.outputs[app.selected_output].name, "CABLE Input");
    app.start();
    ASSERT_EQ(app.status, "Running.");
    EXPECT_TRUE(app.pipeline.is_running());
    EXPECT_EQ(app.running_output, app.selected_output);

    Frame frame(false);
    const std::string log = gui.update(app, false, &frame);
    EXPECT_NE(log.find("\u25A0  Stop"), std::string::npos);
    EXPECT_NE(log.find("\u25CF Denoising"), std::string::npos);
    EXPECT_EQ(frame.repaint_after(), 50ms);

    // A new output: stopped and started again at the end of the same frame.
    app.selected_output = index_of(app.devices.outputs, "Speakers");
    gui.update(app);
    EXPECT_EQ(app.status, "Running.");
    EXPECT_TRUE(app.pipeline.is_running());
    EXPECT_EQ(app.running_output, app.selected_output);

    // An engine that cannot be built: it is built beside the running pipeline, then the restart
    // fails, the panel stays stopped, no retry.
    app.selected_engine = EngineKind::DeepFilterNet;
    for (int i = 0; i < 200 && app.pipeline.is_running(); ++i) {
        gui.update(app);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(app.status, "Couldn't start: DeepFilterNet model failed to load");
    EXPECT_FALSE(app.pipeline.is_running());
    EXPECT_EQ(app.running_engine, EngineKind::RNNoise);
    gui.update(app, false, &frame);
    EXPECT_EQ(app.status, "Couldn't start: DeepFilterNet model failed to load");
    EXPECT_EQ(frame.repaint_after(), 200ms);
}

TEST_F(MainAppServer, StartClampsAnIndexBeyondTheListAndStopSaysStopped) {
    MainApp app(parts());
    app.selected_output = app.devices.outputs.size() + 3;
    app.start();
    EXPECT_EQ(app.status, "Running.");
    EXPECT_EQ(app.selected_output, app.devices.outputs.size() - 1);
    EXPECT_EQ(app.running_output, app.selected_output);
    app.stop();
    EXPECT_EQ(app.status, "Stopped.");
    EXPECT_FALSE(app.pipeline.is_running());
}

TEST_F(MainAppServer, RefreshKeepsTheSelectionAndTheRunningPipeline) {
    MainApp app(parts());
    app.start();
    ASSERT_TRUE(app.pipeline.is_running());
    const std::size_t input = app.selected_input, output = app.selected_output;
    app.refresh();
    gui.update(app);
    EXPECT_EQ(app.selected_input, input);
    EXPECT_EQ(app.selected_output, output);
    EXPECT_TRUE(app.pipeline.is_running());
    EXPECT_EQ(app.status, "Running.");
}

TEST_F(MainAppServer, RefreshSeesNewDevicesAndKeepsEachPickerOnItsDeviceByName) {
    MainApp app(parts());
    std::optional<TemporaryModule> extra(std::in_place, null_sink("extra_out", "Extra Output"));
    app.refresh();  // stopped: the backend lists the new sink at once
    ASSERT_LT(index_of(app.devices.outputs, "Extra Output"), app.devices.outputs.size());
    app.selected_output = index_of(app.devices.outputs, "CABLE Input");
    app.selected_input = index_of(app.devices.inputs, "Test Microphone");

    // Another sink goes away and the positions shift: each picker stays on its device.
    extra->unload();
    app.refresh();
    EXPECT_EQ(app.devices.outputs.at(app.selected_output).name, "CABLE Input");
    EXPECT_EQ(app.devices.inputs.at(app.selected_input).name, "Test Microphone");

    // The chosen device itself goes away: the picker falls back to the starting choice (the
    // cable), never to whatever slid into the old position.
    extra.emplace(null_sink("extra_out", "Extra Output"));
    app.refresh();
    app.selected_output = index_of(app.devices.outputs, "Extra Output");
    extra->unload();
    app.refresh();
    EXPECT_EQ(app.devices.outputs.at(app.selected_output).name, "CABLE Input");

    // While running the running devices keep their pipeline: a refresh that moves their positions
    // restarts nothing.
    extra.emplace(null_sink("extra_out", "Extra Output"));
    app.start();
    ASSERT_EQ(app.status, "Running.");
    app.refresh();
    gui.update(app);
    EXPECT_EQ(app.status, "Running.");
    EXPECT_EQ(app.devices.outputs.at(app.running_output).name, "CABLE Input");
    app.stop();
}

TEST_F(MainAppServer, ALostOutputStopsThePipelineAndSaysSoUntilStartRunsAgain) {
    std::optional<TemporaryModule> removable(std::in_place, null_sink("removable_out", "Removable Output"));
    MainApp app(parts());
    ASSERT_NO_FATAL_FAILURE(start_on(app, false, "Removable Output"));

    removable->unload();
    update_until(gui, app, [&] { return !app.pipeline.is_running(); });
    EXPECT_FALSE(app.pipeline.is_running());
    EXPECT_EQ(app.status,
              "Output lost \u2014 \u201CRemovable Output\u201D is gone. Hushwave starts again when it is back, or pick "
              "another output and press Start.");
    const std::string log = gui.update(app);
    EXPECT_NE(log.find("\u25CB Output lost"), std::string::npos) << log;
    EXPECT_NE(log.find("\u25B6  Start"), std::string::npos);

    // Plugged back in: Refresh lists it, the picker is still on it, one Start brings the audio back.
    removable.emplace(null_sink("removable_out", "Removable Output"));
    app.refresh();
    EXPECT_EQ(app.devices.outputs.at(app.selected_output).name, "Removable Output");
    app.start();
    EXPECT_EQ(app.status, "Running.");
    EXPECT_NE(gui.update(app).find("\u25CF Denoising"), std::string::npos);
    app.stop();
}

TEST_F(MainAppServer, AnEngineSwitchBuildsTheNewEngineWhileTheOldOneKeepsPlaying) {
    MainAppParts p = parts();
    // DeepFilterNet takes a while to build here; the pipeline must keep running meanwhile.
    p.build_engine = [](EngineKind kind) -> std::expected<std::unique_ptr<Denoiser>, std::string> {
        if (kind == EngineKind::DeepFilterNet) std::this_thread::sleep_for(700ms);
        return test::counting_engine(kind);
    };
    MainApp app(std::move(p));
    app.start();
    ASSERT_EQ(app.status, "Running.");
    app.selected_engine = EngineKind::DeepFilterNet;
    gui.update(app);
    EXPECT_TRUE(app.pipeline.is_running());
    EXPECT_EQ(app.running_engine, EngineKind::RNNoise);  // still the old engine, still playing
    update_until(gui, app, [&] { return app.running_engine == EngineKind::DeepFilterNet; });
    EXPECT_EQ(app.running_engine, EngineKind::DeepFilterNet);
    EXPECT_EQ(app.status, "Running.");
    EXPECT_TRUE(app.pipeline.is_running());

    // Switched away and back before the build ends: the running engine stays, nothing restarts.
    app.selected_engine = EngineKind::RNNoise;
    gui.update(app);
    app.selected_engine = EngineKind::DeepFilterNet;
    gui.update(app);
    update_until(gui, app, [] { return false; });  // the abandoned build ends meanwhile
    EXPECT_EQ(app.running_engine, EngineKind::DeepFilterNet);
    EXPECT_EQ(app.selected_engine, EngineKind::DeepFilterNet);
    app.stop();
}

// The sound server dies under a running pipeline and comes back: the window neither hangs nor
// crashes, says the devices are lost, Start fails with the backend's text while the server is
// down, and one Start brings the audio back once it is up.
TEST_F(MainAppServer, ASoundServerThatDiesAndComesBackNeedsOneStart) {
    // A directory of this process's own: test runs at the same time must not share a server.
    const std::string dir = ::testing::TempDir() + "hushwave-private-server-" + std::to_string(::getpid());
    struct RemoveDir {
        std::string path;
        ~RemoveDir() { std::filesystem::remove_all(path); }
    } remove_dir{dir};
    test::PrivateServer server(dir);
    server.start();
    const char* shared_server = std::getenv("PULSE_SERVER");
    const std::string restore = shared_server ? shared_server : "";
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);  // no stream is open: SDL reads it on its next start
    struct Restore {
        std::string value;
        ~Restore() {
            ::setenv("PULSE_SERVER", value.c_str(), 1);
            (void)audio::reset_audio_backend();
        }
    } restore_on_exit{restore};
    ASSERT_TRUE(audio::reset_audio_backend());

    MainAppParts p = parts();
    p.devices = audio::list_devices();
    p.selected_input = index_of(p.devices.inputs, "Private Microphone");
    p.selected_output = index_of(p.devices.outputs, "Private Cable");
    ASSERT_LT(p.selected_input, p.devices.inputs.size());
    ASSERT_LT(p.selected_output, p.devices.outputs.size());
    MainApp app(std::move(p));
    app.start();
    ASSERT_EQ(app.status, "Running.");
    gui.update(app);

    server.kill();
    update_until(gui, app, [&] { return !app.pipeline.is_running(); });
    EXPECT_FALSE(app.pipeline.is_running());
    EXPECT_EQ(app.status,
              "Audio devices lost \u2014 the sound system stopped both streams. Hushwave starts again once they are back.");
    EXPECT_NE(gui.update(app).find("\u25CB Audio devices lost"), std::string::npos);

    app.start();  // the server is down
    EXPECT_FALSE(app.pipeline.is_running());
    EXPECT_EQ(app.status.rfind("Couldn't start: input config: A backend-specific error has occurred: ", 0), 0u)
        << app.status;

    server.start();
    app.refresh();
    EXPECT_EQ(app.devices.outputs.at(app.selected_output).name, "Private Cable");
    app.shared->input_level = -1.0f;
    app.start();
    EXPECT_EQ(app.status, "Running.");
    update_until(gui, app, [&] { return app.shared->input_level.load() != -1.0f; });
    EXPECT_NE(app.shared->input_level.load(), -1.0f) << "the microphone delivers nothing after the restart";
    app.stop();
}

// A device that goes while the audio runs and comes back: the status names it, and once it is
// listed again the same pipeline starts by itself, with no Start pressed.
TEST_F(MainAppServer, ALostDeviceThatComesBackStartsTheSamePipelineByItself) {
    struct Case {
        const char* name;
        bool input;
        std::vector<std::string> module;
        std::string lost, back;
    };
    const Case cases[] = {
        {"output", false, null_sink("removable_out", "Removable Output"),
         "Output lost \u2014 \u201CRemovable Output\u201D is gone. Hushwave starts again when it is back, or pick "
         "another output and press Start.",
         "Running again \u2014 \u201CRemovable Output\u201D is back."},
        {"microphone", true,
         {"module-remap-source", "source_name=removable_mic", "master=mic_feed.monitor", "channels=1",
          "source_properties='device.description=\"Removable Microphone\"'"},
         "Microphone lost \u2014 \u201CRemovable Microphone\u201D is gone. Hushwave starts again when it is back, or "
         "pick another microphone and press Start.",
         "Running again \u2014 \u201CRemovable Microphone\u201D is back."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string device = c.input ? "Removable Microphone" : "Removable Output";
        std::optional<TemporaryModule> removable(std::in_place, c.module);
        MainApp app(parts());
        ASSERT_NO_FATAL_FAILURE(start_on(app, c.input, device));
        const EngineKind engine = app.running_engine;

        removable->unload();
        update_until(gui, app, [&] { return !app.pipeline.is_running(); });
        ASSERT_FALSE(app.pipeline.is_running());
        EXPECT_EQ(app.status, c.lost);
        update_until(gui, app, [] { return false; });  // nothing to come back to: it keeps waiting, stopped
        EXPECT_FALSE(app.pipeline.is_running());
        EXPECT_EQ(app.status, c.lost);

        removable.emplace(c.module);
        update_until(gui, app, [&] { return app.pipeline.is_running(); });
        ASSERT_TRUE(app.pipeline.is_running()) << app.status;
        EXPECT_EQ(app.status, c.back);
        EXPECT_EQ(app.device_loss, DeviceLoss::none);
        EXPECT_EQ(app.devices.inputs.at(app.running_input).name, c.input ? device : "Test Microphone");
        EXPECT_EQ(app.devices.outputs.at(app.running_output).name, c.input ? "CABLE Input" : device);
        EXPECT_EQ(app.running_engine, engine);
        app.stop();
    }
}

// After a loss, the pickers moved to other devices: the user starts those, nothing restarts by itself.
TEST_F(MainAppServer, ALostDeviceDoesNotRestartOnceThePickerMovedOn) {
    std::optional<TemporaryModule> removable(std::in_place, null_sink("removable_out", "Removable Output"));
    MainApp app(parts());
    ASSERT_NO_FATAL_FAILURE(start_on(app, false, "Removable Output"));
    removable->unload();
    update_until(gui, app, [&] { return !app.pipeline.is_running(); });
    ASSERT_EQ(app.device_loss, DeviceLoss::output);
    app.selected_output = index_of(app.devices.outputs, "CABLE Input");
    removable.emplace(null_sink("removable_out", "Removable Output"));
    update_until(gui, app, [] { return false; });
    EXPECT_FALSE(app.pipeline.is_running());
}

}  // namespace
}  // namespace hushwave
