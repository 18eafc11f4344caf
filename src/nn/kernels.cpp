#include "nn/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// Clones for the baseline instruction set and for x86-64-v3; the compiler vectorises the
// fixed-width inner loops of each clone with its own registers.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define HW_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define HW_KERNEL
#endif
#define HW_INLINE inline __attribute__((always_inline))
// The vector helpers are always inlined into their callers, so no vector crosses a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace hushwave::nn::kernels {
namespace {

// Eight floats: one AVX register in the x86-64-v3 clone, two SSE registers in the baseline one.
typedef float v8 __attribute__((vector_size(32)));
typedef float v8u __attribute__((vector_size(32), aligned(4), may_alias));  // unaligned access

// A tile of R rows × 8·V columns of C, held in registers over all of K.
template <int R, int V>
HW_INLINE void gemm_tile(std::size_t k, const float* __restrict a, std::size_t lda, const float* __restrict b,
                         std::size_t ldb, float* __restrict c, std::size_t ldc, bool accumulate) {
    v8 acc[R][V];
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v)
            acc[r][v] = accumulate ? *reinterpret_cast<const v8u*>(c + r * ldc + 8 * v) : v8{};
    for (std::size_t p = 0; p < k; ++p) {
        const float* brow = b + p * ldb;
        v8 bv[V];
        for (int v = 0; v < V; ++v) bv[v] = *reinterpret_cast<const v8u*>(brow + 8 * v);
        for (int r = 0; r < R; ++r) {
            const float s = a[r * lda + p];
            const v8 av = {s, s, s, s, s, s, s, s};
            for (int v = 0; v < V; ++v) acc[r][v] += av * bv[v];
        }
    }
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) *reinterpret_cast<v8u*>(c + r * ldc + 8 * v) = acc[r][v];
}

// Columns that do not fill eight: one at a time, K accumulated in order.
template <int R>
HW_INLINE void gemm_columns(std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                            std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
    for (std::size_t j = 0; j < n; ++j)
        for (int r = 0; r < R; ++r) {
            float acc = accumulate ? c[r * ldc + j] : 0.0f;
            for (std::size_t p = 0; p < k; ++p) acc += a[r * lda + p] * b[p * ldb + j];
            c[r * ldc + j] = acc;
        }
}

template <int R, int V>
HW_INLINE void gemm_rows(std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                         std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
    std::size_t j = 0;
    for (; j + 8 * V <= n; j += 8 * V) gemm_tile<R, V>(k, a, lda, b + j, ldb, c + j, ldc, accumulate);
    for (; j + 8 <= n; j += 8) gemm_tile<R, 1>(k, a, lda, b + j, ldb, c + j, ldc, accumulate);
    gemm_columns<R>(n - j, k, a, lda, b + j, ldb, c + j, ldc, accumulate);
}

// R rows of W against x: eight-wide partial sums per row, added up at the end.
template <int R>
HW_INLINE void gemv_rows(std::size_t k, const float* __restrict w, std::size_t ldw, const float* __restrict x,
                         float* __restrict y, bool accumulate) {
    v8 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = v8{};
    std::size_t p = 0;
    for (; p + 8 <= k; p += 8) {
        const v8 xv = *reinterpret_cast<const v8u*>(x + p);
        for (int r = 0; r < R; ++r) acc[r] += *reinterpret_cast<const v8u*>(w + r * ldw + p) * xv;
    }
    for (int r = 0; r < R; ++r) {
        float t = ((acc[r][0] + acc[r][1]) + (acc[r][2] + acc[r][3])) + ((acc[r][4] + acc[r][5]) + (acc[r][6] + acc[r][7]));
        for (std::size_t q = p; q < k; ++q) t += w[r * ldw + q] * x[q];
        y[r] = accumulate ? y[r] + t : t;
    }
}

typedef std::int32_t v8i __attribute__((vector_size(32)));

// e^x to about 2 ulp: x = n·ln 2 + r, a degree-6 polynomial for e^r, 2^n through the exponent
// bits. Saturates outside ±88.38 (no infinities); NaN stays NaN.
HW_INLINE v8 exp8(v8 x) {
    const v8 in = x;
    x = x > 88.3762626647949f ? v8{} + 88.3762626647949f : x;
    x = x < -88.3762626647949f ? v8{} - 88.3762626647949f : x;
    const v8 fx = x * 1.44269504088896341f + 0.5f;
    v8 n = __builtin_convertvector(__builtin_convertvector(fx, v8i), v8);
    n = n > fx ? n - 1.0f : n;  // floor
    x = x - n * 0.693359375f;
    x = x - n * -2.12194440e-4f;
    const v8 x2 = x * x;
    v8 y = v8{} + 1.9875691500e-4f;
    y = y * x + 1.3981999507e-3f;
    y = y * x + 8.3334519073e-3f;
    y = y * x + 4.1665795894e-2f;
    y = y * x + 1.6666665459e-1f;
    y = y * x + 5.0000001201e-1f;
    y = y * x2 + x + 1.0f;
    const v8i bits = (__builtin_convertvector(n, v8i) + 127) << 23;
    const v8 r = y * (v8)bits;  // same-size vector cast: the bits reinterpreted
    return in != in ? in : r;
}

HW_INLINE v8 sigmoid8(v8 x) { return 1.0f / (1.0f + exp8(-x)); }
HW_INLINE v8 tanh8(v8 x) { return 2.0f / (1.0f + exp8(-2.0f * x)) - 1.0f; }

}  // namespace

HW_KERNEL void gemv(std::size_t rows, std::size_t k, const float* w, std::size_t ldw, const float* x, float* y, bool accumulate) {
    std::size_t r = 0;
    for (; r + 8 <= rows; r += 8) gemv_rows<8>(k, w + r * ldw, ldw, x, y + r, accumulate);
    for (; r < rows; ++r) gemv_rows<1>(k, w + r * ldw, ldw, x, y + r, accumulate);
}

HW_KERNEL void gemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                    std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) gemm_rows<4, 2>(n, k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate);
    for (; i < m; ++i) gemm_rows<1, 8>(n, k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate);
}

HW_KERNEL void axpy(std::size_t n, float alpha, const float* __restrict x, float* __restrict y) {
    for (std::size_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

HW_KERNEL void relu(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

HW_KERNEL void sigmoid(float* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) *reinterpret_cast<v8u*>(x + i) = sigmoid8(*reinterpret_cast<const v8u*>(x + i));
    for (; i < n; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

HW_KERNEL void tanh(float* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) *reinterpret_cast<v8u*>(x + i) = tanh8(*reinterpret_cast<const v8u*>(x + i));
    for (; i < n; ++i) x[i] = std::tanh(x[i]);
}

HW_KERNEL void gru_gates(std::size_t hidden, const float* gx, const float* gh, float* h, bool linear_before_reset) {
    const float* xz = gx;
    const float* xr = gx + hidden;
    const float* xh = gx + 2 * hidden;
    const float* hz = gh;
    const float* hr = gh + hidden;
    const float* hh = gh + 2 * hidden;
    // With linear_before_reset the reset gate scales R·h + Rb; otherwise the caller has already
    // put R·(r ⊙ h) + Rb into hh (see the GRU kernel).
    auto ld = [](const float* p) { return *reinterpret_cast<const v8u*>(p); };
    std::size_t u = 0;
    for (; u + 8 <= hidden; u += 8) {
        const v8 z = sigmoid8(ld(xz + u) + ld(hz + u));
        const v8 r = sigmoid8(ld(xr + u) + ld(hr + u));
        const v8 n = tanh8(ld(xh + u) + (linear_before_reset ? r * ld(hh + u) : ld(hh + u)));
        *reinterpret_cast<v8u*>(h + u) = (1.0f - z) * n + z * ld(h + u);
    }
    for (; u < hidden; ++u) {
        const float z = 1.0f / (1.0f + std::exp(-(xz[u] + hz[u])));
        const float r = 1.0f / (1.0f + std::exp(-(xr[u] + hr[u])));
        const float n = std::tanh(xh[u] + (linear_before_reset ? r * hh[u] : hh[u]));
        h[u] = (1.0f - z) * n + z * h[u];
    }
}

}  // namespace hushwave::nn::kernels
