#pragma once
// Vector kernels of the RNNoise network, chosen at run time for the processor.
#include <cstddef>
#include <cstdint>
#include <span>

namespace hushwave::rnnoise {

using AccumulateFn = void (*)(float* sum, const std::int8_t* w, std::size_t stride, std::size_t n, const float* x,
                              std::size_t m);

struct AccumulateKernel {
    const char* name;
    AccumulateFn fn;
    bool supported;  // by the processor the program runs on
};

// sum[c] += Σ_j w[j·stride + c]·x[j] for c < n, j = 0 .. m-1 in ascending order, with 8-bit
// weights. Every kernel gives bit-identical results (no reassociation, no fused multiply-add).
void matvec_accumulate(float* sum, const std::int8_t* w, std::size_t stride, std::size_t n, const float* x,
                       std::size_t m);

// Every kernel built into the program, fastest first; matvec_accumulate uses the first supported.
std::span<const AccumulateKernel> accumulate_kernels();

}  // namespace hushwave::rnnoise
