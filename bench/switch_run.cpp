// How long the window freezes when the engine is switched to DeepFilterNet while running: drives
// MainApp in a headless ImGui context on the real devices ("Test Microphone" -> "CABLE Input"),
// one frame every 50 ms as the running window does, and prints the longest frame while the new
// engine is built beside the running pipeline, the time until it plays, and (for comparison) how
// long a plain stop and start with DeepFilterNet blocks the calling thread.
//
//   switch_run [--rounds N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "headless_gui.h"

using namespace hushwave;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::size_t index_of(const std::vector<audio::DeviceEntry>& entries, std::string_view name) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].name == name) return i;
    std::fprintf(stderr, "no device named %.*s\n", static_cast<int>(name.size()), name.data());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--rounds") rounds = std::atoi(argv[++i]);
    test::HeadlessGui gui;
    MainAppParts parts = test::parts_with_devices({}, {}, gui.fonts);
    parts.devices = audio::list_devices();
    parts.selected_input = index_of(parts.devices.inputs, "Test Microphone");
    parts.selected_output = index_of(parts.devices.outputs, "CABLE Input");
    MainApp app(std::move(parts));

    for (int round = 1; round <= rounds; ++round) {
        app.selected_engine = EngineKind::RNNoise;
        app.start();
        if (app.status != "Running.") {
            std::fprintf(stderr, "%s\n", app.status.c_str());
            return 1;
        }
        gui.update(app);
        app.selected_engine = EngineKind::DeepFilterNet;
        const auto t0 = Clock::now();
        double longest = 0.0;
        while (app.running_engine != EngineKind::DeepFilterNet && ms_since(t0) < 30000.0) {
            const auto frame = Clock::now();
            gui.update(app);
            longest = std::max(longest, ms_since(frame));
            std::this_thread::sleep_until(frame + std::chrono::milliseconds(50));
        }
        const double switched = ms_since(t0);
        app.stop();

        // The same switch as a plain stop and start: the caller waits for the engine.
        const auto t1 = Clock::now();
        app.start();
        const double blocking = ms_since(t1);
        app.stop();
        std::printf("round %d: longest frame during the switch %.1f ms, DeepFilterNet playing after %.0f ms; "
                    "a blocking start with DeepFilterNet %.0f ms (%s)\n",
                    round, longest, switched, blocking, app.status.c_str());
        std::fflush(stdout);
    }
    return 0;
}
