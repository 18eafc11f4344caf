// Runs the audio pipeline on two named devices for a while and prints, once a second, what the
// playback callback saw: the playback ring's depth, buffers played and silence inserted, plus the
// two levels, the longest gap between playback callbacks, the process's CPU time and resident
// memory (all of it, and its anonymous part), and what the drift correction saw (its smoothed
// backlog and the step). Used by scripts/measure-audio.sh for the latency measurement and the soak.
//
//   audio_run --input NAME --output NAME [--engine rnnoise|deepfilternet] [--bypass] [--seconds N]
//             [--no-realtime] [--sdl-streams] [--playback-frames N] [--request-frames N] [--capture-frames N]
#define SDL_MAIN_HANDLED  // an ordinary main, on Windows too
#include <SDL.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "audio/audio_pipeline.h"
#include "engine/create_denoiser.h"
#include "engine/engines.h"

using namespace hushwave;
using namespace hushwave::audio;

namespace {

#ifdef _WIN32
// Built for Windows too, to measure the path under Wine: CPU time from the process's times, no
// resident-memory figures (printed as 0).
double cpu_seconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
    auto seconds = [](FILETIME t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
}

struct Resident {
    long total_kib = 0;
    long anonymous_kib = 0;
};

Resident resident() { return {}; }
#else
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct Resident {
    long total_kib = 0;
    long anonymous_kib = 0;  // the heap, stacks and other private memory: what a leak would grow
};

// Resident memory, and the part of it that is not pages of mapped files (the program's and the
// libraries' code and data, which grow as later code paths first run and are shared and reclaimable).
Resident resident() {
    long pages = 0, resident = 0, file_backed = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld %ld", &pages, &resident, &file_backed) != 3) resident = file_backed = 0;
        std::fclose(f);
    }
    const long kib = sysconf(_SC_PAGESIZE) / 1024;
    return {resident * kib, (resident - file_backed) * kib};
}
#endif

}  // namespace

int main(int argc, char** argv) {
    std::string input, output;
    EngineKind engine = EngineKind::RNNoise;
    bool bypass = false;
    double seconds = 10.0;
    AudioPipeline::Tuning tuning;
    auto frames = [](const std::string& text) { return static_cast<std::uint32_t>(std::atoi(text.c_str())); };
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
        else if (a == "--engine") {
            const std::string name = value();
            const auto kind = engine_by_cli_name(name);
            if (!kind) {
                std::fprintf(stderr, "unknown engine %s (use %s)\n", name.c_str(), engine_cli_names(" or ").c_str());
                std::exit(2);
            }
            engine = *kind;
        }
        else if (a == "--bypass") bypass = true;
        else if (a == "--seconds") seconds = std::atof(value().c_str());
        else if (a == "--no-realtime") tuning.realtime = false;
        else if (a == "--sdl-streams") tuning.native_streams = false;
        // Buffer sizes for whichever kind of stream runs (see AudioPipeline::Tuning).
        else if (a == "--playback-frames") tuning.native.playback_frames = tuning.sdl.playback_frames = frames(value());
        else if (a == "--request-frames") tuning.native.playback_request_frames = frames(value());
        else if (a == "--capture-frames") tuning.native.capture_frames = tuning.sdl.capture_frames = frames(value());
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    auto controls = std::make_shared<SharedControls>();
    controls->bypass = bypass;
    AudioPipeline pipeline(create_denoiser);
    pipeline.set_tuning(tuning);
    const auto started = pipeline.start(AudioDevice{input, true}, AudioDevice{output, false}, engine, controls);
    if (!started) {
        std::fprintf(stderr, "Couldn't start: %s\n", started.error().c_str());
        return 1;
    }
    std::printf("# playback_buffer_frames %u\n", static_cast<unsigned>(tuning.native_streams ? tuning.native.playback_frames
                                                                                            : tuning.sdl.playback_frames));
    std::printf("# t_s buffers queued silence_samples input_level output_level dropped_samples longest_gap_us "
                "cpu_s rss_kib anon_kib frames underflows drift_backlog drift_step\n");
    const auto t0 = std::chrono::steady_clock::now();
    bool priorities_shown = false;
    for (int tick = 1; tick <= static_cast<int>(seconds); ++tick) {
        // The GUI's pace: the pipeline is serviced every 50 ms, as the window's repaints do.
        for (int part = 1; part <= 20; ++part) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds((tick - 1) * 1000 + part * 50));
            pipeline.poll_audio_events();
            const AudioPipeline::Health health = pipeline.service();
            if (health.input_lost || health.output_lost) {
                std::printf("# lost:%s%s\n", health.input_lost ? " input" : "", health.output_lost ? " output" : "");
                std::fflush(stdout);
                return 3;
            }
        }
        if (!priorities_shown && pipeline.priorities().size() == 3) {
            for (const std::string& line : pipeline.priorities()) std::printf("# %s\n", line.c_str());
            priorities_shown = true;
        }
        const Resident memory = resident();
        if (const auto s = pipeline.playback_snapshot())
            std::printf("%d %llu %zu %llu %.6f %.6f %llu %llu %.3f %ld %ld %llu %llu %.0f %.6f\n", tick,
                        static_cast<unsigned long long>(s->buffers), s->queued,
                        static_cast<unsigned long long>(s->silence_samples), controls->input_level.load(),
                        controls->output_level.load(), static_cast<unsigned long long>(s->dropped_samples),
                        static_cast<unsigned long long>(s->longest_gap_us), cpu_seconds(), memory.total_kib,
                        memory.anonymous_kib, static_cast<unsigned long long>(s->frames),
                        static_cast<unsigned long long>(s->underflows), controls->drift_backlog.load(),
                        controls->drift_step.load());
        std::fflush(stdout);
    }
    pipeline.stop();
    return 0;
}
