// MainApp's Start, Stop and restart against the real sound server of scripts/services.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "audio/pulse_tools.h"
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

    // An engine that cannot be built: the restart fails, the panel stays stopped, no retry.
    app.selected_engine = EngineKind::DeepFilterNet;
    gui.update(app);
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

}  // namespace
}  // namespace hushwave
