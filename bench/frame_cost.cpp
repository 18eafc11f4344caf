// Per-frame CPU cost of each engine: thread CPU time over a run of consecutive frames of
// voiced_noise(). Built for Linux and for Windows alike (no benchmark library), so that both
// programs can be compared on one machine, the Windows one under Wine.
// Usage: hushwave_frame_cost [frames]      (default 1000; one line per engine)
#include <time.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "engine/create_denoiser.h"
#include "engine/engines.h"
#include "voiced_noise.h"

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace hushwave;
    const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const std::vector<float> input = bench::voiced_noise(frames);
    std::array<float, FRAME_SIZE> out{};
    for (const EngineInfo& info : engines()) {
        const char* name = info.cli_name;
        auto engine = create_denoiser(info.kind);
        if (!engine) {
            std::printf("%s: %s\n", name, engine.error().c_str());
            continue;
        }
        double energy = 0.0;
        const double start = thread_cpu_seconds();
        for (std::size_t f = 0; f < frames; ++f) {
            (*engine)->process(std::span<const float, FRAME_SIZE>(input.data() + f * FRAME_SIZE, FRAME_SIZE), out);
            for (float v : out) energy += static_cast<double>(v) * v;
        }
        const double seconds = thread_cpu_seconds() - start;
        std::printf("%s: %.1f us CPU per frame over %zu frames, output energy %.6f\n", name,
                    seconds * 1e6 / static_cast<double>(frames), frames, energy);
    }
    return 0;
}
