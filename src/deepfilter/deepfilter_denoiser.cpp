#include "deepfilter/deepfilter_denoiser.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "deepfilter/fatal.h"
#include "engine/sample_guard.h"

namespace hushwave::deepfilter {

DfRuntimeSettings program_settings() {
    DfRuntimeSettings s;
    s.channels = 1;
    s.post_filter_factor = 0.02f;
    s.attenuation_limit_db = 100.0f;
    s.min_lsnr_db = -10.0f;
    s.max_erb_lsnr_db = 30.0f;
    s.max_df_lsnr_db = 20.0f;
    s.mask_reduction = MaskReduction::Mean;
    s.post_filter_enabled = false;
    return s;
}

std::expected<std::shared_ptr<const DfModel>, std::string> prepare_model(std::span<const std::byte> archive) {
    std::optional<std::expected<std::shared_ptr<const DfModel>, std::string>> model;
    // The guarded region: a fatal fault of the bundle or of an internal invariant, raised anywhere
    // in unpacking or construction, ends here as one message and leaves nothing behind.
    try {
        ModelBundle bundle;
        if (archive.empty()) {
            bundle = load_builtin_bundle();
        } else {
            auto loaded = load_model_bundle(archive);
            if (!loaded) raise_fatal("Could not load model config: " + loaded.error());
            bundle = std::move(*loaded);
        }
        model.emplace(DfModel::create(bundle, program_settings()));
    } catch (const std::exception&) {
        return std::unexpected(std::string("DeepFilterNet model failed to load"));
    }
    if (!*model) return std::unexpected("DfTract::new: " + model->error());
    const std::size_t hop = (**model)->hop_size();
    if (hop != FRAME_SIZE)
        return std::unexpected("DeepFilterNet hop_size " + std::to_string(hop) + " != expected " + std::to_string(FRAME_SIZE));
    return std::move(*model);
}

std::expected<std::shared_ptr<const DfModel>, std::string> builtin_model() {
    static std::mutex mutex;
    static std::shared_ptr<const DfModel> model;
    const std::lock_guard lock(mutex);
    if (!model) {
        // A failure is not kept: the next engine tries again (and fails the same way, quickly).
        auto loaded = prepare_model({});
        if (!loaded) return std::unexpected(loaded.error());
        model = std::move(*loaded);
    }
    return model;
}

DeepFilterDenoiser::DeepFilterDenoiser(std::shared_ptr<const DfModel> model)
    : engine_(std::move(model)),
      input_(engine_.channels() * FRAME_SIZE, 0.0f),
      output_(engine_.channels() * engine_.hop_size(), 0.0f) {}

std::expected<std::unique_ptr<DeepFilterDenoiser>, std::string> DeepFilterDenoiser::create() {
    auto model = builtin_model();
    if (!model) return std::unexpected(model.error());
    return std::make_unique<DeepFilterDenoiser>(std::move(*model));
}

std::expected<std::unique_ptr<DeepFilterDenoiser>, std::string> DeepFilterDenoiser::create(std::span<const std::byte> archive) {
    if (archive.empty()) return std::unexpected(std::string("DeepFilterNet model failed to load"));
    auto model = prepare_model(archive);
    if (!model) return std::unexpected(model.error());
    return std::make_unique<DeepFilterDenoiser>(std::move(*model));
}

void DeepFilterDenoiser::process(std::span<const float, FRAME_SIZE> input, std::span<float, FRAME_SIZE> output) {
    // A NaN or infinity would stay in the normalisation states for good (and, hidden by the
    // networks' ReLUs, silently spoil every later frame): clean every sample first.
    std::transform(input.begin(), input.end(), input_.begin(), clean_sample);
    const float lsnr = engine_.process(input_, output_);  // dropped: the program has no use for it
    const std::span<float> out = std::span(output_).first(FRAME_SIZE);
    if (!std::isfinite(lsnr) || !all_finite(out) || !engine_.state_finite()) [[unlikely]] {
        // Cannot happen with clean input; should it anyway, start the stream afresh in place
        // (nothing is allocated) rather than carry NaN on.
        reset();
    }
    std::copy(out.begin(), out.end(), output.begin());
}

void DeepFilterDenoiser::reset() {
    engine_.reset();
    std::ranges::fill(output_, 0.0f);
}

}  // namespace hushwave::deepfilter
