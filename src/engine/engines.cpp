/*
 * Keeps one constant row per engine, with its texts, delay and build function, and answers each
 * lookup from that table. A kind indexes it directly, while a tool's name is compared row by row.
 * The order the indexing relies on is checked at compile time.
 */
#include "engine/engines.h"

#include <array>

#include "deepfilter/deepfilter_denoiser.h"
#include "rnnoise/rnnoise_denoiser.h"

namespace hushwave {

namespace {

std::expected<std::unique_ptr<Denoiser>, std::string> build_rnnoise() {
    return std::make_unique<rnnoise::RnnoiseDenoiser>();
}

std::expected<std::unique_ptr<Denoiser>, std::string> build_deepfilter() {
    auto engine = deepfilter::DeepFilterDenoiser::create();
    if (!engine) return std::unexpected(std::move(engine.error()));
    return std::unique_ptr<Denoiser>(std::move(*engine));
}

constexpr std::array<EngineInfo, 2> ENGINES = {{
    {EngineKind::RNNoise, "RNNoise \u00B7 fast", "", "RNNoise \u2014 fast", "rnnoise",
     "fast: a small recurrent network, 22 band gains", FRAME_SIZE, build_rnnoise},
    {EngineKind::DeepFilterNet, "DeepFilterNet \u00B7 best", "Highest quality \u2022 adds ~40 ms delay",
     "DeepFilterNet \u2014 best", "deepfilternet", "best quality, slower: three networks and a deep filter",
     3 * FRAME_SIZE, build_deepfilter},
}};

// The rows stand in EngineKind's order, so that a kind is its own index.
constexpr bool in_kind_order() {
    // An omitted row would be zero-filled, so its kind 0 at index 1 fails here too.
    for (std::size_t i = 0; i < ENGINES.size(); ++i)
        if (static_cast<std::size_t>(ENGINES[i].kind) != i) return false;
    return true;
}
static_assert(in_kind_order(), "ENGINES must list the engines in EngineKind's order");

}  // namespace

// The span stays valid for the whole run, as the table is static.
std::span<const EngineInfo> engines() { return ENGINES; }

const EngineInfo& engine_info(EngineKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    // A kind cast from a stray byte, say 2, aborts here instead of reading past the table.
    require(index < ENGINES.size(), "engine_info: unknown engine kind");
    return ENGINES[index];
}

std::optional<EngineKind> engine_by_cli_name(std::string_view name) {
    for (const EngineInfo& e : ENGINES)
        if (name == e.cli_name) return e.kind;
    return std::nullopt;
}

std::string engine_cli_names(std::string_view separator) {
    std::string names;
    for (const EngineInfo& e : ENGINES) {
        // Names are empty only before the first row, so no separator leads or trails.
        if (!names.empty()) names += separator;
        names += e.cli_name;
    }
    return names;
}

}  // namespace hushwave
