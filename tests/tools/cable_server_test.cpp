// hushwave-cable against the real sound server of scripts/services.sh (PulseAudio, or PipeWire with
// its pulse server): the cable appears, the program's starting selection picks it, what the program
// plays into it reaches the virtual microphone, and remove leaves the server as it found it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "audio/audio_pipeline.h"
#include "audio/devices.h"
#include "audio/pulse_tools.h"
#include "audio/sdl_backend.h"
#include "engine/create_denoiser.h"
#include "support/signals.h"

namespace hushwave {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs hushwave-cable; returns its exit status and standard output.
struct Outcome {
    int status;
    std::string out;
};
Outcome cable(const std::string& command, const char* option = nullptr) {
    std::vector<std::string> argv{HUSHWAVE_CABLE_EXE, command};
    if (option) argv.emplace_back(option);
    test::Child child(argv, test::Child::Pipe::from_stdout);
    Outcome o{0, ""};
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child.fd(), buf, sizeof buf)) > 0) o.out.append(buf, static_cast<std::size_t>(n));
    child.close_pipe();
    o.status = child.wait();
    return o;
}

// The server's modules, sinks and sources, one line each, as a set to compare before and after.
std::set<std::string> server_objects() {
    std::set<std::string> lines;
    for (const char* what : {"modules", "sinks", "sources"}) {
        std::istringstream in(test::run({"pactl", "list", "short", what}));
        for (std::string line; std::getline(in, line);) {
            // The state column (IDLE, RUNNING, SUSPENDED) changes by itself.
            if (std::string(what) != "modules") line = line.substr(0, line.rfind('\t'));
            lines.insert(std::string(what) + ": " + line);
        }
    }
    return lines;
}

// Waits until the audio library lists the output `name` (or no longer lists it) and, when given,
// the input `input` too: it learns of the cable's two devices one after the other. It learns of
// them on a thread of the lowest priority, which a busy machine can hold back for longer than the
// wait (seen in CI): so every 3 s the backend starts afresh and lists again, as Refresh does while
// stopped.
std::optional<audio::DeviceList> wait_for_output(std::string_view name, bool present, std::string_view input = {}) {
    for (int i = 0; i < 600; ++i) {
        if (i % 60 == 59) (void)audio::reset_audio_backend();
        audio::DeviceList list = audio::list_devices();
        const bool found = std::any_of(list.outputs.begin(), list.outputs.end(), [&](const auto& e) { return e.name == name; });
        const bool input_found = input.empty() ||
                                 std::any_of(list.inputs.begin(), list.inputs.end(), [&](const auto& e) { return e.name == input; });
        if (found == present && input_found) return list;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

class CableServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::server_tests_enabled())
            GTEST_SKIP() << "needs the sound server of scripts/services.sh and HUSHWAVE_AUDIO_TESTS=1 (scripts/test.sh sets both)";
        ASSERT_TRUE(audio::init_audio_backend().has_value());
        // The permanent configuration goes to a home of the test's own.
        home_ = fs::temp_directory_path() / ("cable-home-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
        ::unsetenv("PULSE_CONFIG_PATH");
        // The services' own "CABLE Input" steps aside while the test's cable is there, so the
        // starting selection has exactly one cable to find.
        std::istringstream modules(test::run({"pactl", "list", "short", "modules"}));
        for (std::string line; std::getline(modules, line);) {
            if (line.find("sink_name=cable_input ") == std::string::npos) continue;
            std::istringstream fields(line);
            std::string index, name;
            std::getline(fields, index, '\t');
            std::getline(fields, name, '\t');
            std::getline(fields, services_cable_args_, '\t');
            test::unload_module(std::stoi(index));
        }
        ASSERT_FALSE(services_cable_args_.empty()) << "the services' cable_input sink is missing";
        // The audio library learns of the removal a moment later; until then it would open the
        // old device by that name.
        ASSERT_TRUE(wait_for_output("CABLE Input", false).has_value()) << "the services' CABLE Input never went away";
    }
    void TearDown() override {
        if (IsSkipped()) return;
        (void)cable("remove");
        if (!services_cable_args_.empty()) {
            std::vector<std::string> args{"module-null-sink"};
            // pactl takes the argument string as one word after the module name.
            args.push_back(services_cable_args_);
            test::load_module(args);
        }
        fs::remove_all(home_);
    }

    fs::path home_;
    std::string services_cable_args_;
};

TEST_F(CableServer, CreatePicksTheCablePlaysIntoTheMicrophoneAndRemoveLeavesNothing) {
    const std::set<std::string> before = server_objects();
    EXPECT_EQ(cable("status").status, 3);

    const Outcome created = cable("create");
    ASSERT_EQ(created.status, 0) << created.out;
    EXPECT_EQ(cable("create").out, "the cable is there already\n");
    EXPECT_EQ(cable("status").status, 0);

    // The program's own device list: the cable is an output it picks by itself, the virtual
    // microphone an input like any other.
    const auto list = wait_for_output("CABLE Input", true, "Hushwave Microphone");
    ASSERT_TRUE(list.has_value()) << "CABLE Input and Hushwave Microphone never both appeared";
    const audio::DeviceSelection selection = audio::initial_selection(*list);
    ASSERT_LT(selection.output, list->outputs.size());
    EXPECT_EQ(list->outputs[selection.output].name, "CABLE Input");
    ASSERT_LT(selection.input, list->inputs.size());
    EXPECT_EQ(list->inputs[selection.input].name, "Test Microphone");
    EXPECT_TRUE(std::any_of(list->inputs.begin(), list->inputs.end(),
                            [](const auto& e) { return e.name == "Hushwave Microphone"; }));

    // A tone played into the microphone goes through the program (bypass) into the cable and
    // comes out of the virtual microphone at its level.
    {
        test::Recorder recorder("hushwave_mic", 2);
        for (int i = 0; i < 500 && recorder.size() == 0; ++i) std::this_thread::sleep_for(10ms);
        audio::AudioPipeline pipeline(create_denoiser);
        auto controls = std::make_shared<audio::SharedControls>();
        controls->bypass = true;
        controls->input_level = -1.0f;
        const auto started = pipeline.start(list->inputs[selection.input].device, list->outputs[selection.output].device,
                                            EngineKind::RNNoise, controls);
        ASSERT_TRUE(started.has_value()) << started.error();
        // The tone starts once the microphone delivers (idle virtual devices can take seconds).
        for (int i = 0; i < 1500 && controls->input_level.load() == -1.0f; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_NE(controls->input_level.load(), -1.0f) << "the capture stream delivered nothing for 15 s";
        std::this_thread::sleep_for(200ms);
        test::play("mic_feed", test::sine(96000, 440.0, 0.25));
        std::this_thread::sleep_for(300ms);
        pipeline.stop();
        const std::vector<float> heard = test::mix_to_mono(recorder.stop());
        std::vector<float> loud;
        for (float s : heard) if (std::fabs(s) > 0.05f) loud.push_back(s);
        ASSERT_GT(loud.size(), 24000u) << "the virtual microphone heard " << heard.size() << " samples, few of them loud";
        float peak = 0.0f;
        for (float s : heard) peak = std::max(peak, std::fabs(s));
        EXPECT_NEAR(peak, 0.25f, 0.02f);
    }

    const Outcome removed = cable("remove");
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_EQ(cable("status").status, 3);
    EXPECT_EQ(server_objects(), before);
    EXPECT_TRUE(wait_for_output("CABLE Input", false).has_value()) << "the program still lists the cable";
    EXPECT_EQ(cable("remove").out, "nothing to remove\n");
}

TEST_F(CableServer, PersistWritesTheRunningServersConfigurationAndRemoveTakesItBack) {
    const Outcome created = cable("create", "--persist");
    ASSERT_EQ(created.status, 0) << created.out;
    const bool pipewire = test::run({"pactl", "info"}).find("PipeWire") != std::string::npos;
    const fs::path drop_in = pipewire ? home_ / ".config/pipewire/pipewire-pulse.conf.d/hushwave-cable.conf"
                                      : home_ / ".config/pulse/hushwave-cable.pa";
    EXPECT_TRUE(fs::exists(drop_in)) << created.out;
    EXPECT_NE(cable("status").out.find("permanent   yes"), std::string::npos);

    EXPECT_EQ(cable("remove").status, 0);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(home_))
        if (e.is_regular_file() && e.path().filename() != "cookie") left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

// A device of one of the cable's names that someone else made is left alone, and create undoes
// whatever it made itself before it found the other: no half cable stays behind.
TEST_F(CableServer, LeavesADeviceOfTheSameNameAloneThatItDidNotMakeAndUndoesItsOwnHalf) {
    struct Case {
        const char* name;
        std::vector<std::string> module;
        const char* kind;  // pactl's list of the foreign device
        const char* own;   // the other device's name: must not be left behind
    };
    const Case cases[] = {
        {"a foreign output", {"module-null-sink", "sink_name=hushwave_cable"}, "sinks", "hushwave_mic"},
        {"a foreign microphone", {"module-remap-source", "source_name=hushwave_mic", "master=mic_feed.monitor"}, "sources", "hushwave_cable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before = server_objects();
        const int foreign = test::load_module(c.module);
        const std::set<std::string> with_foreign = server_objects();
        EXPECT_EQ(cable("create").status, 1);
        EXPECT_EQ(server_objects(), with_foreign);  // nothing made, nothing taken
        EXPECT_EQ(test::run({"pactl", "list", "short", "sinks"}).find(c.own), std::string::npos);
        EXPECT_EQ(test::run({"pactl", "list", "short", "sources"}).find(c.own), std::string::npos);
        EXPECT_EQ(cable("remove").status, 1);
        EXPECT_EQ(server_objects(), with_foreign);
        test::unload_module(foreign);
        EXPECT_EQ(server_objects(), before);
    }
}

}  // namespace
}  // namespace hushwave
