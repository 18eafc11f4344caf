// Where the DeepFilterNet networks' step goes, by operator type: the three networks one frame per
// step with both decoders on voiced_noise(), timed per kernel (nn::StepProfile). Prints
// microseconds per frame and share, largest first, and the whole step timed without the profile;
// each figure the median of the passes.
// Usage: deepfilter_ops [frames] [passes] [nodes]      (default 500 and 7; with a third argument
// the nodes that take the most time are listed too)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "deepfilter/deepfilter_denoiser.h"
#include "df_every_stage.h"
#include "engine/denormals.h"
#include "nn/kernels.h"
#include "nn/streaming_net.h"
#include "voiced_noise.h"

// Measures the same frames over and over: the spectra are computed once, then each pass sends them
// through the networks twice, first plain and then with a step profile installed. Each pass adds
// one per-frame figure to the vectors kept per operator and per node, and the medians are taken
// only after the last pass. The networks and the analysis state carry on from pass to pass without
// a reset.
int main(int argc, char** argv) {
    using namespace hushwave;
    namespace df = hushwave::deepfilter;
    const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 7;
    const auto bundle = df::load_builtin_bundle();
    const auto settings = bench::df_every_stage_settings();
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
    // 481 is 960 / 2 + 1, the number of distinct bins of a 960-point real transform.
    std::vector<std::vector<df::Complex>> spectra(frames, std::vector<df::Complex>(481));
    // Analysed in frame order and before any clock starts, so the passes time no forward
    // transform.
    for (std::size_t f = 0; f < frames; ++f) states[0].analyse(std::span(input).subspan(f * FRAME_SIZE, FRAME_SIZE), spectra[f]);
    // Stays in force to the end of main, so the warm-up and both kinds of pass run under the same
    // floating-point mode.
    const FlushDenormals flush_denormals;

    using Clock = std::chrono::steady_clock;
    // Returns the pass's mean in microseconds per frame: 100000 us over 500 frames gives 200.
    auto run = [&] {
        const auto start = Clock::now();
        for (std::size_t f = 0; f < frames; ++f) (void)nets->run_networks(spectra[f], states, 0.99f, settings);
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(frames);
    };
    run();  // warm-up
    // Works on a copy, so the caller's vector keeps its pass order. Seven values give index 3, the
    // true middle; six also give index 3, the upper of the middle two.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> plain, profiled;
    const bool nodes = argc > 3;
    std::map<std::string, std::vector<double>> per_op, per_node;
    std::map<std::string, long> calls;
    for (int p = 0; p < passes; ++p) {
        plain.push_back(run());
        nn::StepProfile profile;
        nn::set_step_profile(&profile);
        profiled.push_back(run());
        // Uninstalled before the profile goes out of scope at the end of this pass; otherwise the
        // next plain run would find a dangling pointer.
        nn::set_step_profile(nullptr);
        for (const auto& [node, e] : profile.by_node) per_node[node].push_back(e.seconds * 1e6 / static_cast<double>(frames));
        for (const auto& [op, e] : profile.by_op) {
            per_op[op].push_back(e.seconds * 1e6 / static_cast<double>(frames));
            // Overwritten on each pass, so the last one's count is printed: 6000 calls over 500
            // frames give 12.
            calls[op] = e.calls / static_cast<long>(frames);
        }
    }
    std::vector<std::pair<std::string, double>> rows;
    double total = 0.0;
    for (const auto& [op, v] : per_op) {
        rows.emplace_back(op, median(v));
        // A sum of medians, so the shares add up to 100 % even though no single pass need have had
        // this total.
        total += rows.back().second;
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::printf("DeepFilterNet networks per operator, %zu frames, median of %d passes; kernels %s\n", frames, passes,
                nn::kernels::active_kernel_set().name);
    for (const auto& [op, us] : rows)
        std::printf("  %-18s %7.2f us  %5.1f %%  (%ld kernels a frame)\n", op.c_str(), us, 100.0 * us / total, calls[op]);
    std::printf("  %-18s %7.2f us\n", "sum of kernels", total);
    if (nodes) {
        std::vector<std::pair<std::string, double>> node_rows;
        for (const auto& [node, v] : per_node) node_rows.emplace_back(node, median(v));
        std::sort(node_rows.begin(), node_rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        std::printf("  the 25 costliest nodes:\n");
        for (std::size_t i = 0; i < node_rows.size() && i < 25; ++i)
            std::printf("    %-60s %7.2f us\n", node_rows[i].first.c_str(), node_rows[i].second);
    }
    // The plain figure also covers work between the kernels, so it need not match their sum.
    std::printf("  %-18s %7.2f us  (%.2f us with the profile on)\n", "whole step", median(plain), median(profiled));
    return 0;
}
