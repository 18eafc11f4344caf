#include "nn/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace hushwave::nn::kernels {
namespace {

// Every kernel set this processor runs: on a processor with AVX2 both the x86-64-v3 and the
// baseline set are checked, whichever one the program uses.
std::vector<const KernelSet*> runnable_sets() {
    std::vector<const KernelSet*> sets;
    for (const KernelSet& s : kernel_sets())
        if (cpu_supports(s.level)) sets.push_back(&s);
    return sets;
}

std::vector<float> random_values(std::size_t n, std::mt19937& gen, float sd = 1.0f) {
    std::normal_distribution<float> d(0.0f, sd);
    std::vector<float> v(n);
    for (auto& x : v) x = d(gen);
    return v;
}

// A float sum of k products in any order, fused or not, is within (k + 1) units of rounding of
// the sum of their magnitudes from the exact value (first-order bound); a wrong index or a lost
// term is far outside it.
double dot_tolerance(std::size_t k, double magnitude) {
    return static_cast<double>(k + 1) * std::ldexp(1.0, -24) * magnitude + 1e-30;
}

TEST(NnKernels, GemmMatchesThePlainLoopForEveryShapeAndTail) {
    std::mt19937 gen(5);
    struct Shape {
        std::size_t m, n, k;
    };
    // Row blocks of 4 and single rows, column tiles of 16 and 8 and single columns, short and long K.
    for (const KernelSet* set : runnable_sets())
        for (const Shape& s : {Shape{1, 1, 1}, Shape{4, 16, 8}, Shape{5, 17, 3}, Shape{3, 7, 64}, Shape{9, 33, 20},
                               Shape{8, 64, 96}, Shape{1, 80, 5}})
            for (bool accumulate : {false, true}) {
                SCOPED_TRACE(std::string(set->name) + " m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) +
                             " k=" + std::to_string(s.k) + (accumulate ? " accumulate" : ""));
                // Leading dimensions wider than the matrices: padding must be neither read nor written.
                const std::size_t lda = s.k + 3, ldb = s.n + 5, ldc = s.n + 2;
                const auto a = random_values(s.m * lda, gen);
                const auto b = random_values(s.k * ldb, gen);
                auto c = random_values(s.m * ldc, gen);
                const auto c0 = c;
                set->gemm(s.m, s.n, s.k, a.data(), lda, b.data(), ldb, c.data(), ldc, accumulate);
                for (std::size_t i = 0; i < s.m; ++i)
                    for (std::size_t j = 0; j < ldc; ++j) {
                        if (j >= s.n) {
                            ASSERT_EQ(c[i * ldc + j], c0[i * ldc + j]) << "padding " << i << "," << j;
                            continue;
                        }
                        double want = accumulate ? c0[i * ldc + j] : 0.0, magnitude = std::fabs(want);
                        for (std::size_t p = 0; p < s.k; ++p) {
                            const double t = static_cast<double>(a[i * lda + p]) * b[p * ldb + j];
                            want += t;
                            magnitude += std::fabs(t);
                        }
                        ASSERT_NEAR(c[i * ldc + j], want, dot_tolerance(s.k, magnitude)) << i << "," << j;
                    }
            }
}

TEST(NnKernels, GemvAndAxpyMatchThePlainLoop) {
    std::mt19937 gen(6);
    for (const KernelSet* set : runnable_sets())
        for (const auto& [rows, k] : {std::pair<std::size_t, std::size_t>{1, 1}, {8, 8}, {9, 15}, {17, 64}, {96, 260}})
            for (bool accumulate : {false, true}) {
                SCOPED_TRACE(std::string(set->name) + " rows=" + std::to_string(rows) + " k=" + std::to_string(k) +
                             (accumulate ? " accumulate" : ""));
                const std::size_t ldw = k + 4;
                const auto w = random_values(rows * ldw, gen);
                const auto x = random_values(k, gen);
                auto y = random_values(rows, gen);
                const auto y0 = y;
                set->gemv(rows, k, w.data(), ldw, x.data(), y.data(), accumulate);
                for (std::size_t r = 0; r < rows; ++r) {
                    double want = accumulate ? y0[r] : 0.0, magnitude = std::fabs(want);
                    for (std::size_t p = 0; p < k; ++p) {
                        want += static_cast<double>(w[r * ldw + p]) * x[p];
                        magnitude += std::fabs(static_cast<double>(w[r * ldw + p]) * x[p]);
                    }
                    ASSERT_NEAR(y[r], want, dot_tolerance(k, magnitude)) << r;
                }

                // axpy over the same lengths: one multiply-add per element.
                auto z = y0;
                z.resize(k, 0.5f);
                const auto z0 = z;
                set->axpy(k, -0.75f, x.data(), z.data());
                for (std::size_t i = 0; i < k; ++i) {
                    const double t = -0.75 * x[i];
                    ASSERT_NEAR(z[i], z0[i] + t, dot_tolerance(1, std::fabs(z0[i]) + std::fabs(t))) << i;
                }
            }
}

// The activations over a grid across their whole range, with lengths that leave tails of the
// eight-wide loops, and the values that break naive exponentials: huge, infinite, NaN.
TEST(NnKernels, ActivationsMatchTheirDefinitionsIncludingExtremeInputs) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> x;
    for (int i = -400; i <= 400; ++i) x.push_back(static_cast<float>(i) * 0.05f);
    for (float v : {-1e30f, -1000.0f, -89.0f, -88.0f, 88.0f, 89.0f, 1000.0f, 1e30f, -inf, inf, 1e-30f, -0.0f})
        x.push_back(v);
    x.push_back(std::numeric_limits<float>::quiet_NaN());
    for (const KernelSet* set : runnable_sets())
        for (std::size_t n : {x.size(), std::size_t{7}, std::size_t{8}, std::size_t{13}}) {
            SCOPED_TRACE(std::string(set->name) + " n=" + std::to_string(n));
            // Offset so the short lengths still see the extreme values at the end of x.
            const std::size_t from = x.size() - n;
            std::vector<float> relu_out(x.begin() + from, x.end()), sigmoid_out = relu_out, tanh_out = relu_out;
            set->relu(relu_out.data(), n);
            set->sigmoid(sigmoid_out.data(), n);
            set->tanh(tanh_out.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const float v = x[from + i];
                SCOPED_TRACE(v);
                if (std::isnan(v)) {
                    EXPECT_TRUE(std::isnan(sigmoid_out[i]) && std::isnan(tanh_out[i]));
                    continue;
                }
                EXPECT_EQ(relu_out[i], v > 0.0f ? v : 0.0f);
                EXPECT_NEAR(sigmoid_out[i], 1.0 / (1.0 + std::exp(-static_cast<double>(v))), 1e-6);
                EXPECT_NEAR(tanh_out[i], std::tanh(static_cast<double>(v)), 2e-6);
                EXPECT_TRUE(sigmoid_out[i] >= 0.0f && sigmoid_out[i] <= 1.0f && tanh_out[i] >= -1.0f && tanh_out[i] <= 1.0f);
            }
        }
}

TEST(NnKernels, GruGatesMatchTheGruUpdate) {
    std::mt19937 gen(7);
    for (const KernelSet* set : runnable_sets())
        for (std::size_t hidden : {3, 8, 20})
            for (bool linear_before_reset : {false, true}) {
                SCOPED_TRACE(std::string(set->name) + " hidden=" + std::to_string(hidden) +
                             (linear_before_reset ? " linear_before_reset" : ""));
                const auto gx = random_values(3 * hidden, gen, 2.0f);
                const auto gh = random_values(3 * hidden, gen, 2.0f);
                auto h = random_values(hidden, gen);
                const auto h0 = h;
                set->gru_gates(hidden, gx.data(), gh.data(), h.data(), linear_before_reset);
                auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
                for (std::size_t u = 0; u < hidden; ++u) {
                    const double z = sigmoid(gx[u] + static_cast<double>(gh[u]));
                    const double r = sigmoid(gx[hidden + u] + static_cast<double>(gh[hidden + u]));
                    const double hh = gh[2 * hidden + u];
                    const double n = std::tanh(gx[2 * hidden + u] + (linear_before_reset ? r * hh : hh));
                    ASSERT_NEAR(h[u], (1.0 - z) * n + z * h0[u], 1e-5) << u;
                }
            }
}

// The free functions run the best set the processor supports, or the baseline set when the
// environment asks for it (the baseline run of the nn tests relies on that).
TEST(NnKernels, TheDispatchRunsTheBestSetTheEnvironmentAllows) {
    const char* forced = std::getenv("HUSHWAVE_CPU_LEVEL");
    const bool baseline_forced = forced != nullptr && std::string_view(forced) == "baseline";
    const CpuLevel expected = !baseline_forced && cpu_supports(CpuLevel::x86_64_v3) ? CpuLevel::x86_64_v3 : CpuLevel::baseline;
    EXPECT_EQ(cpu_level(), expected);
    const KernelSet& active = active_kernel_set();
    EXPECT_EQ(&active, &choose_variant(kernel_sets()));
    EXPECT_EQ(active.level, kernel_sets().size() > 1 ? expected : CpuLevel::baseline) << active.name;
    EXPECT_EQ(kernel_sets().back().level, CpuLevel::baseline);

    // A call through the free function lands in the active set (same bits as calling it directly).
    std::vector<float> a(40), b(40);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<float>(i) * 0.37f - 7.0f;
    sigmoid(a.data(), a.size());
    active.sigmoid(b.data(), b.size());
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace hushwave::nn::kernels
