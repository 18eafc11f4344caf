#include "offline.h"

#include <algorithm>
#include <array>

#include "engine/create_denoiser.h"

namespace hushwave::offline {

std::expected<std::vector<float>, std::string> denoise(std::span<const float> input, const DenoiseOptions& options,
                                                       const std::function<void(double)>& progress) {
    auto engine = create_denoiser(options.engine);
    if (!engine) return std::unexpected(engine.error());
    const std::size_t delay = options.bypass ? 0 : engine_delay_samples(options.engine);

    // Zeros after the input flush the engine's delay; the last frame is zero-padded.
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
            (*engine)->process(raw, processed);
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

}  // namespace hushwave::offline
