#pragma once
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "engine/denoiser.h"

namespace hushwave {

// Builds a fresh engine of the given kind, or returns the engine's own error text.
// Called on the thread that will run the engine (the denoise worker, or main in the self-test).
std::expected<std::unique_ptr<Denoiser>, std::string> create_denoiser(EngineKind kind);

// The same, with DeepFilterNet built from another model bundle archive in place of the built-in
// one (for tests and tools); RNNoise ignores the archive.
std::expected<std::unique_ptr<Denoiser>, std::string> create_denoiser(EngineKind kind, std::span<const std::byte> deepfilter_bundle);

}  // namespace hushwave
