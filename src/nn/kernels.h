#pragma once
// Numeric kernels of the executor. Each has a baseline build and one for x86-64-v3 (AVX2 + FMA),
// chosen once at load time by the processor's features.
#include <cstddef>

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

}  // namespace hushwave::nn::kernels
