/*
 * Turns an engine kind into a newly built engine owned by the caller, passing a DeepFilterNet
 * build error on as text instead of throwing it.
 */
#include "engine/create_denoiser.h"

#include "deepfilter/deepfilter_denoiser.h"
#include "rnnoise/rnnoise_denoiser.h"

namespace hushwave {

std::expected<std::unique_ptr<Denoiser>, std::string> create_denoiser(EngineKind kind) {
    switch (kind) {
        case EngineKind::RNNoise:
            return std::make_unique<rnnoise::RnnoiseDenoiser>();
        case EngineKind::DeepFilterNet: {
            auto engine = deepfilter::DeepFilterDenoiser::create();
            if (!engine) return std::unexpected(engine.error());
            // The engine is moved out of the local result, since a unique_ptr can't be copied.
            return std::unique_ptr<Denoiser>(std::move(*engine));
        }
    }
    // Reached only when the stored byte matches no enumerator, such as 2.
    return std::unexpected(std::string("unknown engine kind"));
}

std::expected<std::unique_ptr<Denoiser>, std::string> create_denoiser(EngineKind kind, std::span<const std::byte> deepfilter_bundle) {
    // Unknown kinds take this path too, so both overloads report them with the same error.
    if (kind != EngineKind::DeepFilterNet) return create_denoiser(kind);
    auto engine = deepfilter::DeepFilterDenoiser::create(deepfilter_bundle);
    if (!engine) return std::unexpected(engine.error());
    return std::unique_ptr<Denoiser>(std::move(*engine));
}

}  // namespace hushwave
