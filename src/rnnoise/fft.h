#pragma once
// The engine's 960-point real transforms, planned for that one length: the real signal is packed
// into 480 complex values, which a four-step transform (16 × 30) takes through radix-4, -2, -3
// and -5 passes that each work on whole rows of values at once, so every pass runs on vector
// registers. Built for the baseline instruction set and for x86-64-v3 (nn/cpu_dispatch.h); both
// builds give bit-identical results (plain multiplies and adds, no fused multiply-add).
#include <array>
#include <cstddef>
#include <span>

#include "nn/cpu_dispatch.h"

namespace hushwave::rnnoise {

inline constexpr std::size_t FFT_LEN = 960;
inline constexpr std::size_t FFT_BINS = FFT_LEN / 2 + 1;  // 481

// Scratch for one transform at a time: four planes of up to 481 floats.
struct FftScratch {
    static constexpr std::size_t PLANE = 488;
    std::array<float, 4 * PLANE> planes;
};

// bins: 481 (re, im) pairs, 962 floats.
// forward: bins[k] = Σ_n x[n]·e^(−2πi·k·n/960), unscaled; bins 0 and 480 get imaginary part 0.
// inverse: x[n] = Σ over the Hermitian spectrum of bins[k]·e^(+2πi·k·n/960), unscaled (inverse after
// forward multiplies by 960); the imaginary parts of bins 0 and 480 are ignored.
using FftForwardFn = void (*)(const float* x, float* bins, FftScratch& scratch);
using FftInverseFn = void (*)(const float* bins, float* x, FftScratch& scratch);

struct FftKernel {
    const char* name;
    nn::CpuLevel level;  // the instruction set it needs
    FftForwardFn forward;
    FftInverseFn inverse;
};

// Every build, fastest first; fft_forward and fft_inverse use the first one nn::cpu_level() allows.
std::span<const FftKernel> fft_kernels();
const FftKernel& active_fft_kernel();

// Builds the process-wide twiddle tables (thread-safe, once); the transforms do it on first use.
void fft_prepare();

void fft_forward(const float* x, float* bins, FftScratch& scratch);
void fft_inverse(const float* bins, float* x, FftScratch& scratch);

}  // namespace hushwave::rnnoise
