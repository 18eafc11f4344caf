#include "rnnoise/rnnoise_denoiser.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "support/signals.h"

namespace hushwave::rnnoise {
namespace {

std::span<const float, FRAME_SIZE> frame_of(const std::vector<float>& x, std::size_t f) {
    return std::span<const float, FRAME_SIZE>(x.data() + f * FRAME_SIZE, FRAME_SIZE);
}

}  // namespace

// The adapter is the engine with ×32768 before and ×2^-15 after, bit for bit, and writes every sample.
TEST(RnnoiseDenoiser, ScalesIntoAndOutOfThe16BitRange) {
    RnnoiseDenoiser d;
    auto engine = DenoiseState::create();
    auto input = test::noise(12 * FRAME_SIZE, 0.05, 21);
    test::add(input, test::sine(input.size(), 220.0, 0.2));
    std::array<float, FRAME_SIZE> scaled, engine_out, out;
    for (std::size_t f = 0; f < 12; ++f) {
        const auto frame = frame_of(input, f);
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) scaled[i] = frame[i] * 32768.0f;
        process_frame(*engine, engine_out, scaled);
        out.fill(std::numeric_limits<float>::quiet_NaN());
        d.process(frame, out);
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) ASSERT_EQ(out[i], engine_out[i] / 32768.0f) << f << ":" << i;
    }
}

// A sample no device should deliver is replaced before it reaches the engine's memories: NaN and
// infinities by 0, levels beyond full scale by ±1. The whole stream then equals, bit for bit, that
// of the same input with those replacements made beforehand (a fresh engine given only such
// samples stays silent).
TEST(RnnoiseDenoiser, BadSamplesAreReplacedExactlyBeforeTheEngineSeesThem) {
    constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN(), INF = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        float bad, replacement;
        std::size_t first_frame;  // 0: the stream starts with a frame of it
    };
    const Case cases[] = {
        {"NaN", NAN_F, 0.0f, 3}, {"+Inf", INF, 0.0f, 3},   {"-Inf", -INF, 0.0f, 3},
        {"1e30", 1e30f, 1.0f, 3}, {"-7", -7.0f, -1.0f, 3}, {"NaN from the start", NAN_F, 0.0f, 0},
    };
    const auto clean = test::speech_like(10 * FRAME_SIZE, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> bad = clean, replaced = clean;
        // A whole frame of it, then single samples in later frames.
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) bad[c.first_frame * FRAME_SIZE + i] = c.bad, replaced[c.first_frame * FRAME_SIZE + i] = c.replacement;
        for (std::size_t at : {5 * FRAME_SIZE + 17, 7 * FRAME_SIZE + 479}) bad[at] = c.bad, replaced[at] = c.replacement;
        RnnoiseDenoiser with_bad, with_replaced;
        std::array<float, FRAME_SIZE> got, want;
        for (std::size_t f = 0; f < 10; ++f) {
            got.fill(NAN_F);
            with_bad.process(frame_of(bad, f), got);
            with_replaced.process(frame_of(replaced, f), want);
            for (std::size_t i = 0; i < FRAME_SIZE; ++i) ASSERT_EQ(got[i], want[i]) << "frame " << f << " sample " << i;
            if (f == 0 && c.first_frame == 0) {
                for (float s : got) ASSERT_EQ(s, 0.0f);
            }
        }
    }
}

}  // namespace hushwave::rnnoise
