#include "rnnoise/kernels.h"

#include <cmath>

#include <cstring>
#include <iterator>

#include "rnnoise/util.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define HUSHWAVE_X86 1
#include <immintrin.h>
#else
#define HUSHWAVE_X86 0
#endif

namespace hushwave::rnnoise {
namespace {

// Accumulation kernels: sum[c] += Σ_j w[j·stride + c]·x[j] for c < n, j ascending. Each column's terms
// are added one at a time in row order (a multiply, then an add: no reassociation, no fused
// multiply-add), so every vector lane gives exactly the plain loop's result. The 8-bit weights
// are widened to f32 on the fly; blocks of columns keep their sums in registers across rows.
void accumulate_tail(float* sum, const std::int8_t* w, std::size_t stride, std::size_t c, std::size_t n,
                     const float* x, std::size_t m) {
    for (; c < n; ++c) {
        float acc = sum[c];
        for (std::size_t j = 0; j < m; ++j) acc += static_cast<float>(w[j * stride + c]) * x[j];
        sum[c] = acc;
    }
}

#if HUSHWAVE_X86
// Sign-extends 4 weights (the low or high 4 int16 lanes of w16) to floats.
inline __m128 widen(__m128i w16, bool high) {
    const __m128i w32 = high ? _mm_unpackhi_epi16(w16, w16) : _mm_unpacklo_epi16(w16, w16);
    return _mm_cvtepi32_ps(_mm_srai_epi32(w32, 16));
}

void accumulate_sse2(float* sum, const std::int8_t* w, std::size_t stride, std::size_t n, const float* x, std::size_t m) {
    std::size_t c = 0;
    for (; c + 16 <= n; c += 16) {
        __m128 a0 = _mm_loadu_ps(sum + c), a1 = _mm_loadu_ps(sum + c + 4);
        __m128 a2 = _mm_loadu_ps(sum + c + 8), a3 = _mm_loadu_ps(sum + c + 12);
        const std::int8_t* row = w + c;
        for (std::size_t j = 0; j < m; ++j, row += stride) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
            const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);
            const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(b, b), 8);
            const __m128 xj = _mm_set1_ps(x[j]);
            a0 = _mm_add_ps(a0, _mm_mul_ps(widen(lo, false), xj));
            a1 = _mm_add_ps(a1, _mm_mul_ps(widen(lo, true), xj));
            a2 = _mm_add_ps(a2, _mm_mul_ps(widen(hi, false), xj));
            a3 = _mm_add_ps(a3, _mm_mul_ps(widen(hi, true), xj));
        }
        _mm_storeu_ps(sum + c, a0);
        _mm_storeu_ps(sum + c + 4, a1);
        _mm_storeu_ps(sum + c + 8, a2);
        _mm_storeu_ps(sum + c + 12, a3);
    }
    for (; c + 8 <= n; c += 8) {
        __m128 a0 = _mm_loadu_ps(sum + c), a1 = _mm_loadu_ps(sum + c + 4);
        const std::int8_t* row = w + c;
        for (std::size_t j = 0; j < m; ++j, row += stride) {
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
            const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);
            const __m128 xj = _mm_set1_ps(x[j]);
            a0 = _mm_add_ps(a0, _mm_mul_ps(widen(lo, false), xj));
            a1 = _mm_add_ps(a1, _mm_mul_ps(widen(lo, true), xj));
        }
        _mm_storeu_ps(sum + c, a0);
        _mm_storeu_ps(sum + c + 4, a1);
    }
    accumulate_tail(sum, w, stride, c, n, x, m);
}

// AVX2 widens 8 weights in one instruction; chosen at load time on x86-64-v3 processors. Each
// column's sum is one dependency chain of adds, so a block keeps up to eight vectors of columns
// in flight at once (64 columns) to hide the add latency behind the other chains.
template <int V>
__attribute__((target("avx2"), always_inline)) inline void accumulate_avx2_block(float* sum, const std::int8_t* w,
                                                                                 std::size_t stride, const float* x,
                                                                                 std::size_t m) {
    __m256 a[V];
    for (int v = 0; v < V; ++v) a[v] = _mm256_loadu_ps(sum + 8 * v);
    const std::int8_t* row = w;
    for (std::size_t j = 0; j < m; ++j, row += stride) {
        const __m256 xj = _mm256_set1_ps(x[j]);
        for (int v = 0; v < V; ++v) {
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * v));
            a[v] = _mm256_add_ps(a[v], _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b)), xj));
        }
    }
    for (int v = 0; v < V; ++v) _mm256_storeu_ps(sum + 8 * v, a[v]);
}

__attribute__((target("avx2"))) void accumulate_avx2(float* sum, const std::int8_t* w, std::size_t stride,
                                                      std::size_t n, const float* x, std::size_t m) {
    std::size_t c = 0;
    for (; c + 64 <= n; c += 64) accumulate_avx2_block<8>(sum + c, w + c, stride, x, m);
    if (c + 32 <= n) {
        accumulate_avx2_block<4>(sum + c, w + c, stride, x, m);
        c += 32;
    }
    if (c + 16 <= n) {
        accumulate_avx2_block<2>(sum + c, w + c, stride, x, m);
        c += 16;
    }
    if (c + 8 <= n) {
        accumulate_avx2_block<1>(sum + c, w + c, stride, x, m);
        c += 8;
    }
    accumulate_tail(sum, w, stride, c, n, x, m);
}

constexpr AccumulateKernel KERNELS[] = {{"avx2", nn::CpuLevel::x86_64_v3, accumulate_avx2},
                                        {"sse2", nn::CpuLevel::baseline, accumulate_sse2}};
#else
void accumulate_plain(float* sum, const std::int8_t* w, std::size_t stride, std::size_t n, const float* x, std::size_t m) {
    accumulate_tail(sum, w, stride, 0, n, x, m);
}

constexpr AccumulateKernel KERNELS[] = {{"plain", nn::CpuLevel::baseline, accumulate_plain}};
#endif

// The kernel in use: the baseline one until the program's static initialisation picks the best
// one cpu_level() allows, before any thread of the program's own starts.
constinit const AccumulateKernel* active = &KERNELS[std::size(KERNELS) - 1];
[[maybe_unused]] const bool active_chosen = (active = &nn::choose_variant<AccumulateKernel>(KERNELS), true);

// Correlations, written once over eight-float vectors (two SSE registers in the baseline build,
// one AVX register in the x86-64-v3 one) and inlined into one entry point per level. Plain
// multiplies and adds in the same order in both, so the builds agree bit for bit.
#define HW_INLINE inline __attribute__((always_inline))
#pragma GCC diagnostic ignored "-Wpsabi"  // vectors never cross a real call
typedef float v8 __attribute__((vector_size(32)));
// Unaligned loads and stores through memcpy (a cast to an under-aligned vector type is not kept
// by every compiler, which may then emit aligned moves).
HW_INLINE v8 load8(const float* p) {
    v8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
HW_INLINE float combine(const v8& s) { return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7])); }

// Eight lags in one vector, with one accumulator per partial sum (eight chains in flight).
HW_INLINE void dot_lags_body(const float* a, const float* b, int n, int lags, float* out) {
    for (int i0 = 0; i0 < lags; i0 += 8) {
        if (i0 + 8 > lags) i0 = lags - 8;  // the last group overlaps and writes the same values again
        v8 acc[8] = {};
        int j = 0;
        for (; j + 8 <= n; j += 8)
            for (int l = 0; l < 8; ++l) acc[l] += a[j + l] * load8(b + i0 + j + l);
        v8 sum = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
        for (; j < n; ++j) sum += a[j] * load8(b + i0 + j);
        std::memcpy(out + i0, &sum, sizeof sum);
        if (i0 + 8 == lags) break;
    }
}

// Up to four sums side by side, each one vector of eight partial sums.
HW_INLINE void dot_many_body(const float* a, const float* const* b, int count, int n, float* out) {
    int c = 0;
    for (; c + 4 <= count; c += 4) {
        v8 acc[4] = {};
        int j = 0;
        for (; j + 8 <= n; j += 8) {
            const v8 av = load8(a + j);
            for (int q = 0; q < 4; ++q) acc[q] += av * load8(b[c + q] + j);
        }
        for (int q = 0; q < 4; ++q) {
            float s = combine(acc[q]);
            for (int t = j; t < n; ++t) s += a[t] * b[c + q][t];
            out[c + q] = s;
        }
    }
    for (; c < count; ++c) {
        v8 acc = {};
        int j = 0;
        for (; j + 8 <= n; j += 8) acc += load8(a + j) * load8(b[c] + j);
        float s = combine(acc);
        for (; j < n; ++j) s += a[j] * b[c][j];
        out[c] = s;
    }
}

// Activations a layer at a time. The baseline build runs the scalar approximations; the AVX2 one
// computes eight lanes without branches: every lane takes the table path with its index kept in
// range (a saturated or NaN lane looks up entry 0), then the saturated and NaN lanes take their
// constants. Multiplies and adds in the scalar code's order, no fused multiply-add: the lanes in
// range get exactly the scalar result.
void sigmoid_plain(float* x, std::size_t n, float scale) {
    for (std::size_t i = 0; i < n; ++i) x[i] = sigmoid_approx(x[i] * scale);
}
void tansig_plain(float* x, std::size_t n, float scale) {
    for (std::size_t i = 0; i < n; ++i) x[i] = tansig_approx(x[i] * scale);
}

#if HUSHWAVE_X86 && defined(__x86_64__)
__attribute__((target("avx2"), always_inline)) inline __m256 tansig8(__m256 x) {
    const __m256 eight = _mm256_set1_ps(8.0f), minus_eight = _mm256_set1_ps(-8.0f);
    const __m256 a0 = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    const __m256 a = _mm256_and_ps(a0, _mm256_cmp_ps(a0, eight, _CMP_LT_OQ));  // NaN or >= 8: 0
    const __m256i i = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(25.0f), a), _mm256_set1_ps(0.5f)));
    const __m256 d = _mm256_add_ps(a, _mm256_mul_ps(_mm256_cvtepi32_ps(i), _mm256_set1_ps(-0.04f)));
    const __m256 y = _mm256_i32gather_ps(TANH_TABLE.data(), i, 4);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 t = _mm256_mul_ps(_mm256_mul_ps(d, _mm256_sub_ps(one, _mm256_mul_ps(y, y))), _mm256_sub_ps(one, _mm256_mul_ps(y, d)));
    __m256 r = _mm256_add_ps(y, t);
    r = _mm256_blendv_ps(r, _mm256_xor_ps(r, _mm256_set1_ps(-0.0f)), _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
    r = _mm256_blendv_ps(r, _mm256_set1_ps(-1.0f), _mm256_cmp_ps(x, minus_eight, _CMP_LE_OQ));
    return _mm256_blendv_ps(one, r, _mm256_cmp_ps(x, eight, _CMP_LT_OQ));  // NaN: 1
}

__attribute__((target("avx2"))) void tansig_avx2(float* x, std::size_t n, float scale) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, tansig8(_mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_set1_ps(scale))));
    tansig_plain(x + i, n - i, scale);
}

__attribute__((target("avx2"))) void sigmoid_avx2(float* x, std::size_t n, float scale) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 u = _mm256_mul_ps(_mm256_set1_ps(0.5f), _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_set1_ps(scale)));
        __m256 s = _mm256_add_ps(_mm256_set1_ps(0.5f), _mm256_mul_ps(_mm256_set1_ps(0.5f), tansig8(u)));
        s = _mm256_blendv_ps(s, _mm256_setzero_ps(), _mm256_cmp_ps(u, _mm256_set1_ps(-8.0f), _CMP_LE_OQ));
        s = _mm256_blendv_ps(s, _mm256_set1_ps(1.0f), _mm256_cmp_ps(u, _mm256_set1_ps(8.0f), _CMP_GE_OQ));
        _mm256_storeu_ps(x + i, s);
    }
    sigmoid_plain(x + i, n - i, scale);
}

constexpr ActivationKernel ACTIVATION_KERNELS[] = {{"avx2", nn::CpuLevel::x86_64_v3, sigmoid_avx2, tansig_avx2},
                                                   {"plain", nn::CpuLevel::baseline, sigmoid_plain, tansig_plain}};
#else
constexpr ActivationKernel ACTIVATION_KERNELS[] = {{"plain", nn::CpuLevel::baseline, sigmoid_plain, tansig_plain}};
#endif
constinit const ActivationKernel* active_activation = &ACTIVATION_KERNELS[std::size(ACTIVATION_KERNELS) - 1];
[[maybe_unused]] const bool active_activation_chosen =
    (active_activation = &nn::choose_variant<ActivationKernel>(ACTIVATION_KERNELS), true);

#define HW_CORRELATION_VARIANT(NAME, LEVEL, TARGET)                                                          \
    namespace NAME {                                                                                         \
    TARGET void dot_lags(const float* a, const float* b, int n, int lags, float* out) {                      \
        dot_lags_body(a, b, n, lags, out);                                                                   \
    }                                                                                                        \
    TARGET void dot_many(const float* a, const float* const* b, int count, int n, float* out) {              \
        dot_many_body(a, b, count, n, out);                                                                  \
    }                                                                                                        \
    constexpr CorrelationKernel KERNEL = {#NAME, LEVEL, dot_lags, dot_many};                                 \
    }

#if HUSHWAVE_X86 && defined(__x86_64__)
HW_CORRELATION_VARIANT(x86_64_v3, nn::CpuLevel::x86_64_v3, __attribute__((target("arch=x86-64-v3"))))
#endif
HW_CORRELATION_VARIANT(baseline, nn::CpuLevel::baseline, )

constexpr CorrelationKernel CORRELATION_KERNELS[] = {
#if HUSHWAVE_X86 && defined(__x86_64__)
    x86_64_v3::KERNEL,
#endif
    baseline::KERNEL};
constinit const CorrelationKernel* active_correlation = &CORRELATION_KERNELS[std::size(CORRELATION_KERNELS) - 1];
[[maybe_unused]] const bool active_correlation_chosen =
    (active_correlation = &nn::choose_variant<CorrelationKernel>(CORRELATION_KERNELS), true);

}  // namespace

float dot(const float* a, const float* b, int n) {
    float acc[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int l = 0; l < 8; ++l) acc[l] += a[i + l] * b[i + l];
    float sum = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

std::span<const ActivationKernel> activation_kernels() { return ACTIVATION_KERNELS; }
const ActivationKernel& active_activation_kernel() { return *active_activation; }
void sigmoid_approx_n(float* x, std::size_t n, float scale) { active_activation->sigmoid(x, n, scale); }
void tansig_approx_n(float* x, std::size_t n, float scale) { active_activation->tansig(x, n, scale); }

std::span<const CorrelationKernel> correlation_kernels() { return CORRELATION_KERNELS; }
const CorrelationKernel& active_correlation_kernel() { return *active_correlation; }
void dot_lags(const float* a, const float* b, int n, int lags, float* out) { active_correlation->dot_lags(a, b, n, lags, out); }
void dot_many(const float* a, const float* const* b, int count, int n, float* out) {
    active_correlation->dot_many(a, b, count, n, out);
}

std::span<const AccumulateKernel> accumulate_kernels() { return KERNELS; }
const AccumulateKernel& active_accumulate_kernel() { return *active; }

void matvec_accumulate(float* sum, const std::int8_t* w, std::size_t stride, std::size_t n, const float* x,
                       std::size_t m) {
    active->fn(sum, w, stride, n, x, m);
}

}  // namespace hushwave::rnnoise
