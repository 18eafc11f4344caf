#include "rnnoise/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "rnnoise/fft.h"
#include "rnnoise/util.h"

namespace hushwave::rnnoise {

// Every kernel the processor supports must equal the plain row-by-row loop bit for bit, for the
// column counts the network uses and for ragged tails. On a processor with AVX2 this checks both
// the AVX2 and the baseline kernel, whichever one the program uses.
TEST(Kernels, AccumulateMatchesThePlainLoopExactly) {
    std::mt19937 gen(3);
    std::uniform_int_distribution<int> byte(-128, 127);
    std::normal_distribution<float> value(0.0f, 2.0f);
    for (const AccumulateKernel& k : accumulate_kernels()) {
        if (!nn::cpu_supports(k.level)) continue;
        for (const auto& [m, n, stride] : {std::tuple<std::size_t, std::size_t, std::size_t>{42, 24, 24}, {114, 288, 288},
                                          {96, 22, 22}, {24, 48, 72}, {7, 29, 31}, {3, 5, 5}}) {
            SCOPED_TRACE(std::string(k.name) + " m=" + std::to_string(m) + " n=" + std::to_string(n));
            std::vector<std::int8_t> w(m * stride + 16);
            for (auto& v : w) v = static_cast<std::int8_t>(byte(gen));
            std::vector<float> x(m), sum(n), expected(n);
            for (auto& v : x) v = value(gen);
            for (std::size_t c = 0; c < n; ++c) sum[c] = expected[c] = value(gen);
            for (std::size_t c = 0; c < n; ++c)
                for (std::size_t j = 0; j < m; ++j) expected[c] += static_cast<float>(w[j * stride + c]) * x[j];
            k.fn(sum.data(), w.data(), stride, n, x.data(), m);
            for (std::size_t c = 0; c < n; ++c) ASSERT_EQ(sum[c], expected[c]) << c;
        }
    }
}

// The pitch search's batched correlations must equal dot() (the sums the search is written
// with) to the last bit in every build, for the search's lengths and for ragged ones.
TEST(Kernels, CorrelationsMatchDotExactly) {
    std::mt19937 gen(4);
    std::normal_distribution<float> value(0.0f, 300.0f);
    std::vector<float> a(1000), b(1200);
    for (auto& v : a) v = value(gen);
    for (auto& v : b) v = value(gen);
    for (const CorrelationKernel& k : correlation_kernels()) {
        if (!nn::cpu_supports(k.level)) continue;
        for (const auto& [n, lags] : {std::pair{240, 147}, {480, 8}, {477, 13}, {5, 9}}) {
            SCOPED_TRACE(std::string(k.name) + " n=" + std::to_string(n) + " lags=" + std::to_string(lags));
            std::vector<float> out(static_cast<std::size_t>(lags), -1.0f);
            k.dot_lags(a.data(), b.data(), n, lags, out.data());
            std::vector<const float*> rows;
            for (int i = 0; i < lags; ++i) {
                ASSERT_EQ(out[static_cast<std::size_t>(i)], dot(a.data(), b.data() + i, n)) << i;
                rows.push_back(b.data() + 3 * i + 1);
            }
            for (int count : {1, 3, 4, 6, lags}) {
                std::vector<float> many(static_cast<std::size_t>(count));
                k.dot_many(a.data(), rows.data(), count, n, many.data());
                for (int i = 0; i < count; ++i) ASSERT_EQ(many[static_cast<std::size_t>(i)], dot(a.data(), rows[static_cast<std::size_t>(i)], n)) << i;
            }
        }
    }
}

// The layer-wide activations equal the scalar approximations bit for bit, at the table's edges,
// the saturation points, NaN and infinities, and on a dense sweep through the whole range.
TEST(Kernels, LayerActivationsMatchTheScalarOnesExactly) {
    std::vector<float> x = {0.0f, -0.0f, 7.99f, 8.0f, -8.0f, -7.99f, 15.99f, 16.0f, -16.0f, 1e-40f, 3.0e38f, -3.0e38f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), 0.02f, 0.06f, -0.02f};
    for (float v = -20.0f; v < 20.0f; v += 0.0037f) x.push_back(v);
    for (const ActivationKernel& k : activation_kernels()) {
        if (!nn::cpu_supports(k.level)) continue;
        SCOPED_TRACE(k.name);
        for (float scale : {1.0f, 1.0f / 256.0f, 256.0f}) {
            std::vector<float> s = x, t = x;
            k.sigmoid(s.data(), s.size(), scale);
            k.tansig(t.data(), t.size(), scale);
            for (std::size_t i = 0; i < x.size(); ++i) {
                const float want_s = sigmoid_approx(x[i] * scale), want_t = tansig_approx(x[i] * scale);
                ASSERT_EQ(std::memcmp(&s[i], &want_s, sizeof(float)), 0) << x[i] << " " << s[i] << " " << want_s;
                ASSERT_EQ(std::memcmp(&t[i], &want_t, sizeof(float)), 0) << x[i] << " " << t[i] << " " << want_t;
            }
        }
    }
}

// The network runs the best kernel the dispatch allows (HUSHWAVE_CPU_LEVEL=baseline forces the
// baseline one, which the baseline run of these tests relies on).
TEST(Kernels, TheNetworkUsesTheBestAllowedKernel) {
    const AccumulateKernel& active = active_accumulate_kernel();
    EXPECT_LE(active.level, nn::cpu_level()) << active.name;
    for (const AccumulateKernel& k : accumulate_kernels()) {
        if (&k == &active) break;
        EXPECT_GT(k.level, nn::cpu_level()) << k.name << " is allowed and better than " << active.name;
    }
}

// Each build of the 960-point transforms against a direct double-precision DFT, on noise with a
// large offset and on single tones at the edges of the spectrum (bins 0, 1, 479, 480), where the
// even/odd split and the packing have their special cases. The error is measured against the
// spectrum's peak; float rounding over ten passes stays near 1e-6 of it. The builds must also
// agree bit for bit, so the engine's output does not depend on the processor.
TEST(Kernels, TransformsMatchADirectDftAndEachOther) {
    constexpr std::size_t N = FFT_LEN;
    std::mt19937 gen(5);
    std::normal_distribution<float> noise(0.0f, 1000.0f);
    std::vector<std::vector<float>> signals;
    signals.emplace_back(N);
    for (float& v : signals.back()) v = 3000.0f + noise(gen);
    for (int bin : {0, 1, 479, 480}) {
        signals.emplace_back(N);
        for (std::size_t n = 0; n < N; ++n)
            signals.back()[n] = static_cast<float>(std::cos(2.0 * std::numbers::pi * bin * static_cast<double>(n) / N + 0.3));
    }
    for (std::size_t s = 0; s < signals.size(); ++s) {
        const std::vector<float>& x = signals[s];
        std::vector<double> want(2 * FFT_BINS);
        double peak = 0.0;
        for (std::size_t k = 0; k < FFT_BINS; ++k) {
            double re = 0.0, im = 0.0;
            for (std::size_t n = 0; n < N; ++n) {
                const double a = -2.0 * std::numbers::pi * static_cast<double>((k * n) % N) / N;
                re += x[n] * std::cos(a);
                im += x[n] * std::sin(a);
            }
            want[2 * k] = re;
            want[2 * k + 1] = im;
            peak = std::max(peak, std::hypot(re, im));
        }
        std::vector<float> first_bins, first_back;
        for (const FftKernel& k : fft_kernels()) {
            if (!nn::cpu_supports(k.level)) continue;
            SCOPED_TRACE(std::string(k.name) + " signal " + std::to_string(s));
            FftScratch scratch;
            std::vector<float> bins(2 * FFT_BINS), back(N);
            k.forward(x.data(), bins.data(), scratch);
            EXPECT_EQ(bins[1], 0.0f);
            EXPECT_EQ(bins[2 * FFT_BINS - 1], 0.0f);
            double worst = 0.0;
            for (std::size_t i = 0; i < bins.size(); ++i) worst = std::max(worst, std::fabs(bins[i] - want[i]) / peak);
            EXPECT_LT(worst, 3e-6);
            // Garbage in the imaginary parts of bins 0 and 480 must not matter.
            std::vector<float> spoiled = bins;
            spoiled[1] = 1e6f;
            spoiled[2 * FFT_BINS - 1] = -1e6f;
            k.inverse(spoiled.data(), back.data(), scratch);
            double back_worst = 0.0, x_peak = 0.0;
            for (std::size_t n = 0; n < N; ++n) {
                back_worst = std::max(back_worst, std::fabs(back[n] / 960.0 - x[n]));
                x_peak = std::max(x_peak, std::fabs(static_cast<double>(x[n])));
            }
            EXPECT_LT(back_worst / x_peak, 3e-6);
            if (first_bins.empty()) {
                first_bins = bins;
                first_back = back;
            } else {
                EXPECT_EQ(std::memcmp(bins.data(), first_bins.data(), bins.size() * sizeof(float)), 0);
                EXPECT_EQ(std::memcmp(back.data(), first_back.data(), back.size() * sizeof(float)), 0);
            }
        }
    }
}

}  // namespace hushwave::rnnoise
