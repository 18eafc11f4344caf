#include "nn/kernels.h"

#include <algorithm>
#include <cmath>

// Clones for the baseline instruction set and for x86-64-v3; the compiler vectorises the
// fixed-width inner loops of each clone with its own registers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define HW_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define HW_KERNEL
#endif
#define HW_INLINE inline __attribute__((always_inline))

namespace hushwave::nn::kernels {
namespace {

// A tile of R rows × W columns of C, accumulated in registers over all of K.
template <int R, int W>
HW_INLINE void gemm_tile(std::size_t k, const float* __restrict a, std::size_t lda, const float* __restrict b,
                         std::size_t ldb, float* __restrict c, std::size_t ldc, bool accumulate) {
    float acc[R][W];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < W; ++j) acc[r][j] = accumulate ? c[r * ldc + j] : 0.0f;
    for (std::size_t p = 0; p < k; ++p) {
        const float* __restrict brow = b + p * ldb;
        for (int r = 0; r < R; ++r) {
            const float av = a[r * lda + p];
            for (int j = 0; j < W; ++j) acc[r][j] += av * brow[j];
        }
    }
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < W; ++j) c[r * ldc + j] = acc[r][j];
}

// Columns that do not fill a tile: one at a time.
template <int R>
HW_INLINE void gemm_columns(std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                            std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
    for (std::size_t j = 0; j < n; ++j) gemm_tile<R, 1>(k, a, lda, b + j, ldb, c + j, ldc, accumulate);
}

template <int R, int W>
HW_INLINE void gemm_rows(std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                         std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
    std::size_t j = 0;
    for (; j + W <= n; j += W) gemm_tile<R, W>(k, a, lda, b + j, ldb, c + j, ldc, accumulate);
    for (; j + 8 <= n; j += 8) gemm_tile<R, 8>(k, a, lda, b + j, ldb, c + j, ldc, accumulate);
    gemm_columns<R>(n - j, k, a, lda, b + j, ldb, c + j, ldc, accumulate);
}

}  // namespace

HW_KERNEL void gemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                    std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) gemm_rows<4, 16>(n, k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate);
    for (; i < m; ++i) gemm_rows<1, 64>(n, k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate);
}

HW_KERNEL void axpy(std::size_t n, float alpha, const float* __restrict x, float* __restrict y) {
    for (std::size_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

HW_KERNEL void relu(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

void sigmoid(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

void tanh(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = std::tanh(x[i]);
}

void gru_gates(std::size_t hidden, const float* gx, const float* gh, float* h, bool linear_before_reset) {
    const float* xz = gx;
    const float* xr = gx + hidden;
    const float* xh = gx + 2 * hidden;
    const float* hz = gh;
    const float* hr = gh + hidden;
    const float* hh = gh + 2 * hidden;
    for (std::size_t u = 0; u < hidden; ++u) {
        const float z = 1.0f / (1.0f + std::exp(-(xz[u] + hz[u])));
        const float r = 1.0f / (1.0f + std::exp(-(xr[u] + hr[u])));
        // With linear_before_reset the reset gate scales R·h + Rb; otherwise the caller has
        // already put R·(r ⊙ h) + Rb into hh (see the GRU kernel).
        const float n = std::tanh(xh[u] + (linear_before_reset ? r * hh[u] : hh[u]));
        h[u] = (1.0f - z) * n + z * h[u];
    }
}

}  // namespace hushwave::nn::kernels
