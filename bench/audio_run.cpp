// Runs the audio pipeline on two named devices for a while and prints, once a second, what the
// playback callback saw: the playback ring's depth, buffers played and silence inserted, plus the
// two levels. Used by scripts/measure-audio.sh for the latency measurement and the soak.
//
//   audio_run --input NAME --output NAME [--engine rnnoise|deepfilternet] [--bypass] [--seconds N]
#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "audio/audio_pipeline.h"

using namespace hushwave;
using namespace hushwave::audio;

int main(int argc, char** argv) {
    std::string input, output;
    EngineKind engine = EngineKind::RNNoise;
    bool bypass = false;
    double seconds = 10.0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value after %s\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--input") input = value();
        else if (a == "--output") output = value();
        else if (a == "--engine") engine = value() == "deepfilternet" ? EngineKind::DeepFilterNet : EngineKind::RNNoise;
        else if (a == "--bypass") bypass = true;
        else if (a == "--seconds") seconds = std::atof(value().c_str());
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    auto controls = std::make_shared<SharedControls>();
    controls->bypass = bypass;
    AudioPipeline pipeline;
    const auto started = pipeline.start(AudioDevice{input, true}, AudioDevice{output, false}, engine, controls);
    if (!started) {
        std::fprintf(stderr, "Couldn't start: %s\n", started.error().c_str());
        return 1;
    }
    std::printf("# t_s buffers queued silence_samples input_level output_level dropped_samples\n");
    const auto t0 = std::chrono::steady_clock::now();
    for (int tick = 1; tick <= static_cast<int>(seconds); ++tick) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(tick));
        pipeline.poll_audio_events();
        if (const auto s = pipeline.playback_snapshot())
            std::printf("%d %llu %zu %llu %.6f %.6f %llu\n", tick, static_cast<unsigned long long>(s->buffers),
                        s->queued, static_cast<unsigned long long>(s->silence_samples), controls->input_level.load(),
                        controls->output_level.load(), static_cast<unsigned long long>(s->dropped_samples));
        std::fflush(stdout);
    }
    pipeline.stop();
    return 0;
}
