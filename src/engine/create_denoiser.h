#pragma once
#include <expected>
#include <memory>
#include <string>

#include "engine/denoiser.h"

namespace hushwave {

// Builds a fresh engine of the given kind, or returns the engine's own error text.
// Called on the thread that will run the engine (the denoise worker, or main in the self-test).
std::expected<std::unique_ptr<Denoiser>, std::string> create_denoiser(EngineKind kind);

}  // namespace hushwave
