#include "deepfilter/deepfilter_denoiser.h"

#include <algorithm>
#include <cmath>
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

DeepFilterDenoiser::DeepFilterDenoiser(DfTract engine)
    : engine_(std::move(engine)),
      input_(engine_.channels() * FRAME_SIZE, 0.0f),
      output_(engine_.channels() * engine_.hop_size(), 0.0f) {}

std::expected<std::unique_ptr<DeepFilterDenoiser>, std::string> DeepFilterDenoiser::create() { return build({}, true); }

std::expected<std::unique_ptr<DeepFilterDenoiser>, std::string> DeepFilterDenoiser::create(std::span<const std::byte> archive) {
    return build(archive, false);
}

std::expected<std::unique_ptr<DeepFilterDenoiser>, std::string> DeepFilterDenoiser::build(std::span<const std::byte> archive,
                                                                                           bool builtin) {
    std::optional<std::expected<DfTract, std::string>> engine;
    // The guarded region: a fatal fault of the bundle or of an internal invariant, raised anywhere
    // in unpacking or construction, ends here as one message and leaves nothing behind.
    try {
        ModelBundle bundle;
        if (builtin) {
            bundle = load_builtin_bundle();
        } else {
            auto loaded = load_model_bundle(archive);
            if (!loaded) raise_fatal("Could not load model config: " + loaded.error());
            bundle = std::move(*loaded);
        }
        engine.emplace(DfTract::create(bundle, program_settings()));
    } catch (const std::exception&) {
        return std::unexpected(std::string("DeepFilterNet model failed to load"));
    }
    if (!*engine) return std::unexpected("DfTract::new: " + engine->error());
    const std::size_t hop = (**engine).hop_size();
    if (hop != FRAME_SIZE)
        return std::unexpected("DeepFilterNet hop_size " + std::to_string(hop) + " != expected " + std::to_string(FRAME_SIZE));
    return std::unique_ptr<DeepFilterDenoiser>(new DeepFilterDenoiser(std::move(**engine)));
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
