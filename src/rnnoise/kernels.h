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

// Correlation sums of the pitch search. Every one is the value of dot() below to the last bit:
// eight interleaved partial sums (term i goes to sum i mod 8), combined as
// ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7)), then the terms after the last full eight in
// order. The kernels only run several of them side by side.
float dot(const float* a, const float* b, int n);

// out[i] = dot(a, b + i, n) for i < lags; reads b[0 .. lags + n - 1), and needs lags >= 8 (a last
// group of eight lags overlaps the one before).
using DotLagsFn = void (*)(const float* a, const float* b, int n, int lags, float* out);
// out[i] = dot(a, b[i], n) for i < count.
using DotManyFn = void (*)(const float* a, const float* const* b, int count, int n, float* out);

struct CorrelationKernel {
    const char* name;
    nn::CpuLevel level;
    DotLagsFn dot_lags;
    DotManyFn dot_many;
};

std::span<const CorrelationKernel> correlation_kernels();
const CorrelationKernel& active_correlation_kernel();

// x[i] = sigmoid_approx(x[i] · scale) and tansig_approx likewise for i < n (rnnoise/util.h), to
// the bit, a layer at a time.
using ActivateFn = void (*)(float* x, std::size_t n, float scale);

struct ActivationKernel {
    const char* name;
    nn::CpuLevel level;
    ActivateFn sigmoid;
    ActivateFn tansig;
};

std::span<const ActivationKernel> activation_kernels();
const ActivationKernel& active_activation_kernel();

void sigmoid_approx_n(float* x, std::size_t n, float scale);
void tansig_approx_n(float* x, std::size_t n, float scale);

void dot_lags(const float* a, const float* b, int n, int lags, float* out);
void dot_many(const float* a, const float* const* b, int count, int n, float* out);

}  // namespace hushwave::rnnoise
