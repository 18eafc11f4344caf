// Where the DeepFilterNet networks' step goes, by operator type: the three networks one frame per
// step with both decoders on voiced_noise(), timed per kernel (nn::StepProfile). Prints
// microseconds per frame and share, largest first, and the whole step timed without the profile.
// Usage: deepfilter_ops [frames]      (default 1000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "deepfilter/deepfilter_denoiser.h"
#include "engine/denormals.h"
#include "nn/kernels.h"
#include "nn/streaming_net.h"
#include "voiced_noise.h"

int main(int argc, char** argv) {
    using namespace hushwave;
    namespace df = hushwave::deepfilter;
    const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const auto bundle = df::load_builtin_bundle();
    auto settings = df::program_settings();
    settings.min_lsnr_db = -std::numeric_limits<float>::infinity();
    settings.max_erb_lsnr_db = std::numeric_limits<float>::infinity();
    settings.max_df_lsnr_db = std::numeric_limits<float>::infinity();
    const df::ConfigReader config(bundle.config);
    auto nets = df::DfNetworks::prepare(bundle, config, settings);
    if (!nets) {
        std::fprintf(stderr, "%s\n", nets.error().c_str());
        return 1;
    }
    std::vector<df::StftState> states;
    states.emplace_back(48000, 960, FRAME_SIZE, 32, 2);
    states[0].init_band_means();
    states[0].init_bin_scales(96);
    const auto input = bench::voiced_noise(frames);
    std::vector<std::vector<df::Complex>> spectra(frames, std::vector<df::Complex>(481));
    for (std::size_t f = 0; f < frames; ++f) states[0].analyse(std::span(input).subspan(f * FRAME_SIZE, FRAME_SIZE), spectra[f]);
    const FlushDenormals flush_denormals;

    using Clock = std::chrono::steady_clock;
    auto run = [&] {
        const auto start = Clock::now();
        for (std::size_t f = 0; f < frames; ++f) (void)nets->run_networks(spectra[f], states, 0.99f, settings);
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(frames);
    };
    run();  // warm-up
    const double plain = run();
    nn::StepProfile profile;
    nn::set_step_profile(&profile);
    const double profiled = run();
    nn::set_step_profile(nullptr);

    std::vector<std::pair<std::string, nn::StepProfile::Entry>> rows(profile.by_op.begin(), profile.by_op.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });
    double total = 0.0;
    for (const auto& r : rows) total += r.second.seconds;
    std::printf("DeepFilterNet networks per operator, %zu frames; kernels %s\n", frames, nn::kernels::active_kernel_set().name);
    for (const auto& [op, e] : rows)
        std::printf("  %-18s %7.2f us  %5.1f %%  (%ld kernels a frame)\n", op.c_str(), e.seconds * 1e6 / static_cast<double>(frames),
                    100.0 * e.seconds / total, e.calls / static_cast<long>(frames));
    std::printf("  %-18s %7.2f us\n", "sum of kernels", total * 1e6 / static_cast<double>(frames));
    std::printf("  %-18s %7.2f us  (%.2f us with the profile on)\n", "whole step", plain, profiled);
    return 0;
}
