#include "rnnoise/kernels.h"

#include <iterator>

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

// AVX2 widens 8 weights in one instruction; chosen at load time on x86-64-v3 processors.
__attribute__((target("avx2"))) void accumulate_avx2(float* sum, const std::int8_t* w, std::size_t stride,
                                                      std::size_t n, const float* x, std::size_t m) {
    std::size_t c = 0;
    for (; c + 16 <= n; c += 16) {
        __m256 a0 = _mm256_loadu_ps(sum + c), a1 = _mm256_loadu_ps(sum + c + 8);
        const std::int8_t* row = w + c;
        for (std::size_t j = 0; j < m; ++j, row += stride) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
            const __m256 xj = _mm256_set1_ps(x[j]);
            const __m256 w0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
            const __m256 w1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(b, 8)));
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(w0, xj));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(w1, xj));
        }
        _mm256_storeu_ps(sum + c, a0);
        _mm256_storeu_ps(sum + c + 8, a1);
    }
    for (; c + 8 <= n; c += 8) {
        __m256 a0 = _mm256_loadu_ps(sum + c);
        const std::int8_t* row = w + c;
        for (std::size_t j = 0; j < m; ++j, row += stride) {
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b)), _mm256_set1_ps(x[j])));
        }
        _mm256_storeu_ps(sum + c, a0);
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

}  // namespace

std::span<const AccumulateKernel> accumulate_kernels() { return KERNELS; }
const AccumulateKernel& active_accumulate_kernel() { return *active; }

void matvec_accumulate(float* sum, const std::int8_t* w, std::size_t stride, std::size_t n, const float* x,
                       std::size_t m) {
    active->fn(sum, w, stride, n, x, m);
}

}  // namespace hushwave::rnnoise
