#include "rnnoise/fft.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <numbers>

// The 960 real samples are packed into z[n] = x[2n] + i·x[2n + 1], n < 480, whose 480-point complex
// transform Z gives the real spectrum by the usual even/odd split. Z is a four-step transform of
// z as a 16 × 30 matrix (n = 30·n1 + n2): 16-point transforms down the columns, a twiddle per
// element, a transpose, 30-point transforms down the new columns. Each column transform is a
// self-sorting (Stockham) sequence of radix passes in which the unit of data is a whole row
// (30 or 16 values, real and imaginary parts in separate planes), so every butterfly works on
// eight lanes at a time. A row of 30 is covered by vectors at 0, 8, 16 and 22: the last overlaps
// the one before and writes the same values again.
//
// The bodies are always inlined into one entry point per instruction-set level; the build runs
// with -ffp-contract=off, so both levels round identically.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HW_X86_64_V3 1
#define HW_TARGET_V3 __attribute__((target("arch=x86-64-v3")))
#else
#define HW_X86_64_V3 0
#endif
#define HW_INLINE inline __attribute__((always_inline))
// Vector values cross only always-inlined helpers, never a real call, so the note that a 32-byte
// vector's calling convention differs with and without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace hushwave::rnnoise {
namespace {

constexpr int HALF = static_cast<int>(FFT_LEN / 2);  // 480 complex points
constexpr int PLANE = static_cast<int>(FftScratch::PLANE);
static_assert(PLANE > HALF);

typedef float v8 __attribute__((vector_size(32)));

// Unaligned loads and stores through memcpy (a cast to an under-aligned vector type is not kept
// by every compiler, which may then emit aligned moves).
HW_INLINE v8 ld(const float* p) {
    v8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
HW_INLINE void st(float* p, const v8& v) { std::memcpy(p, &v, sizeof v); }

struct Twiddle {
    float re;
    float im;
};

struct FftTables {
    Twiddle w16[4 * 3];       // W16^(r·j), index 3j + r - 1
    Twiddle w30[15];          // W30^j
    Twiddle w15[5 * 2];       // W15^(r·j), index 2j + r - 1
    float four_re[HALF];      // W480^(k1·n2) at 30·k1 + n2
    float four_im[HALF];
    float split_re[HALF + 1];  // W960^k
    float split_im[HALF + 1];
};

Twiddle twiddle(long e, long n) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(e) / static_cast<double>(n);
    return {static_cast<float>(std::cos(a)), static_cast<float>(-std::sin(a))};
}

const FftTables& fft_tables() {
    static const FftTables t = [] {
        FftTables t{};
        for (int j = 0; j < 4; ++j)
            for (int r = 1; r < 4; ++r) t.w16[3 * j + r - 1] = twiddle(r * j, 16);
        for (int j = 0; j < 15; ++j) t.w30[j] = twiddle(j, 30);
        for (int j = 0; j < 5; ++j)
            for (int r = 1; r < 3; ++r) t.w15[2 * j + r - 1] = twiddle(r * j, 15);
        for (int k1 = 0; k1 < 16; ++k1)
            for (int n2 = 0; n2 < 30; ++n2) {
                const Twiddle w = twiddle(k1 * n2, HALF);
                t.four_re[30 * k1 + n2] = w.re;
                t.four_im[30 * k1 + n2] = w.im;
            }
        for (int k = 0; k <= HALF; ++k) {
            const Twiddle w = twiddle(k, 2 * HALF);
            t.split_re[k] = w.re;
            t.split_im[k] = w.im;
        }
        return t;
    }();
    return t;
}

// Vector offsets covering a row of W values.
template <int W>
constexpr auto row_offsets() {
    static_assert(W == 30 || W == 16);
    if constexpr (W == 30)
        return std::array<int, 4>{0, 8, 16, 22};
    else
        return std::array<int, 2>{0, 8};
}

// One complex plane pair: real parts at re[row·W + lane], imaginary parts likewise.
struct Planes {
    float* re;
    float* im;
};

struct Cv {
    v8 re;
    v8 im;
};

HW_INLINE Cv load(const Planes& p, int at) { return {ld(p.re + at), ld(p.im + at)}; }
HW_INLINE void store(const Planes& p, int at, const Cv& v) {
    st(p.re + at, v.re);
    st(p.im + at, v.im);
}
HW_INLINE Cv add(const Cv& a, const Cv& b) { return {a.re + b.re, a.im + b.im}; }
HW_INLINE Cv sub(const Cv& a, const Cv& b) { return {a.re - b.re, a.im - b.im}; }
HW_INLINE Cv scale(const Cv& a, float c) { return {a.re * c, a.im * c}; }
HW_INLINE Cv twist(const Cv& a, const Twiddle& w) { return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re}; }

// One Stockham pass of radix P over a transform of N rows at stride S (N = P·M):
// y[q + S·(P·j + r)] = W_N^(r·j) · Σ_u x[q + S·(j + u·M)]·W_P^(r·u).
template <int W, int P, int N, int S, class Butterfly>
HW_INLINE void pass(const Planes& x, const Planes& y, const Twiddle* tw, Butterfly butterfly) {
    constexpr int M = N / P;
    for (int j = 0; j < M; ++j)
        for (int q = 0; q < S; ++q)
            for (int o : row_offsets<W>()) {
                Cv a[P];
                for (int u = 0; u < P; ++u) a[u] = load(x, (q + S * (j + u * M)) * W + o);
                butterfly(a);
                store(y, (q + S * P * j) * W + o, a[0]);
                for (int r = 1; r < P; ++r) {
                    const Cv b = j == 0 ? a[r] : twist(a[r], tw[(P - 1) * j + r - 1]);
                    store(y, (q + S * (P * j + r)) * W + o, b);
                }
            }
}

HW_INLINE void butterfly2(Cv* a) {
    const Cv s = add(a[0], a[1]);
    a[1] = sub(a[0], a[1]);
    a[0] = s;
}

HW_INLINE void butterfly3(Cv* a) {
    constexpr float c = 0.8660254037844386f;  // sin(2π/3)
    const Cv s = add(a[1], a[2]);
    const Cv d = sub(a[1], a[2]);
    const Cv m = sub(a[0], scale(s, 0.5f));
    a[0] = add(a[0], s);
    a[1] = {m.re + c * d.im, m.im - c * d.re};  // m − i·c·d
    a[2] = {m.re - c * d.im, m.im + c * d.re};  // m + i·c·d
}

HW_INLINE void butterfly4(Cv* a) {
    const Cv t0 = add(a[0], a[2]), t1 = sub(a[0], a[2]);
    const Cv t2 = add(a[1], a[3]), t3 = sub(a[1], a[3]);
    a[0] = add(t0, t2);
    a[2] = sub(t0, t2);
    a[1] = {t1.re + t3.im, t1.im - t3.re};  // t1 − i·t3
    a[3] = {t1.re - t3.im, t1.im + t3.re};  // t1 + i·t3
}

HW_INLINE void butterfly5(Cv* a) {
    constexpr float c1 = 0.30901699437494745f, c2 = -0.8090169943749473f;  // cos(2π/5), cos(4π/5)
    constexpr float s1 = 0.9510565162951535f, s2 = 0.5877852522924732f;    // sin(2π/5), sin(4π/5)
    const Cv t1 = add(a[1], a[4]), t2 = add(a[2], a[3]);
    const Cv t3 = sub(a[1], a[4]), t4 = sub(a[2], a[3]);
    const Cv m1 = add(add(a[0], scale(t1, c1)), scale(t2, c2));
    const Cv m2 = add(add(a[0], scale(t1, c2)), scale(t2, c1));
    const Cv n1 = add(scale(t3, s1), scale(t4, s2));
    const Cv n2 = sub(scale(t3, s2), scale(t4, s1));
    a[0] = add(add(a[0], t1), t2);
    a[1] = {m1.re + n1.im, m1.im - n1.re};  // m1 − i·n1
    a[4] = {m1.re - n1.im, m1.im + n1.re};  // m1 + i·n1
    a[2] = {m2.re + n2.im, m2.im - n2.re};
    a[3] = {m2.re - n2.im, m2.im + n2.re};
}

// 480-point complex transform of p0 (natural order) into p0, with p1 as the other buffer.
HW_INLINE void complex480(const FftTables& t, const Planes& p0, const Planes& p1) {
    // 16-point transforms down the columns of the 16 × 30 matrix.
    pass<30, 4, 16, 1>(p0, p1, t.w16, butterfly4);
    pass<30, 4, 4, 4>(p1, p0, nullptr, butterfly4);
    // Twiddles, then the transpose into 30 rows of 16.
    for (int i = 0; i < HALF; i += 8) {
        const Cv a = load(p0, i);
        const v8 c = ld(t.four_re + i), d = ld(t.four_im + i);
        store(p0, i, {a.re * c - a.im * d, a.re * d + a.im * c});
    }
    for (int k1 = 0; k1 < 16; ++k1)
        for (int n2 = 0; n2 < 30; ++n2) {
            p1.re[16 * n2 + k1] = p0.re[30 * k1 + n2];
            p1.im[16 * n2 + k1] = p0.im[30 * k1 + n2];
        }
    // 30-point transforms down the columns: radix 2, 3, 5; the result is in natural order.
    pass<16, 2, 30, 1>(p1, p0, t.w30, butterfly2);
    pass<16, 3, 15, 2>(p0, p1, t.w15, butterfly3);
    pass<16, 5, 5, 6>(p1, p0, nullptr, butterfly5);
}

HW_INLINE void forward_body(const float* __restrict x, float* __restrict bins, FftScratch& scratch) {
    const FftTables& t = fft_tables();
    float* s = scratch.planes.data();
    float* __restrict zr = s;
    float* __restrict zi = s + PLANE;
    float* __restrict xr = s + 2 * PLANE;
    float* __restrict xi = s + 3 * PLANE;
    for (int n = 0; n < HALF; ++n) {
        zr[n] = x[2 * n];
        zi[n] = x[2 * n + 1];
    }
    complex480(t, {zr, zi}, {xr, xi});
    // X[k] = E[k] + W960^k·O[k] with E = (Z[k] + conj Z[480 − k]) / 2, O = (Z[k] − conj Z[480 − k]) / 2i.
    for (int k = 1; k < HALF; ++k) {
        const float ar = zr[k], ai = zi[k], br = zr[HALF - k], bi = -zi[HALF - k];
        const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
        const float or_ = 0.5f * (ai - bi), oi = 0.5f * (br - ar);
        const float wr = t.split_re[k], wi = t.split_im[k];
        xr[k] = er + (wr * or_ - wi * oi);
        xi[k] = ei + (wr * oi + wi * or_);
    }
    xr[0] = zr[0] + zi[0];
    xi[0] = 0.0f;
    xr[HALF] = zr[0] - zi[0];
    xi[HALF] = 0.0f;
    for (int k = 0; k <= HALF; ++k) {
        bins[2 * k] = xr[k];
        bins[2 * k + 1] = xi[k];
    }
}

HW_INLINE void inverse_body(const float* __restrict bins, float* __restrict x, FftScratch& scratch) {
    const FftTables& t = fft_tables();
    float* s = scratch.planes.data();
    float* __restrict zr = s;
    float* __restrict zi = s + PLANE;
    float* __restrict xr = s + 2 * PLANE;
    float* __restrict xi = s + 3 * PLANE;
    for (int k = 0; k <= HALF; ++k) {
        xr[k] = bins[2 * k];
        xi[k] = bins[2 * k + 1];
    }
    xi[0] = 0.0f;  // ignored, as for any real signal
    xi[HALF] = 0.0f;
    // Z[k] = E + i·O with E = X[k] + conj X[480 − k] and O = (X[k] − conj X[480 − k])·W960^−k: the
    // packed signal times 960 after an unscaled inverse 480-point transform. That inverse is taken
    // as conj(forward(conj Z)), so Z goes in conjugated.
    for (int k = 0; k < HALF; ++k) {
        const float ar = xr[k], ai = xi[k], br = xr[HALF - k], bi = -xi[HALF - k];
        const float er = ar + br, ei = ai + bi, dr = ar - br, di = ai - bi;
        const float wr = t.split_re[k], wi = t.split_im[k];
        const float or_ = dr * wr + di * wi, oi = di * wr - dr * wi;
        zr[k] = er - oi;
        zi[k] = -(ei + or_);
    }
    complex480(t, {zr, zi}, {xr, xi});
    for (int n = 0; n < HALF; ++n) {
        x[2 * n] = zr[n];
        x[2 * n + 1] = -zi[n];
    }
}

#define HW_FFT_VARIANT(NAME, LEVEL, TARGET)                                                             \
    namespace NAME {                                                                                    \
    TARGET void forward(const float* x, float* bins, FftScratch& s) { forward_body(x, bins, s); }        \
    TARGET void inverse(const float* bins, float* x, FftScratch& s) { inverse_body(bins, x, s); }        \
    constexpr FftKernel KERNEL = {#NAME, LEVEL, forward, inverse};                                      \
    }

#if HW_X86_64_V3
HW_FFT_VARIANT(x86_64_v3, nn::CpuLevel::x86_64_v3, HW_TARGET_V3)
#endif
HW_FFT_VARIANT(baseline, nn::CpuLevel::baseline, )

constexpr FftKernel KERNELS[] = {
#if HW_X86_64_V3
    x86_64_v3::KERNEL,
#endif
    baseline::KERNEL};

// The baseline build until static initialisation picks the best one cpu_level() allows.
constinit const FftKernel* active = &KERNELS[std::size(KERNELS) - 1];
[[maybe_unused]] const bool active_chosen = (active = &nn::choose_variant<FftKernel>(KERNELS), true);

}  // namespace

std::span<const FftKernel> fft_kernels() { return KERNELS; }
const FftKernel& active_fft_kernel() { return *active; }

void fft_prepare() { (void)fft_tables(); }

void fft_forward(const float* x, float* bins, FftScratch& scratch) { active->forward(x, bins, scratch); }
void fft_inverse(const float* bins, float* x, FftScratch& scratch) { active->inverse(bins, x, scratch); }

}  // namespace hushwave::rnnoise
