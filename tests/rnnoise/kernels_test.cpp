#include "rnnoise/kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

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

}  // namespace hushwave::rnnoise
