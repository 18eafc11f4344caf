#include "rnnoise/pitch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "rnnoise/kernels.h"

namespace hushwave::rnnoise {
namespace {

constexpr int HALF_LEN = static_cast<int>(HISTORY_LEN / 2);  // 864
constexpr int HALF_MAX_LAG = static_cast<int>(MAX_LAG / 2);   // 384
constexpr int HALF_WINDOW = static_cast<int>(WINDOW_LEN / 2);  // 480
constexpr int HALF_MIN_PERIOD = MIN_PERIOD / 2;              // 30
constexpr int QUARTER_WINDOW_I = static_cast<int>(QUARTER_WINDOW);
constexpr int QUARTER_LAGS_I = static_cast<int>(QUARTER_LAGS);
constexpr int HALF_LAGS_I = static_cast<int>(HALF_LAGS);

// Whitening: a four-pole LPC fit with a -40 dB noise floor (1.0001), a Gaussian lag window
// (0.008 per lag), bandwidth expansion by 0.9 per pole and a zero at 0.8 after it.
constexpr int LPC_ORDER = 4;
constexpr float NOISE_FLOOR = 1.0001f;
constexpr float LAG_WINDOW = 0.008f;
constexpr float BANDWIDTH_EXPANSION = 0.9f;
constexpr float WHITENING_ZERO = 0.8f;
constexpr float LPC_ERROR_FLOOR = 0.001f;  // the recursion stops at 30 dB prediction gain

// A neighbour wins the sub-sample step when it exceeds the centre by this share of the difference.
constexpr float PARABOLIC_MARGIN = 0.7f;
// Period multiples: the largest divisor tried, and the thresholds a sub-multiple's gain must pass
// (higher for short periods, below SHORT_PERIOD half-rate samples).
constexpr int MAX_DIVISOR = 14;
constexpr int SHORT_PERIOD = 3 * HALF_MIN_PERIOD;
constexpr float SHORT_FLOOR = 0.4f, SHORT_SHARE = 0.85f;
constexpr float LONG_FLOOR = 0.3f, LONG_SHARE = 0.7f;

struct Candidate {
    float num;
    float den;
    int lag;
};

// The search is written once, always inlined, and compiled for the baseline instruction set and
// for x86-64-v3, where the compiler widens its plain loops (decimation, whitening, copies) to AVX
// registers. Vectorising those loops does not reorder any sum and the build adds no fused
// multiply-adds, so both give the same periods and gains to the bit.
#define HW_INLINE inline __attribute__((always_inline))

// syy: 1 + Σ_{j<len} y[j]², summed in index order by the caller.
HW_INLINE std::array<int, 2> pick_best_two_body(const float* c, int n, const float* y, int len, float syy) {
    Candidate best[2] = {{-1.0f, 0.0f, 0}, {-1.0f, 0.0f, 1}};
    for (int i = 0; i < n; ++i) {
        if (c[i] > 0.0f) {
            const float num = c[i] * c[i];
            if (num * best[1].den > best[1].num * syy) {
                if (num * best[0].den > best[0].num * syy) {
                    best[1] = best[0];
                    best[0] = {num, syy, i};
                } else {
                    best[1] = {num, syy, i};
                }
            }
        }
        syy += y[i + len] * y[i + len] - y[i] * y[i];
        syy = std::max(syy, 1.0f);
    }
    return {best[0].lag, best[1].lag};
}

}  // namespace

std::array<int, 2> pick_best_two(const float* c, int n, const float* y, int len) {
    float syy = 1.0f;
    for (int j = 0; j < len; ++j) syy += y[j] * y[j];
    return pick_best_two_body(c, n, y, len, syy);
}

namespace {

// Three-point sub-sample offset: +1, -1 or 0 towards the larger neighbour.
HW_INLINE int parabolic_offset(float a, float m, float c) {
    if (c - a > PARABOLIC_MARGIN * (m - a)) return 1;
    if (a - c > PARABOLIC_MARGIN * (m - c)) return -1;
    return 0;
}

HW_INLINE void decimate_and_whiten(std::array<float, HISTORY_LEN / 2>& lp, std::span<const float, HISTORY_LEN> h) {
    // Half rate through the low-pass [1/4, 1/2, 1/4] (the sample before the history counts as 0).
    lp[0] = 0.5f * (0.5f * h[1] + h[0]);
    for (int i = 1; i < HALF_LEN; ++i) lp[i] = 0.5f * (0.5f * (h[2 * i - 1] + h[2 * i + 1]) + h[2 * i]);

    float ac[LPC_ORDER + 1];
    for (int k = 0; k <= LPC_ORDER; ++k) ac[k] = dot(lp.data() + k, lp.data(), HALF_LEN - k);
    ac[0] *= NOISE_FLOOR;
    for (int k = 1; k <= LPC_ORDER; ++k) {
        const float f = LAG_WINDOW * static_cast<float>(k);
        ac[k] -= ac[k] * (f * f);
    }

    float lpc[LPC_ORDER] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (ac[0] != 0.0f) {
        float error = ac[0];
        for (int i = 0; i < LPC_ORDER; ++i) {
            float rr = 0.0f;
            for (int j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
            rr += ac[i + 1];
            const float r = -rr / error;
            lpc[i] = r;
            for (int j = 0; j < (i + 1) / 2; ++j) {
                const float a = lpc[j];
                const float b = lpc[i - 1 - j];
                lpc[j] = a + r * b;
                lpc[i - 1 - j] = b + r * a;
            }
            error -= r * r * error;
            if (error < LPC_ERROR_FLOOR * ac[0]) break;
        }
    }
    float factor = BANDWIDTH_EXPANSION;
    for (float& c : lpc) {
        c *= factor;
        factor *= BANDWIDTH_EXPANSION;
    }
    constexpr float c1 = WHITENING_ZERO;
    const float num[LPC_ORDER + 1] = {lpc[0] + c1, lpc[1] + c1 * lpc[0], lpc[2] + c1 * lpc[1], lpc[3] + c1 * lpc[2], c1 * lpc[3]};

    // FIR over the unfiltered signal, zero before the start: y[i] = x[i] + Σ_m num[m]·x[i − 1 − m],
    // the terms added in that order. From a copy, so that each step runs on eight samples at once.
    constexpr int PAD = 8;
    alignas(32) float x[PAD + HALF_LEN];
    std::fill_n(x, PAD, 0.0f);
    std::copy(lp.begin(), lp.end(), x + PAD);
    for (int i = 0; i < HALF_LEN; ++i) {
        const float* xi = x + PAD + i;
        float y = xi[0];
        for (int m = 0; m <= LPC_ORDER; ++m) y += num[m] * xi[-1 - m];
        lp[i] = y;
    }
}

// For the candidate period t0 / k, the second lag checked with it: t0 · PARTNER_MULTIPLIER[k] / k
// (k = 2 pairs t0 / 2 with 3 t0 / 2, handled apart).
constexpr int PARTNER_MULTIPLIER[MAX_DIVISOR + 1] = {0, 0, 0, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3};

HW_INLINE int estimate_period_body(PitchAnalysis& pa, std::span<const float, HISTORY_LEN> history) {
    auto& lp = pa.lowpass;
    decimate_and_whiten(lp, history);

    // Coarse search at quarter rate: index i is a delay of MAX_LAG / 4 - i quarter-rate samples.
    for (int j = 0; j < QUARTER_WINDOW_I; ++j) pa.quarter_target[j] = lp[HALF_MAX_LAG + 2 * j];
    for (int j = 0; j < static_cast<int>(QUARTER_HISTORY); ++j) pa.quarter_history[j] = lp[2 * j];

    // Three running sums the stages below need, each a chain of dependent adds in its own fixed
    // order, advanced side by side in one loop: the starting energies of the coarse and the fine
    // best-lag picks, and the lag-energy table of the correction (on x = lp[384 .. 864), with
    // x[-t] = lp[384 - t]): E[0] = Σ x², then E[t] = max(0, running sum) with the running sum
    // gaining x[-t]² - x[480 - t]².
    const float* x = lp.data() + HALF_MAX_LAG;
    float xx;
    dot_many(x, &x, 1, HALF_WINDOW, &xx);
    float energy[HALF_MAX_LAG + 1];
    energy[0] = xx;
    float syy_coarse = 1.0f, syy_fine = 1.0f, yy = xx;
    const float* qh = pa.quarter_history.data();
    int j = 0;
    for (; j < QUARTER_WINDOW_I; ++j) {
        syy_coarse += qh[j] * qh[j];
        syy_fine += lp[j] * lp[j];
        yy += x[-(j + 1)] * x[-(j + 1)] - x[HALF_WINDOW - (j + 1)] * x[HALF_WINDOW - (j + 1)];
        energy[j + 1] = std::max(0.0f, yy);
    }
    for (; j < HALF_MAX_LAG; ++j) {
        syy_fine += lp[j] * lp[j];
        yy += x[-(j + 1)] * x[-(j + 1)] - x[HALF_WINDOW - (j + 1)] * x[HALF_WINDOW - (j + 1)];
        energy[j + 1] = std::max(0.0f, yy);
    }
    for (; j < HALF_WINDOW; ++j) syy_fine += lp[j] * lp[j];

    // Correlation sums may be taken in any order; these take dot()'s (rnnoise/kernels.h), which
    // vector registers run several at a time.
    dot_lags(pa.quarter_target.data(), pa.quarter_history.data(), QUARTER_WINDOW_I, QUARTER_LAGS_I, pa.correlation.data());
    const auto coarse = pick_best_two_body(pa.correlation.data(), QUARTER_LAGS_I, pa.quarter_history.data(), QUARTER_WINDOW_I, syy_coarse);

    // Fine search at half rate within two half-rate lags of the two coarse candidates.
    int near[10];
    const float* near_rows[10];
    int near_count = 0;
    for (int i = 0; i < HALF_LAGS_I; ++i) {
        pa.correlation[i] = 0.0f;
        if (std::abs(i - 2 * coarse[0]) > 2 && std::abs(i - 2 * coarse[1]) > 2) continue;
        near[near_count] = i;
        near_rows[near_count++] = lp.data() + i;
    }
    float near_sums[10];
    dot_many(lp.data() + HALF_MAX_LAG, near_rows, near_count, HALF_WINDOW, near_sums);
    for (int n = 0; n < near_count; ++n) pa.correlation[near[n]] = std::max(-1.0f, near_sums[n]);
    // Lags after the last candidate hold no positive correlation and cannot win.
    const int scanned = near_count > 0 ? near[near_count - 1] + 1 : HALF_LAGS_I;
    const int b = pick_best_two_body(pa.correlation.data(), scanned, lp.data(), HALF_WINDOW, syy_fine)[0];
    int offset = 0;
    if (b > 0 && b < HALF_LAGS_I - 1) offset = parabolic_offset(pa.correlation[b - 1], pa.correlation[b], pa.correlation[b + 1]);
    const int t0 = std::min((static_cast<int>(MAX_LAG) - (2 * b - offset)) / 2, HALF_MAX_LAG - 1);

    // Correction of period multiples on x.
    // Every lag the loop below may look at depends on t0 alone: their sums are taken together.
    int lag_of[2 * MAX_DIVISOR + 2];
    const float* lag_rows[2 * MAX_DIVISOR + 2];
    int lag_count = 0;
    auto want_lag = [&](int lag) {
        lag_of[lag_count] = lag;
        lag_rows[lag_count++] = x - lag;
    };
    want_lag(t0);
    for (int k = 2; k <= MAX_DIVISOR; ++k) {
        const int t1 = (2 * t0 + k) / (2 * k);
        if (t1 < HALF_MIN_PERIOD) break;
        want_lag(t1);
        want_lag(k == 2 ? (t1 + t0 > HALF_MAX_LAG ? t0 : t0 + t1) : (2 * PARTNER_MULTIPLIER[k] * t0 + k) / (2 * k));
    }
    float lag_sums[2 * MAX_DIVISOR + 2];
    dot_many(x, lag_rows, lag_count, HALF_WINDOW, lag_sums);
    int next_lag = 1;
    auto lag_dot = [&](int lag) {
        require(lag_of[next_lag] == lag, "rnnoise: pitch lags out of step");
        return lag_sums[next_lag++];
    };
    const float xy = lag_sums[0];
    const float g0 = xy / std::sqrt(1.0f + xx * energy[t0]);
    int best_t = t0;
    float best_g = g0;
    float best_xy = xy;
    float best_yy = energy[t0];
    const int prev = static_cast<int>(pa.last_period / 2);
    const float prev_gain = pa.last_gain;
    for (int k = 2; k <= MAX_DIVISOR; ++k) {
        const int t1 = (2 * t0 + k) / (2 * k);
        if (t1 < HALF_MIN_PERIOD) break;
        int t1b;
        if (k == 2)
            t1b = t1 + t0 > HALF_MAX_LAG ? t0 : t0 + t1;
        else
            t1b = (2 * PARTNER_MULTIPLIER[k] * t0 + k) / (2 * k);
        const float xy1 = 0.5f * (lag_dot(t1) + lag_dot(t1b));
        const float yy1 = 0.5f * (energy[t1] + energy[t1b]);
        const float g1 = xy1 / std::sqrt(1.0f + xx * yy1);
        float cont = 0.0f;
        if (std::abs(t1 - prev) <= 1)
            cont = prev_gain;
        else if (std::abs(t1 - prev) == 2 && 5 * k * k < t0)
            cont = 0.5f * prev_gain;
        const float thr = t1 < SHORT_PERIOD ? std::max(SHORT_FLOOR, SHORT_SHARE * g0 - cont) : std::max(LONG_FLOOR, LONG_SHARE * g0 - cont);
        if (g1 > thr) {
            best_t = t1;
            best_g = g1;
            best_xy = xy1;
            best_yy = yy1;
        }
    }
    best_xy = std::max(0.0f, best_xy);
    float pg = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);

    const float* around[3] = {x - (best_t - 1), x - best_t, x - (best_t + 1)};
    float r[3];
    dot_many(x, around, 3, HALF_WINDOW, r);
    const float r0 = r[0], r1 = r[1], r2 = r[2];
    const int off = parabolic_offset(r0, r1, r2);
    pg = std::min(pg, best_g);

    const int period = std::max(MIN_PERIOD, 2 * best_t + off);
    pa.last_period = static_cast<unsigned>(period);
    pa.last_gain = pg;
    return period;
}

using EstimateFn = int (*)(PitchAnalysis&, std::span<const float, HISTORY_LEN>);
struct EstimateVariant {
    nn::CpuLevel level;
    EstimateFn fn;
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("arch=x86-64-v3"))) int estimate_period_v3(PitchAnalysis& pa, std::span<const float, HISTORY_LEN> h) {
    return estimate_period_body(pa, h);
}
#endif
int estimate_period_baseline(PitchAnalysis& pa, std::span<const float, HISTORY_LEN> h) { return estimate_period_body(pa, h); }

constexpr EstimateVariant ESTIMATE_VARIANTS[] = {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    {nn::CpuLevel::x86_64_v3, estimate_period_v3},
#endif
    {nn::CpuLevel::baseline, estimate_period_baseline}};
constinit const EstimateVariant* estimate_variant = &ESTIMATE_VARIANTS[std::size(ESTIMATE_VARIANTS) - 1];
[[maybe_unused]] const bool estimate_variant_chosen =
    (estimate_variant = &nn::choose_variant<EstimateVariant>(ESTIMATE_VARIANTS), true);

}  // namespace

int estimate_period(PitchAnalysis& pa, std::span<const float, HISTORY_LEN> history) { return estimate_variant->fn(pa, history); }

}  // namespace hushwave::rnnoise
