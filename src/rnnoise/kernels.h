#pragma once
// Vector kernels of the RNNoise network, chosen once at load time for the processor
// (nn/cpu_dispatch.h).
#include <cstddef>
#include <cstdint>
#include <span>

#include "nn/cpu_dispatch.h"

namespace hushwave::rnnoise {

using AccumulateFn = void (*)(float* sum, const std::int8_t* w, std::size_t stride, std::size_t n, const float* x,
                              std::size_t m);

struct AccumulateKernel {
    const char* name;
    nn::CpuLevel level;  // the instruction set it needs
    AccumulateFn fn;
};

// sum[c] += Σ_j w[j·stride + c]·x[j] for c < n, j = 0 .. m-1 in ascending order, with 8-bit
// weights. Every kernel gives bit-identical results (no reassociation, no fused multiply-add).
void matvec_accumulate(float* sum, const std::int8_t* w, std::size_t stride, std::size_t n, const float* x,
                       std::size_t m);

// Every kernel built into the program, fastest first; matvec_accumulate uses the first one
// nn::cpu_level() allows.
std::span<const AccumulateKernel> accumulate_kernels();

// The kernel matvec_accumulate uses.
const AccumulateKernel& active_accumulate_kernel();

}  // namespace hushwave::rnnoise
