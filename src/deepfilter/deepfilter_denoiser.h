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

// The model of a bundle archive with the program's settings, or the built-in bundle's when
// `archive` is empty. Errors: "DeepFilterNet model failed to load", "DfTract::new: {}",
// "DeepFilterNet hop_size {} != expected 480". Any thread.
std::expected<std::shared_ptr<const DfModel>, std::string> prepare_model(std::span<const std::byte> archive);

// The built-in bundle's model, unpacked and prepared by the first caller and kept for the rest of
// the program, so that a later engine only builds its own stream. Any thread.
std::expected<std::shared_ptr<const DfModel>, std::string> builtin_model();

// Copies each frame into the engine's one-channel arrays and back; no scaling. Output lags the
// input by delay_samples(): 1440 samples (30 ms) with the shipped model.
class DeepFilterDenoiser final : public Denoiser {
public:
    // An engine of the built-in model (prepared on the first call only). Errors as prepare_model's.
    static std::expected<std::unique_ptr<DeepFilterDenoiser>, std::string> create();
    // The same from another bundle archive (a bundle that cannot be read fails to load).
    static std::expected<std::unique_ptr<DeepFilterDenoiser>, std::string> create(std::span<const std::byte> archive);
    // A fresh engine of a model that is already prepared. Allocates; cannot fail.
    explicit DeepFilterDenoiser(std::shared_ptr<const DfModel> model);

    // Non-finite input samples count as 0, levels beyond ±MAX_SAMPLE are clamped; an engine whose
    // state or output turns non-finite anyway is reset in place. The output is always finite.
    void process(std::span<const float, FRAME_SIZE> input, std::span<float, FRAME_SIZE> output) override;

    // From the model's configuration: see DfModel::delay_samples.
    std::size_t delay_samples() const override { return engine_.model().delay_samples(); }

    // Back to a freshly built engine, in place (no allocation, no unpacking).
    void reset();

private:

    DfTract engine_;
    std::vector<float> input_;   // channels × 480, row 0 used
    std::vector<float> output_;  // channels × hop_size, row 0 used
};

}  // namespace hushwave::deepfilter
