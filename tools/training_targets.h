#pragma once
// Training material for the RNNoise network: per 10 ms frame of a noisy/clean pair, the engine's
// own 42 features of the noisy signal and the targets the network learns (band gains, voice).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rnnoise/lib.h"
#include "rnnoise/rnn.h"

namespace hushwave::training {

// A target value the loss must skip (band without energy, band beyond the clean band, uncertain voice).
inline constexpr float UNDEFINED = -1.0f;
// Band energies (16-bit sample scale, as the engine measures them) below which a band counts as empty.
inline constexpr float NEGLIGIBLE_BAND_ENERGY = 0.05f;
// Voice activity from the clean signal's frame energy relative to its loudest frame.
inline constexpr float VOICE_RANGE_DB = 30.0f;   // within this of the loudest frame: voice (1)
inline constexpr float PAUSE_RANGE_DB = 40.0f;   // further below than this: no voice (0); between: undefined

inline constexpr std::uint32_t FLAG_SILENT = 1;  // the engine skips the network on this frame

// One frame record as written to files: 66 little-endian 32-bit values, 264 bytes.
struct FrameTargets {
    std::array<float, rnnoise::FEATURE_COUNT> features;  // exactly what process_frame feeds the network
    std::array<float, rnnoise::BAND_COUNT> gains;        // sqrt(E_clean / E_noisy) in [0, 1], or UNDEFINED
    float vad;                                           // 1, 0 or UNDEFINED
    std::uint32_t flags;                                 // FLAG_SILENT
};
static_assert(sizeof(FrameTargets) == 66 * 4);

// File header: "HWRNNT01", then the frame count and the record size (u32 each); records follow.
inline constexpr std::array<char, 8> FILE_MAGIC = {'H', 'W', 'R', 'N', 'N', 'T', '0', '1'};

// Analyses a noisy/clean pair (48 kHz, full scale ±1, equal lengths) in whole frames (a trailing
// partial frame is dropped). `band_hz` is the highest frequency at which the clean signal is
// defined: bands reaching above it get UNDEFINED gains. Any thread; allocates.
std::vector<FrameTargets> analyse_pair(std::span<const float> noisy, std::span<const float> clean, float band_hz);

// The engine's output when the ideal band gains of the pair (as `analyse_pair` computes them,
// every band defined) replace the network's: the best this engine's processing can do. Same
// length as the input and aligned with it (the engine's one-frame delay removed); full scale ±1.
std::vector<float> ideal_gain_output(std::span<const float> noisy, std::span<const float> clean);

}  // namespace hushwave::training
