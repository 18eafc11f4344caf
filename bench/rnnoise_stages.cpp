// Where the RNNoise engine's time goes: the steps of process_frame run one by one on
// voiced_noise() (every frame takes the full path), each step timed on its own. The staged run
// must reproduce process_frame's output bit for bit, which is checked, so the table measures the
// engine itself. Prints microseconds per frame and share per step, the median of the passes, and
// the best pass beside it (on a shared machine the best pass is the least disturbed one).
// Usage: rnnoise_stages [frames per pass] [passes]      (default 1000 and 7)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "engine/denormals.h"
#include "engine/sample_guard.h"
#include "rnnoise/features.h"
#include "rnnoise/kernels.h"
#include "rnnoise/rnnoise_denoiser.h"
#include "voiced_noise.h"

namespace {

using namespace hushwave;
using namespace hushwave::rnnoise;
using Clock = std::chrono::steady_clock;

enum Stage {
    adapter,
    highpass,
    forward_transform,
    band_energy,
    pitch,
    features,
    network,
    comb_filter,
    gains,
    inverse_transform,
    stage_count
};
constexpr const char* STAGE_NAMES[stage_count] = {
    "adapter (scale, checks)", "high-pass + history", "forward transforms (2)", "band energies (2)", "pitch search",
    "features",                "network",             "comb filter",            "gains",             "inverse transform + overlap"};

struct Timer {
    std::array<double, stage_count>& sums;
    Clock::time_point last = Clock::now();
    void lap(Stage s) {
        const Clock::time_point now = Clock::now();
        sums[s] += std::chrono::duration<double, std::micro>(now - last).count();
        last = now;
    }
};

// process_frame and the adapter around it, step by step.
void staged_frame(DenoiseState& st, std::span<const float> input, std::span<float> output, Timer& t) {
    std::array<float, FRAME_SIZE> in{}, out{};
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) in[i] = clean_sample(input[i]) * SAMPLE_SCALE;
    t.lap(adapter);
    push_frame(st, in);
    t.lap(highpass);
    windowed_transform(st.transforms, st.history, 0, st.scratch, st.spectrum);
    t.lap(forward_transform);
    st.band_energy = band_correlation(st.spectrum, st.spectrum);
    t.lap(band_energy);
    const int period = estimate_period(st.pitch, st.history);
    t.lap(pitch);
    windowed_transform(st.transforms, st.history, static_cast<std::size_t>(period), st.scratch, st.pitch_spectrum);
    t.lap(forward_transform);
    st.pitch_energy = band_correlation(st.pitch_spectrum, st.pitch_spectrum);
    t.lap(band_energy);
    const bool silent = features_from_spectra(st, period);
    t.lap(features);
    if (!silent) {
        const NetworkOutput net = run_network(st.network, st.features);
        t.lap(network);
        apply_pitch_filter(st, net.gains);
        t.lap(comb_filter);
        apply_smoothed_gains(st, net.gains);
        t.lap(gains);
    }
    synthesize(st.transforms, st.spectrum, st.scratch, st.overlap, out);
    t.lap(inverse_transform);
    bool finite = all_finite(out) && all_finite(st.highpass_mem) && all_finite(st.previous_gains) &&
                  all_finite(st.network.vad_state) && all_finite(st.network.noise_state) &&
                  all_finite(st.network.denoise_state);
    if (!finite) std::abort();  // voiced_noise never gets here
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) output[i] = out[i] * 3.0517578125e-5f;
    t.lap(adapter);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 7;
    const FlushDenormals flush_denormals;  // as the denoise worker runs
    const std::vector<float> input = bench::voiced_noise(frames);
    std::array<float, FRAME_SIZE> out{}, want{};

    std::array<std::vector<double>, stage_count> per_stage;
    std::vector<double> staged_total, whole;
    for (int p = 0; p < passes; ++p) {
        // The engine as the program runs it, for the reference output and the untimed total.
        RnnoiseDenoiser reference;
        auto st = DenoiseState::create();
        std::array<double, stage_count> sums{};
        double reference_us = 0.0;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::span<const float, FRAME_SIZE> frame(input.data() + f * FRAME_SIZE, FRAME_SIZE);
            const Clock::time_point start = Clock::now();
            reference.process(frame, want);
            reference_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            Timer t{sums};
            staged_frame(*st, frame, out, t);
            if (std::memcmp(out.data(), want.data(), sizeof out) != 0) {
                std::fprintf(stderr, "the staged run differs from process_frame at frame %zu\n", f);
                return 1;
            }
        }
        double total = 0.0;
        for (int s = 0; s < stage_count; ++s) {
            per_stage[s].push_back(sums[s] / static_cast<double>(frames));
            total += sums[s];
        }
        staged_total.push_back(total / static_cast<double>(frames));
        whole.push_back(reference_us / static_cast<double>(frames));
    }

    std::printf("RNNoise per stage, %zu frames, median of %d passes; cpu level %s (network %s, transforms %s, pitch %s)\n",
                frames, passes, nn::cpu_level_name(nn::cpu_level()), active_accumulate_kernel().name, active_fft_kernel().name,
                active_correlation_kernel().name);
    const double total = median(staged_total);
    for (int s = 0; s < stage_count; ++s) {
        const double us = median(per_stage[s]);
        std::printf("  %-30s %7.2f us  %5.1f %%   (best pass %.2f us)\n", STAGE_NAMES[s], us, 100.0 * us / total, best(per_stage[s]));
    }
    std::printf("  %-30s %7.2f us                (best pass %.2f us)\n", "sum of stages", total, best(staged_total));
    std::printf("  %-30s %7.2f us                (best pass %.2f us; the denoiser timed whole)\n", "whole frame",
                median(whole), best(whole));
    return 0;
}
