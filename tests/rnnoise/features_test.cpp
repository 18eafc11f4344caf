#include "rnnoise/features.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "rnnoise/table_builder.h"
#include "rnnoise/util.h"
#include "support/signals.h"

namespace hushwave::rnnoise {
namespace {

bool all_zero(std::span<const float> v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// The band-energy sum of a history holding `signal` in its newest window.
float energy_of(DenoiseState& st) {
    Spectrum s;
    BandVector e{};
    windowed_spectrum(st.transforms, st.history, 0, st.scratch, s, e);
    float sum = 0.0f;
    for (float v : e) sum += v;
    return sum;
}

}  // namespace

TEST(ProcessFrame, ZeroFrameOnAFreshStateIsSilent) {
    auto st = DenoiseState::create();
    std::array<float, FRAME_SIZE> in{}, out;
    out.fill(1.0f);
    EXPECT_EQ(process_frame(*st, out, in), 0.0f);
    EXPECT_TRUE(all_zero(out));
    EXPECT_EQ(st->pitch.last_period, 766u);
    EXPECT_EQ(st->pitch.last_gain, 0.0f);
    EXPECT_EQ(st->cepstrum_index, 0u);
    EXPECT_TRUE(all_zero(st->network.vad_state));
    EXPECT_TRUE(all_zero(st->previous_gains));
}

TEST(ProcessFrame, SilenceThresholdOnBothSides) {
    const auto tone = test::sine(HISTORY_LEN, 1000.0, 1.0);
    auto st = DenoiseState::create();
    std::copy(tone.begin(), tone.end(), st->history.begin());
    const float unit_energy = energy_of(*st);
    for (const auto& [factor, silent] : {std::pair{0.999f, true}, std::pair{1.001f, false}}) {
        SCOPED_TRACE(factor);
        const float amplitude = std::sqrt(0.04f * factor / unit_energy);
        auto s = DenoiseState::create();
        for (std::size_t i = 0; i < HISTORY_LEN; ++i) s->history[i] = tone[i] * amplitude;
        EXPECT_EQ(compute_features(*s), silent);
        EXPECT_EQ(all_zero(s->features), silent);
        EXPECT_EQ(s->cepstrum_index, silent ? 0u : 1u);
    }
}

TEST(ProcessFrame, SilentFramePassesTheHighPassedInputOneFrameLate) {
    // Quiet enough to stay below the silence threshold on every frame.
    const auto input = test::noise(6 * FRAME_SIZE, 0.05, 3);
    auto st = DenoiseState::create();
    auto reference = DenoiseState::create();
    std::vector<float> out(input.size()), highpassed(input.size());
    for (std::size_t f = 0; f < 6; ++f) {
        const std::span<const float> frame(input.data() + f * FRAME_SIZE, FRAME_SIZE);
        EXPECT_EQ(process_frame(*st, std::span<float>(out.data() + f * FRAME_SIZE, FRAME_SIZE), frame), 0.0f);
        highpass_into_history(*reference, frame);
        std::copy_n(reference->history.end() - FRAME_SIZE, FRAME_SIZE, highpassed.begin() + static_cast<long>(f * FRAME_SIZE));
    }
    for (std::size_t i = FRAME_SIZE; i < out.size(); ++i) ASSERT_NEAR(out[i], highpassed[i - FRAME_SIZE], 1e-5f) << i;
}

TEST(ProcessFrame, HighPassRemovesDcAndKeepsSpeechBand) {
    auto st = DenoiseState::create();
    std::vector<float> dc(FRAME_SIZE, 1000.0f);
    for (int f = 0; f < 100; ++f) highpass_into_history(*st, dc);
    EXPECT_LT(std::fabs(st->history.back()), 1.0f);
    auto st2 = DenoiseState::create();
    const auto tone = test::sine(100 * FRAME_SIZE, 1000.0, 1000.0);
    for (int f = 0; f < 100; ++f) highpass_into_history(*st2, std::span<const float>(tone.data() + f * FRAME_SIZE, FRAME_SIZE));
    const float peak = *std::max_element(st2->history.end() - FRAME_SIZE, st2->history.end());
    EXPECT_NEAR(peak, 1000.0f, 5.0f);
}

TEST(ProcessFrame, GainsFallByAtMost40PercentPerFrame) {
    // Zero weights: every layer outputs its bias, so the gain layer gives sigmoid(-128/256) ≈ 0.3775.
    const auto table = test::standard_table(22, 0, -128);
    std::optional<NoiseModel> model = NoiseModel::from_bytes(table);
    ASSERT_TRUE(model);
    auto st = DenoiseState::create(*model);
    st->previous_gains.fill(1.0f);
    const auto loud = test::noise(3 * FRAME_SIZE, 3000.0, 5);
    std::array<float, FRAME_SIZE> out;
    const float floor = sigmoid_approx(-0.5f);
    process_frame(*st, out, std::span<const float>(loud.data(), FRAME_SIZE));
    for (float g : st->previous_gains) EXPECT_FLOAT_EQ(g, 0.6f);
    process_frame(*st, out, std::span<const float>(loud.data() + FRAME_SIZE, FRAME_SIZE));
    for (float g : st->previous_gains) EXPECT_FLOAT_EQ(g, floor);  // 0.36 would be below the network's gain
}

TEST(ProcessFrame, CepstrumRingWraps) {
    auto st = DenoiseState::create();
    const auto loud = test::noise(9 * FRAME_SIZE, 3000.0, 9);
    std::array<float, FRAME_SIZE> out;
    for (std::size_t f = 0; f < 9; ++f) process_frame(*st, out, std::span<const float>(loud.data() + f * FRAME_SIZE, FRAME_SIZE));
    EXPECT_EQ(st->cepstrum_index, 1u);
    // With the ring full, the delta features read slots 0, 7 and 6.
    const auto& ring = st->cepstrum_history;
    EXPECT_FLOAT_EQ(st->features[22], ring[0][0] - ring[6][0]);
    EXPECT_FLOAT_EQ(st->features[28], ring[0][0] - 2.0f * ring[7][0] + ring[6][0]);
}

// With every gain 1.0 the comb filter does nothing (Exp < 1 in every band, so r = 0), the
// renormalisation is 1 and the output is the high-passed input one frame late, with everything
// from 20 kHz up removed: here a 22 kHz tone vanishes and the tones below stay.
TEST(ProcessFrame, UnitGainsGiveTheHighPassedInputOneFrameLateBelow20kHz) {
    constexpr std::size_t frames = 24;
    std::vector<float> low(frames * FRAME_SIZE, 0.0f);
    for (double hz : {173.3, 1031.7, 4123.9, 11057.1, 17477.7}) test::add(low, test::sine(low.size(), hz, 2000.0));
    std::vector<float> input = low;
    test::add(input, test::sine(input.size(), 22000.0, 3000.0));

    auto st = DenoiseState::create();
    auto highpassed = DenoiseState::create();  // the high-pass alone, on the tones below 20 kHz
    std::array<float, GAIN_COUNT> ones;
    ones.fill(1.0f);
    std::vector<float> out(input.size()), expected(input.size());
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t at = f * FRAME_SIZE;
        push_frame(*st, std::span<const float>(input.data() + at, FRAME_SIZE));
        ASSERT_FALSE(compute_features(*st));
        for (float e : st->pitch_correlation) ASSERT_LT(e, 1.0f);
        apply_band_gains(*st, ones);
        synthesize(st->transforms, st->spectrum, st->scratch, st->overlap, std::span<float>(out.data() + at, FRAME_SIZE));
        highpass_into_history(*highpassed, std::span<const float>(low.data() + at, FRAME_SIZE));
        std::copy_n(highpassed->history.end() - FRAME_SIZE, FRAME_SIZE, expected.begin() + static_cast<long>(at));
    }
    double worst = 0.0;
    // From the third output frame on: the first two hold the sudden start of the tones, whose
    // spectrum reaches above 20 kHz.
    for (std::size_t i = 2 * FRAME_SIZE; i < out.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(out[i]) - expected[i - FRAME_SIZE]));
    EXPECT_LT(worst, 0.5) << "with tones of amplitude 2000 (measured 0.1: float32 rounding of the transforms)";
}

// The comb filter mixes in the full pitch spectrum (r = 1) only where Exp exceeds the gain
// strictly: a gain equal to Exp takes the formula, as a gain just above it does, and differs
// from a gain just below it.
TEST(ProcessFrame, CombFilterTakesFullStrengthOnlyWhereExpExceedsTheGain) {
    auto signal = test::pulse_train(6 * FRAME_SIZE, 200, 8000.0f);
    test::add(signal, test::noise(signal.size(), 300.0, 4));
    auto filtered = [&](auto nudge) {
        auto st = DenoiseState::create();
        std::array<float, FRAME_SIZE> out;
        for (std::size_t f = 0; f + 1 < 6; ++f) process_frame(*st, out, std::span<const float>(signal.data() + f * FRAME_SIZE, FRAME_SIZE));
        push_frame(*st, std::span<const float>(signal.data() + 5 * FRAME_SIZE, FRAME_SIZE));
        EXPECT_FALSE(compute_features(*st));
        std::array<float, GAIN_COUNT> g;
        for (std::size_t i = 0; i < GAIN_COUNT; ++i) g[i] = nudge(std::clamp(st->pitch_correlation[i], 0.05f, 0.95f));
        apply_band_gains(*st, g);
        return st->spectrum;
    };
    const Spectrum equal = filtered([](float e) { return e; });
    const Spectrum above = filtered([](float e) { return std::nextafter(e, 2.0f); });
    const Spectrum below = filtered([](float e) { return std::nextafter(e, -1.0f); });
    double to_above = 0.0, to_below = 0.0, peak = 0.0;
    for (std::size_t k = 0; k < BIN_COUNT; ++k) {
        peak = std::max(peak, static_cast<double>(std::hypot(equal.bins[k].re, equal.bins[k].im)));
        to_above = std::max(to_above, static_cast<double>(std::hypot(equal.bins[k].re - above.bins[k].re, equal.bins[k].im - above.bins[k].im)));
        to_below = std::max(to_below, static_cast<double>(std::hypot(equal.bins[k].re - below.bins[k].re, equal.bins[k].im - below.bins[k].im)));
    }
    EXPECT_LT(to_above, 1e-6 * peak);  // measured 2e-7
    EXPECT_GT(to_below, 1e-4 * peak);  // measured 4e-4
}

// Pulse trains at the shortest and the longest period the estimator returns: feature 40 is
// 0.01·(period − 300), so −2.4 and 4.67.
TEST(ProcessFrame, Feature40AtTheExtremePeriods) {
    struct Case {
        std::size_t pulse_period;
        unsigned period;
        float feature;
    };
    for (const Case& c : {Case{60, 60, -2.4f}, Case{800, 767, 4.67f}}) {
        SCOPED_TRACE(c.pulse_period);
        auto st = DenoiseState::create();
        const auto signal = test::pulse_train(12 * FRAME_SIZE, c.pulse_period, 10000.0f);
        std::array<float, FRAME_SIZE> out;
        for (std::size_t f = 0; f < 12; ++f) process_frame(*st, out, std::span<const float>(signal.data() + f * FRAME_SIZE, FRAME_SIZE));
        EXPECT_EQ(st->pitch.last_period, c.period);
        EXPECT_FLOAT_EQ(st->features[40], c.feature);
    }
}

// A state poisoned by a NaN (the engine alone does not clean its input) and then reset behaves
// exactly as a fresh one.
TEST(DenoiseState, ResetGivesAFreshStateBack) {
    auto signal = test::noise(30 * FRAME_SIZE, 3000.0, 8);
    test::add(signal, test::pulse_train(signal.size(), 240, 10000.0f));
    auto used = DenoiseState::create();
    std::vector<float> out(FRAME_SIZE), fresh_out(FRAME_SIZE);
    std::vector<float> poison(signal.begin(), signal.begin() + FRAME_SIZE);
    poison[7] = std::numeric_limits<float>::quiet_NaN();
    for (int f = 0; f < 3; ++f) process_frame(*used, out, poison);
    ASSERT_TRUE(std::isnan(used->highpass_mem[0]) || std::isnan(used->highpass_mem[1]));
    used->reset();
    auto fresh = DenoiseState::create();
    for (std::size_t f = 0; f < 30; ++f) {
        const std::span<const float> frame(signal.data() + f * FRAME_SIZE, FRAME_SIZE);
        process_frame(*used, out, frame);
        process_frame(*fresh, fresh_out, frame);
        ASSERT_EQ(out, fresh_out) << "frame " << f;
    }
}

TEST(ProcessFrameDeathTest, WrongInputLengthStops) {
    for (std::size_t n : {479u, 481u}) {
        SCOPED_TRACE(n);
        auto st = DenoiseState::create();
        std::vector<float> in(n, 0.0f), out(FRAME_SIZE);
        EXPECT_DEATH(process_frame(*st, out, in), "assertion failed: input\\.len\\(\\) == FRAME_SIZE");
    }
}

}  // namespace hushwave::rnnoise
