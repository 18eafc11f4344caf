#include "nn/kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

// Each kernel's body is written once, always inlined, and compiled into two entry points: one for
// the baseline instruction set and one with the x86-64-v3 target attribute, where the compiler
// vectorises the same fixed-width loops with AVX registers and fuses multiply-adds. A target
// attribute is an ordinary function property on every x86-64 system (an ifunc or target_clones
// would need an ELF loader), and the table of entry points is picked once at load time.
//
// No vector value is passed to or returned from a function: the helpers take references. A
// 32-byte vector passed by value has a different calling convention in the baseline build than
// with AVX (GCC warns about it under -Wpsabi), so keeping vectors inside one function avoids the
// question rather than silencing it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HW_X86_64_V3 1
#define HW_TARGET_V3 __attribute__((target("arch=x86-64-v3")))
#else
#define HW_X86_64_V3 0
#endif
#define HW_INLINE inline __attribute__((always_inline))

namespace hushwave::nn::kernels {
namespace {

// Eight floats: one AVX register in the x86-64-v3 build, two SSE registers in the baseline one.
typedef float v8 __attribute__((vector_size(32)));
typedef float v8u __attribute__((vector_size(32), aligned(4), may_alias));  // unaligned access
// Four floats: one SSE register, for the baseline build's matrix tiles.
typedef float v4 __attribute__((vector_size(16)));
typedef float v4u __attribute__((vector_size(16), aligned(4), may_alias));

// Per vector type: its lanes and its unaligned form.
template <class Vec>
struct Lanes;
template <>
struct Lanes<v8> {
    static constexpr int count = 8;
    using unaligned = v8u;
};
template <>
struct Lanes<v4> {
    static constexpr int count = 4;
    using unaligned = v4u;
};

// A tile of R rows × V vectors of C (W = the vector's lanes), held in registers over all of K.
// Every element of C is its start value plus a[i][p]·b[p][j] added in the order of p, whatever the
// tile shape or vector width: the shapes are chosen per build for its registers only.
template <class Vec, int R, int V>
HW_INLINE void gemm_tile(std::size_t k, const float* __restrict a, std::size_t lda, const float* __restrict b,
                         std::size_t ldb, float* __restrict c, std::size_t ldc, bool accumulate) {
    constexpr int W = Lanes<Vec>::count;
    using U = typename Lanes<Vec>::unaligned;
    Vec acc[R][V];
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) acc[r][v] = accumulate ? *reinterpret_cast<const U*>(c + r * ldc + W * v) : Vec{};
    for (std::size_t p = 0; p < k; ++p) {
        const float* brow = b + p * ldb;
        Vec bv[V];
        for (int v = 0; v < V; ++v) bv[v] = *reinterpret_cast<const U*>(brow + W * v);
        for (int r = 0; r < R; ++r) {
            const float e = a[r * lda + p];
            Vec av;
            if constexpr (W == 8)
                av = Vec{e, e, e, e, e, e, e, e};
            else
                av = Vec{e, e, e, e};
            for (int v = 0; v < V; ++v) acc[r][v] += av * bv[v];
        }
    }
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) *reinterpret_cast<U*>(c + r * ldc + W * v) = acc[r][v];
}

// Columns that do not fill a vector: one at a time, K accumulated in order.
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

// The vectors left after the full tiles (fewer than V) in one tile, so that their sums advance
// side by side instead of one narrow tile after another (a narrow tile waits on its adds).
template <class Vec, int R, int V>
HW_INLINE void gemm_tail_tile(std::size_t vectors, std::size_t k, const float* a, std::size_t lda, const float* b,
                              std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
    if constexpr (V > 1) {
        if (vectors == V - 1) return gemm_tile<Vec, R, V - 1>(k, a, lda, b, ldb, c, ldc, accumulate);
        return gemm_tail_tile<Vec, R, V - 1>(vectors, k, a, lda, b, ldb, c, ldc, accumulate);
    }
}

template <class Vec, int R, int V>
HW_INLINE void gemm_rows(std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                         std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
    constexpr std::size_t W = Lanes<Vec>::count;
    std::size_t j = 0;
    for (; j + W * V <= n; j += W * V) gemm_tile<Vec, R, V>(k, a, lda, b + j, ldb, c + j, ldc, accumulate);
    if (const std::size_t vectors = (n - j) / W; vectors > 0) {
        gemm_tail_tile<Vec, R, V>(vectors, k, a, lda, b + j, ldb, c + j, ldc, accumulate);
        j += vectors * W;
    }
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
        // A line of each row of the next block ahead of its use (a prefetch past the matrix is
        // harmless): a streamed network's recurrent weights come from the last-level cache every
        // frame, and eight rows are more streams than the hardware's own prefetch keeps in flight.
        if (R == 8 && p % 16 == 0)
            for (int r = 0; r < R; ++r) __builtin_prefetch(w + (R + r) * ldw + p);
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
HW_INLINE void exp8(v8& x) {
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
    x = in != in ? in : r;
}

HW_INLINE void sigmoid8(v8& x) {
    v8 e = -x;
    exp8(e);
    x = 1.0f / (1.0f + e);
}

HW_INLINE void tanh8(v8& x) {
    v8 e = -2.0f * x;
    exp8(e);
    x = 2.0f / (1.0f + e) - 1.0f;
}

// Eight floats at p, unaligned. Through memcpy: a reference to the unaligned vector type loses its
// alignment in clang, which then emits aligned moves that fault on odd addresses.
HW_INLINE void load8(v8& v, const float* p) { std::memcpy(&v, p, sizeof v); }
HW_INLINE void store8(float* p, const v8& v) { std::memcpy(p, &v, sizeof v); }

// ---- Kernel bodies, inlined into each variant's entry points ----

HW_INLINE void gemv_body(std::size_t rows, std::size_t k, const float* w, std::size_t ldw, const float* x, float* y,
                         bool accumulate) {
    std::size_t r = 0;
    for (; r + 8 <= rows; r += 8) gemv_rows<8>(k, w + r * ldw, ldw, x, y + r, accumulate);
    for (; r < rows; ++r) gemv_rows<1>(k, w + r * ldw, ldw, x, y + r, accumulate);
}

// Blocks of R rows in tiles of V vectors, then single rows in tiles of V1 vectors: sizes that keep
// a tile's sums in the build's registers (sixteen of them in both).
template <class Vec, int R, int V, int V1>
HW_INLINE void gemm_body(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                         std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
    std::size_t i = 0;
    for (; i + R <= m; i += R) gemm_rows<Vec, R, V>(n, k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate);
    for (; i < m; ++i) gemm_rows<Vec, 1, V1>(n, k, a + i * lda, lda, b, ldb, c + i * ldc, ldc, accumulate);
}

HW_INLINE void axpy_body(std::size_t n, float alpha, const float* __restrict x, float* __restrict y) {
    for (std::size_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

HW_INLINE void relu_body(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : 0.0f;
}

HW_INLINE void sigmoid_body(float* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8 v;
        load8(v, x + i);
        sigmoid8(v);
        store8(x + i, v);
    }
    for (; i < n; ++i) x[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

HW_INLINE void tanh_body(float* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8 v;
        load8(v, x + i);
        tanh8(v);
        store8(x + i, v);
    }
    for (; i < n; ++i) x[i] = std::tanh(x[i]);
}

HW_INLINE void gru_gates_body(std::size_t hidden, const float* gx, const float* gh, float* h, bool linear_before_reset) {
    const float* xz = gx;
    const float* xr = gx + hidden;
    const float* xh = gx + 2 * hidden;
    const float* hz = gh;
    const float* hr = gh + hidden;
    const float* hh = gh + 2 * hidden;
    // With linear_before_reset the reset gate scales R·h + Rb; otherwise the caller has already
    // put R·(r ⊙ h) + Rb into hh (see the GRU kernel).
    std::size_t u = 0;
    for (; u + 8 <= hidden; u += 8) {
        v8 z, r, n, a, b;
        load8(a, xz + u), load8(b, hz + u);
        z = a + b;
        sigmoid8(z);
        load8(a, xr + u), load8(b, hr + u);
        r = a + b;
        sigmoid8(r);
        load8(a, xh + u), load8(b, hh + u);
        n = a + (linear_before_reset ? r * b : b);
        tanh8(n);
        load8(a, h + u);
        store8(h + u, (1.0f - z) * n + z * a);
    }
    for (; u < hidden; ++u) {
        const float z = 1.0f / (1.0f + std::exp(-(xz[u] + hz[u])));
        const float r = 1.0f / (1.0f + std::exp(-(xr[u] + hr[u])));
        const float n = std::tanh(xh[u] + (linear_before_reset ? r * hh[u] : hh[u]));
        h[u] = (1.0f - z) * n + z * h[u];
    }
}

// The entry points of one variant, in namespace NAME, each compiled with the function attribute
// TARGET (empty for the baseline); GEMM is gemm_body's instance for the variant's registers.
#define HW_KERNEL_VARIANT(NAME, TARGET, GEMM)                                                                         \
    namespace NAME {                                                                                                  \
    TARGET void gemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,    \
                     std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {                                   \
        GEMM(m, n, k, a, lda, b, ldb, c, ldc, accumulate);                                                            \
    }                                                                                                                 \
    TARGET void gemv(std::size_t rows, std::size_t k, const float* w, std::size_t ldw, const float* x, float* y,      \
                     bool accumulate) {                                                                               \
        gemv_body(rows, k, w, ldw, x, y, accumulate);                                                                 \
    }                                                                                                                 \
    TARGET void axpy(std::size_t n, float alpha, const float* x, float* y) { axpy_body(n, alpha, x, y); }             \
    TARGET void relu(float* x, std::size_t n) { relu_body(x, n); }                                                    \
    TARGET void sigmoid(float* x, std::size_t n) { sigmoid_body(x, n); }                                              \
    TARGET void tanh(float* x, std::size_t n) { tanh_body(x, n); }                                                    \
    TARGET void gru_gates(std::size_t hidden, const float* gx, const float* gh, float* h, bool linear_before_reset) { \
        gru_gates_body(hidden, gx, gh, h, linear_before_reset);                                                       \
    }                                                                                                                 \
    constexpr KernelSet SET = {#NAME, CpuLevel::NAME, gemm, gemv, axpy, relu, sigmoid, tanh, gru_gates};            \
    }

#if HW_X86_64_V3
HW_KERNEL_VARIANT(x86_64_v3, HW_TARGET_V3, (gemm_body<v8, 4, 2, 8>))
#endif
HW_KERNEL_VARIANT(baseline, , (gemm_body<v4, 4, 2, 4>))

constexpr KernelSet SETS[] = {
#if HW_X86_64_V3
    x86_64_v3::SET,
#endif
    baseline::SET};

// The set in use. It starts as the baseline set, so even a call from another file's static
// initialiser works, and becomes the best set cpu_level() allows while the program loads,
// before any thread of the program's own starts.
constinit const KernelSet* active = &SETS[std::size(SETS) - 1];
[[maybe_unused]] const bool active_chosen = (active = &choose_variant<KernelSet>(SETS), true);

}  // namespace

std::span<const KernelSet> kernel_sets() { return SETS; }
const KernelSet& active_kernel_set() { return *active; }

void gemm(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t ldb,
          float* c, std::size_t ldc, bool accumulate) {
    active->gemm(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
}
void gemv(std::size_t rows, std::size_t k, const float* w, std::size_t ldw, const float* x, float* y, bool accumulate) {
    active->gemv(rows, k, w, ldw, x, y, accumulate);
}
void axpy(std::size_t n, float alpha, const float* x, float* y) { active->axpy(n, alpha, x, y); }
void relu(float* x, std::size_t n) { active->relu(x, n); }
void sigmoid(float* x, std::size_t n) { active->sigmoid(x, n); }
void tanh(float* x, std::size_t n) { active->tanh(x, n); }
void gru_gates(std::size_t hidden, const float* gx, const float* gh, float* h, bool linear_before_reset) {
    active->gru_gates(hidden, gx, gh, h, linear_before_reset);
}

}  // namespace hushwave::nn::kernels
