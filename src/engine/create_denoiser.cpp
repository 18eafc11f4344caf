/*
 * Builds engines through the build function in a kind's table row, or builds DeepFilterNet
 * directly when the caller brings its own bundle.
 */
#include "engine/create_denoiser.h"

#include "deepfilter/deepfilter_denoiser.h"
#include "engine/engines.h"

namespace hushwave {

std::expected<std::unique_ptr<Denoiser>, std::string> create_denoiser(EngineKind kind) {
    return engine_info(kind).build();
}

std::expected<std::unique_ptr<Denoiser>, std::string> create_denoiser(EngineKind kind, std::span<const std::byte> deepfilter_bundle) {
    // Other kinds go to the table's builder, with the archive left unread.
    if (kind != EngineKind::DeepFilterNet) return create_denoiser(kind);
    auto engine = deepfilter::DeepFilterDenoiser::create(deepfilter_bundle);
    if (!engine) return std::unexpected(engine.error());
    return std::unique_ptr<Denoiser>(std::move(*engine));
}

}  // namespace hushwave
