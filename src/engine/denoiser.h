#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "engine/frame.h"

namespace hushwave {

// The user's choice of noise-reduction engine, stored as one byte.
enum class EngineKind : std::uint8_t {
    RNNoise = 0,        // fast recurrent band-gain engine, the default
    DeepFilterNet = 1,  // three-network engine, higher quality, ~40 ms extra delay
};

// One streaming noise-reduction engine: 480 mono samples at 48 kHz (nominal ±1.0) in, 480 out.
// Keeps its running state between calls; consecutive calls must get consecutive audio.
// Confined to one thread; owned by exactly one holder.
class Denoiser {
public:
    Denoiser() = default;
    Denoiser(const Denoiser&) = delete;
    Denoiser& operator=(const Denoiser&) = delete;
    virtual ~Denoiser() = default;

    // Denoises one frame, writing all 480 output samples. Never fails and never allocates.
    virtual void process(std::span<const float, FRAME_SIZE> input, std::span<float, FRAME_SIZE> output) = 0;

    // How many samples later than its input a sound leaves `process`. For tools that align their
    // output with the input.
    virtual std::size_t delay_samples() const = 0;
};

// Builds a fresh engine of a kind, or gives the engine's own error text. Code that runs engines
// without naming them (the audio path, the self-test) takes one of these: create_denoiser in the
// program, something else in tests.
using EngineBuilder = std::expected<std::unique_ptr<Denoiser>, std::string> (*)(EngineKind);

}  // namespace hushwave
