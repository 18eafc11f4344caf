#include "engine/create_denoiser.h"

#include "rnnoise/rnnoise_denoiser.h"

namespace hushwave {

std::expected<std::unique_ptr<Denoiser>, std::string> create_denoiser(EngineKind kind) {
    switch (kind) {
        case EngineKind::RNNoise:
            return std::make_unique<rnnoise::RnnoiseDenoiser>();
        case EngineKind::DeepFilterNet:
            return std::unexpected(std::string("DeepFilterNet engine is not included in this build yet"));
    }
    return std::unexpected(std::string("unknown engine kind"));
}

std::size_t engine_delay_samples(EngineKind kind) {
    return kind == EngineKind::DeepFilterNet ? 3 * FRAME_SIZE : FRAME_SIZE;
}

}  // namespace hushwave
