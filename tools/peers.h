#pragma once
// Noise suppressors that users pick instead of Hushwave, behind the same frame interface,
// for the evaluation and the speed table: SpeexDSP's preprocessor and WebRTC's noise suppression.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/denoiser.h"

namespace hushwave::peers {

struct Peer {
    std::unique_ptr<Denoiser> denoiser;  // 480 samples at 48 kHz in and out, ±1.0
    std::size_t delay_samples;           // how much later than its input a sound comes out
};

// "speex" (SpeexDSP preprocessor, denoise on, its default suppression) or
// "webrtc" (WebRTC audio processing 0.3, noise suppression at its highest level, nothing else).
std::expected<Peer, std::string> create_peer(std::string_view name);

}  // namespace hushwave::peers
