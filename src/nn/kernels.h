#pragma once
// Numeric kernels of the executor. Each has a baseline build and one for x86-64-v3 (AVX2 + FMA);
// the free functions run the set chosen once at load time for the processor (nn/cpu_dispatch.h).
// Any thread may call them; they keep no state.
#include <cstddef>
#include <span>

#include "nn/cpu_dispatch.h"

namespace hushwave::nn::kernels {

// C[M][N] = (accumulate ? C : 0) + A[M][K] · B[K][N]; row-major with leading dimensions in elements.
void gemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
          std::size_t ldb, float* c, std::size_t ldc, bool accumulate);

// y[r] = (accumulate ? y[r] : 0) + W[r] · x for r < rows; W row-major with leading dimension ldw.
void gemv(std::size_t rows, std::size_t k, const float* w, std::size_t ldw, const float* x, float* y, bool accumulate);

// y[i] += alpha · x[i].
void axpy(std::size_t n, float alpha, const float* x, float* y);

// Element-wise in place; sigmoid and tanh through a polynomial exponential (about 2 ulp).
void relu(float* x, std::size_t n);
void sigmoid(float* x, std::size_t n);
void tanh(float* x, std::size_t n);

// One GRU step for one batch row: gx = W·x + Wb and gh = R·h + Rb (each 3·hidden, gate order
// z, r, h) are given; writes the new state into h.
void gru_gates(std::size_t hidden, const float* gx, const float* gh, float* h, bool linear_before_reset);

// Every kernel above built for one instruction-set level. The variants may round differently
// (the x86-64-v3 one fuses multiply-adds); each stays within the tolerances the tests state.
struct KernelSet {
    const char* name;
    CpuLevel level;
    decltype(&kernels::gemm) gemm;
    decltype(&kernels::gemv) gemv;
    decltype(&kernels::axpy) axpy;
    decltype(&kernels::relu) relu;
    decltype(&kernels::sigmoid) sigmoid;
    decltype(&kernels::tanh) tanh;
    decltype(&kernels::gru_gates) gru_gates;
};

// Every set built into the program, best first.
std::span<const KernelSet> kernel_sets();

// The set the free functions run: the first of kernel_sets() that cpu_level() allows.
const KernelSet& active_kernel_set();

}  // namespace hushwave::nn::kernels
