#pragma once
// The DeepFilterNet engine behind the Denoiser interface.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "deepfilter/df_tract.h"
#include "engine/denoiser.h"

namespace hushwave::deepfilter {

// The run-time settings this program always uses: one channel, no attenuation limit, mean mask
// reduction, post filter off.
DfRuntimeSettings program_settings();

// Copies each frame into the engine's one-channel arrays and back; no scaling. Output lags the
// input by 1440 samples (30 ms) with the shipped model.
class DeepFilterDenoiser final : public Denoiser {
public:
    // Unpacks the built-in bundle and builds the engine. Errors: "DeepFilterNet model failed to
    // load", "DfTract::new: {}", "DeepFilterNet hop_size {} != expected 480".
    static std::expected<std::unique_ptr<DeepFilterDenoiser>, std::string> create();
    // The same from another bundle archive (a bundle that cannot be read fails to load).
    static std::expected<std::unique_ptr<DeepFilterDenoiser>, std::string> create(std::span<const std::byte> archive);

    // Non-finite input samples count as 0, levels beyond ±MAX_SAMPLE are clamped; an engine whose
    // state or output turns non-finite anyway is reset in place. The output is always finite.
    void process(std::span<const float, FRAME_SIZE> input, std::span<float, FRAME_SIZE> output) override;

    // Back to a freshly built engine, in place (no allocation, no unpacking).
    void reset();

private:
    explicit DeepFilterDenoiser(DfTract engine);
    static std::expected<std::unique_ptr<DeepFilterDenoiser>, std::string> build(std::span<const std::byte> archive, bool builtin);

    DfTract engine_;
    std::vector<float> input_;   // channels × 480, row 0 used
    std::vector<float> output_;  // channels × hop_size, row 0 used
};

}  // namespace hushwave::deepfilter
