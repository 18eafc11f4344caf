#include "offline.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "audio_file.h"
#include "engine/create_denoiser.h"

namespace hushwave::offline {

std::vector<float> denoise_with(Denoiser& denoiser, std::size_t delay, std::span<const float> input,
                                const DenoiseOptions& options, const std::function<void(double)>& progress) {
    if (options.bypass) delay = 0;
    // Zeros after the input flush the processor's delay; the last frame is zero-padded.
    const std::size_t total = input.size() + delay;
    const std::size_t frames = (total + FRAME_SIZE - 1) / FRAME_SIZE;
    std::vector<float> padded(frames * FRAME_SIZE, 0.0f);
    std::copy(input.begin(), input.end(), padded.begin());
    std::vector<float> raw_delayed(padded.size(), 0.0f);
    std::copy(input.begin(), input.end(), raw_delayed.begin() + static_cast<long>(delay));

    std::vector<float> out(padded.size());
    std::array<float, FRAME_SIZE> processed{};
    const float strength = std::clamp(options.strength, 0.0f, 1.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::span<const float, FRAME_SIZE> raw(padded.data() + f * FRAME_SIZE, FRAME_SIZE);
        const std::span<float, FRAME_SIZE> dst(out.data() + f * FRAME_SIZE, FRAME_SIZE);
        if (options.bypass) {
            std::copy(raw.begin(), raw.end(), dst.begin());
        } else {
            denoiser.process(raw, processed);
            if (strength < 0.999f) {
                const float* dry = raw_delayed.data() + f * FRAME_SIZE;
                for (std::size_t i = 0; i < FRAME_SIZE; ++i) dst[i] = processed[i] * strength + dry[i] * (1.0f - strength);
            } else {
                std::copy(processed.begin(), processed.end(), dst.begin());
            }
        }
        if (progress) progress(static_cast<double>(f + 1) / static_cast<double>(frames));
    }
    return std::vector<float>(out.begin() + static_cast<long>(delay), out.begin() + static_cast<long>(delay + input.size()));
}

std::expected<std::vector<float>, std::string> denoise(std::span<const float> input, const DenoiseOptions& options,
                                                       const std::function<void(double)>& progress) {
    auto engine = create_denoiser(options.engine);
    if (!engine) return std::unexpected(engine.error());
    return denoise_with(**engine, engine_delay_samples(options.engine), input, options, progress);
}

std::expected<void, std::string> denoise_file(const std::string& input, const std::string& output, Denoiser& denoiser,
                                              std::size_t delay, const DenoiseOptions& options, bool show_progress) {
    auto audio = read_mono(input);
    if (!audio) return std::unexpected(audio.error());
    auto at48k = resample(audio->samples, audio->rate, SAMPLE_RATE);
    if (!at48k) return std::unexpected(at48k.error());

    int last_percent = -1;
    auto progress = [&](double done) {
        const int percent = static_cast<int>(done * 100.0);
        if (percent == last_percent) return;
        last_percent = percent;
        const int filled = percent * 40 / 100;
        std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", 40 - filled, "", percent);
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> cleaned = denoise_with(denoiser, delay, *at48k, options,
                                              show_progress ? std::function<void(double)>(progress) : nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (show_progress) std::fputc('\n', stderr);

    auto back = resample(cleaned, SAMPLE_RATE, audio->rate);
    if (!back) return std::unexpected(back.error());
    back->resize(audio->samples.size(), 0.0f);  // the same length as the input, sample for sample
    if (auto written = write_mono_atomically(output, *back, audio->rate, audio->source_format); !written)
        return std::unexpected(written.error());
    const double audio_seconds = static_cast<double>(audio->samples.size()) / audio->rate;
    if (show_progress && audio_seconds > 0.0)
        std::fprintf(stderr, "%.1f s of audio in %.2f s (real-time factor %.4f)\n", audio_seconds, seconds,
                     seconds / audio_seconds);
    return {};
}

}  // namespace hushwave::offline
