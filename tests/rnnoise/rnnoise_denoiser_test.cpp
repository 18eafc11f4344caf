#include "rnnoise/rnnoise_denoiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>
#include <limits>

#include "support/signals.h"

namespace hushwave::rnnoise {
namespace {

std::span<const float, FRAME_SIZE> frame_of(const std::vector<float>& x, std::size_t f) {
    return std::span<const float, FRAME_SIZE>(x.data() + f * FRAME_SIZE, FRAME_SIZE);
}

std::vector<float> through_adapter(const std::vector<float>& x) {
    RnnoiseDenoiser d;
    std::vector<float> out(x.size());
    for (std::size_t f = 0; f < x.size() / FRAME_SIZE; ++f)
        d.process(frame_of(x, f), std::span<float, FRAME_SIZE>(out.data() + f * FRAME_SIZE, FRAME_SIZE));
    return out;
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

// After input a microphone should not deliver (held at an offset, a full-scale square wave,
// clipping) the engine is back where the undisturbed run is within two seconds of the end: the
// error, over the following second, at least 20 dB below the output. A DC step used to leave it
// 10 dB off for 14 s and more: the high-pass filter rings for 100 ms when the offset ends, which
// drove a slowly decaying unit of the network's recurrent state far out.
TEST(RnnoiseDenoiser, RecoversWithinTwoSecondsAfterOffsetsSquareWavesAndClipping) {
    constexpr std::size_t RATE = 48000;
    const std::vector<float> clean = test::speech_like(9 * RATE, 21);
    const std::vector<float> reference = through_adapter(clean);
    enum class Kind { held, added, square, clipped };
    struct Case {
        const char* name;
        Kind kind;
        float level;
        double seconds;
    };
    const Case cases[] = {
        {"DC +1.0, 0.1 s", Kind::held, 1.0f, 0.1},   {"DC +1.0, 0.5 s", Kind::held, 1.0f, 0.5},
        {"DC +1.0, 2 s", Kind::held, 1.0f, 2.0},     {"DC -0.6, 0.5 s", Kind::held, -0.6f, 0.5},
        {"DC +0.3, 0.1 s", Kind::held, 0.3f, 0.1},   {"DC +0.3, 2 s", Kind::held, 0.3f, 2.0},
        {"speech on +0.3, 0.5 s", Kind::added, 0.3f, 0.5},
        {"square 100 Hz full scale, 0.5 s", Kind::square, 1.0f, 0.5},
        {"clipped ×50, 0.5 s", Kind::clipped, 1.0f, 0.5},
    };
    for (const Case& c : cases)
        for (const std::size_t onset : {3 * RATE, 3 * RATE + 6247}) {  // on a frame boundary and within a frame
            SCOPED_TRACE(std::string(c.name) + ", onset " + std::to_string(onset));
            std::vector<float> input = clean;
            const std::size_t end = onset + static_cast<std::size_t>(c.seconds * RATE);
            for (std::size_t i = onset; i < end; ++i) {
                switch (c.kind) {
                    case Kind::held: input[i] = c.level; break;
                    case Kind::added: input[i] += c.level; break;
                    case Kind::square: input[i] = (i / 240) % 2 ? c.level : -c.level; break;
                    case Kind::clipped: input[i] = std::clamp(50.0f * input[i], -1.0f, 1.0f); break;
                }
            }
            const std::vector<float> out = through_adapter(input);
            double error = 0.0, energy = 0.0;
            for (std::size_t i = end + 2 * RATE; i < end + 3 * RATE; ++i) {
                error += (out[i] - reference[i]) * (out[i] - reference[i]);
                energy += reference[i] * reference[i];
            }
            EXPECT_LT(10.0 * std::log10(error / energy), -20.0);
        }
}

// A microphone with a steady offset, and speech that rides on it: nothing is held at a level long
// enough to count as a DC step, so the adapter is the engine bit for bit.
TEST(RnnoiseDenoiser, LeavesASteadyOffsetUnderSpeechAlone) {
    std::vector<float> input = test::speech_like(300 * FRAME_SIZE, 8);
    for (float& s : input) s += 0.1f;
    auto engine = DenoiseState::create();
    const std::vector<float> out = through_adapter(input);
    std::array<float, FRAME_SIZE> scaled, engine_out;
    for (std::size_t f = 0; f < 300; ++f) {
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) scaled[i] = input[f * FRAME_SIZE + i] * 32768.0f;
        process_frame(*engine, engine_out, scaled);
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) ASSERT_EQ(out[f * FRAME_SIZE + i], engine_out[i] / 32768.0f) << f << ":" << i;
    }
}

}  // namespace hushwave::rnnoise
