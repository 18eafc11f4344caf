#include "engine/create_denoiser.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "support/signals.h"

namespace hushwave {
namespace {

std::span<const float, FRAME_SIZE> frame_of(const std::vector<float>& x, std::size_t f) {
    return std::span<const float, FRAME_SIZE>(x.data() + f * FRAME_SIZE, FRAME_SIZE);
}

std::vector<float> run(Denoiser& d, const std::vector<float>& input) {
    std::vector<float> out(input.size());
    for (std::size_t f = 0; f < input.size() / FRAME_SIZE; ++f)
        d.process(frame_of(input, f), std::span<float, FRAME_SIZE>(out.data() + f * FRAME_SIZE, FRAME_SIZE));
    return out;
}

}  // namespace

// The offline tools align their output with the input by delay_samples(): it must be the lag at
// which each engine's output matches its input best (the engines apply real band gains, and
// DeepFilterNet's deep filter only a little phase, so the cross-correlation peaks there).
TEST(CreateDenoiser, EachEnginesDelayIsWhereItsOutputMatchesTheInput) {
    const auto input = test::speech_like(200 * FRAME_SIZE, 9);
    for (EngineKind kind : {EngineKind::RNNoise, EngineKind::DeepFilterNet}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto engine = create_denoiser(kind);
        ASSERT_TRUE(engine) << engine.error();
        const std::vector<float> out = run(**engine, input);
        std::size_t best_lag = 0;
        double best = -1.0;
        for (std::size_t lag = 0; lag <= 4 * FRAME_SIZE; ++lag) {
            double c = 0.0;
            for (std::size_t i = lag; i < input.size(); ++i) c += static_cast<double>(out[i]) * input[i - lag];
            if (c > best) best = c, best_lag = lag;
        }
        const std::size_t delay = (*engine)->delay_samples();
        EXPECT_EQ(delay, kind == EngineKind::RNNoise ? FRAME_SIZE : 3 * FRAME_SIZE);
        EXPECT_LE(best_lag > delay ? best_lag - delay : delay - best_lag, 24u) << "best lag " << best_lag;
    }
}

// Engines share only what is immutable (weights, prepared networks): one that has run for a while
// leaves a new one exactly as a fresh one, and its destruction disturbs none of the others.
TEST(CreateDenoiser, EnginesOfOneKindKeepTheirStreamsApart) {
    const auto input = test::speech_like(10 * FRAME_SIZE, 8);
    for (EngineKind kind : {EngineKind::RNNoise, EngineKind::DeepFilterNet}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto used = create_denoiser(kind);
        ASSERT_TRUE(used) << used.error();
        run(**used, test::noise(5 * FRAME_SIZE, 0.3, 1));
        auto a = create_denoiser(kind);
        auto b = create_denoiser(kind);
        ASSERT_TRUE(a && b);
        std::array<float, FRAME_SIZE> out_a, out_b, out_used;
        for (std::size_t f = 0; f < 10; ++f) {
            if (f == 4) used->reset();  // destroys the engine
            (*a)->process(frame_of(input, f), out_a);
            if (*used) (*used)->process(frame_of(input, f), out_used);
            (*b)->process(frame_of(input, f), out_b);
            for (std::size_t i = 0; i < FRAME_SIZE; ++i) ASSERT_EQ(out_a[i], out_b[i]) << "frame " << f << " sample " << i;
        }
    }
}

}  // namespace hushwave
