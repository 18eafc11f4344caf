// The engine, frame by frame, against an independent numpy model of its formulas
// (train/rnnoise/engine_ref.py, goldens written by train/rnnoise/make_engine_golden.py) on a
// recorded voice and on synthetic signals: pitch period and gain, the 42 features, the band
// energies Ex, Ep and the normalised correlation Exp, the smoothed gains, and the spectrum after
// the comb filter and the gains with the frame's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nn/golden.h"
#include "rnnoise/features.h"
#include "support/test_data.h"

namespace hushwave::rnnoise {
namespace {

const std::string DATA = test::data_path("rnnoise/data/");

// A 48 kHz mono 16-bit PCM WAV with the plain 44-byte header, as the generator writes it; the
// samples come back as their integer values (the engine's 16-bit range).
std::vector<float> read_pcm16(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(d.at(at)) | static_cast<unsigned char>(d.at(at + 1)) << 8); };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (d.size() < 44 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVEfmt ", 8) != 0 ||
        u16(20) != 1 || u16(22) != 1 || u32(24) != 48000 || u16(34) != 16 || std::memcmp(d.data() + 36, "data", 4) != 0 ||
        u32(40) + 44 != d.size())
        throw std::runtime_error(path + ": not the expected 48 kHz mono 16-bit WAV");
    std::vector<float> out(u32(40) / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(static_cast<std::int16_t>(u16(44 + 2 * i)));
    return out;
}

// Band energies of a spectrum with the triangular bands, written out here rather than taken from
// the engine, so that a fault in the engine's band code cannot hide in the check.
BandVector band_energies(const Spectrum& s) {
    BandVector out{};
    for (std::size_t i = 0; i + 1 < BAND_COUNT; ++i) {
        const int size = 4 * (BAND_EDGES[i + 1] - BAND_EDGES[i]);
        for (int j = 0; j < size; ++j) {
            const Complex& c = s.bins[static_cast<std::size_t>(4 * BAND_EDGES[i] + j)];
            const double p = static_cast<double>(c.re) * c.re + static_cast<double>(c.im) * c.im;
            const double f = static_cast<double>(j) / size;
            out[i] += static_cast<float>((1.0 - f) * p);
            out[i + 1] += static_cast<float>(f * p);
        }
    }
    out[0] *= 2.0f;
    out[BAND_COUNT - 1] *= 2.0f;
    return out;
}

// Largest error of one quantity over all frames, |got - want| / (|want| + floor) with the floor
// a fraction of the frame's largest |want| (energies span many decades within a frame) or an
// absolute floor (values of order 1).
struct Check {
    const char* name;
    double tolerance;
    double worst = 0.0;
    std::string where{};

    template <class Got>
    void frame(std::size_t t, const Got& got, const std::vector<float>& want, double relative_floor, double absolute_floor) {
        ASSERT_EQ(std::size(got), want.size()) << name;
        double peak = 0.0;
        for (float w : want) peak = std::max(peak, std::fabs(static_cast<double>(w)));
        const double floor = std::max(relative_floor * peak, absolute_floor);
        for (std::size_t k = 0; k < want.size(); ++k) {
            const double e = std::fabs(static_cast<double>(got[k]) - want[k]) / (std::fabs(static_cast<double>(want[k])) + floor);
            if (e > worst) {
                worst = e;
                where = "frame " + std::to_string(t) + " [" + std::to_string(k) + "]: " + std::to_string(got[k]) + " vs " + std::to_string(want[k]);
            }
        }
    }
    void expect() const {
        EXPECT_LE(worst, tolerance) << name << " worst at " << where;
        ::testing::Test::RecordProperty(std::string("worst_") + name, std::to_string(worst));
    }
};

std::vector<float> row(const test::GoldenTensor& g, std::size_t t) {
    std::size_t n = 1;
    for (std::size_t k = 1; k < g.shape.size(); ++k) n *= static_cast<std::size_t>(g.shape[k]);
    return {g.values.begin() + static_cast<long>(t * n), g.values.begin() + static_cast<long>((t + 1) * n)};
}

}  // namespace

// Tolerances: the model computes in float32 like the engine but takes its transforms in double
// precision and sums correlations in another order, so the two agree to a few float32 roundings,
// amplified where a formula divides (Exp, the pitch gain, the comb filter's ratios) and carried by
// the network's recurrent state along the stream. Each limit is 10 to 20 times the worst case
// measured; errors are relative, with a floor of a millionth of the frame's largest energy for
// the energies (they span ten decades within a frame) and an absolute floor of 1 for values of
// order 1. The period, an integer decision, must be equal on every frame.
TEST(EngineGolden, MatchesTheReferenceModelFrameByFrame) {
    for (const char* stream : {"speech", "synthetic"}) {
        SCOPED_TRACE(stream);
        const std::vector<float> input = read_pcm16(DATA + "engine_" + stream + ".wav");
        const auto golden = test::read_golden(DATA + "engine_" + stream + "_golden.bin");
        const std::size_t frames = input.size() / FRAME_SIZE;
        ASSERT_EQ(golden.at("period").values.size(), frames);

        // Measured worst cases (both streams): pitch gain 6e-5, vad 1.2e-6, features 1.1e-5, Ex and
        // Ep 2.5e-5, Exp 7e-6, gains 1.2e-6, output band energies 5e-5, spectrum 1.5e-5, output 1e-4.
        Check pitch_gain{"pitch_gain", 1e-3}, vad{"vad", 1e-4}, features{"features", 2e-4}, ex{"band_energy", 3e-4},
            ep{"pitch_energy", 3e-4}, exp{"pitch_correlation", 1e-4}, gains{"gains", 1e-4},
            out_energy{"output_band_energy", 1e-3}, spectrum{"spectrum", 3e-4}, output{"output", 2e-3};
        const auto& picked = golden.at("spectrum_frames").values;
        std::size_t next_pick = 0;

        auto st = DenoiseState::create();
        std::array<float, FRAME_SIZE> out{};
        for (std::size_t t = 0; t < frames; ++t) {
            SCOPED_TRACE("frame " + std::to_string(t));
            const float v = process_frame(*st, out, std::span<const float>(input.data() + t * FRAME_SIZE, FRAME_SIZE));
            // The period is an integer decision: it must be the same on every frame.
            ASSERT_EQ(st->pitch.last_period, static_cast<unsigned>(golden.at("period").values[t]));
            pitch_gain.frame(t, std::array{st->pitch.last_gain}, row(golden.at("pitch_gain"), t), 0.0, 1.0);
            vad.frame(t, std::array{v}, row(golden.at("vad"), t), 0.0, 1.0);
            features.frame(t, st->features, row(golden.at("features"), t), 0.0, 1.0);
            ex.frame(t, st->band_energy, row(golden.at("band_energy"), t), 1e-6, 1e-3);
            ep.frame(t, st->pitch_energy, row(golden.at("pitch_energy"), t), 1e-6, 1e-3);
            exp.frame(t, st->pitch_correlation, row(golden.at("pitch_correlation"), t), 0.0, 1.0);
            gains.frame(t, st->previous_gains, row(golden.at("gains"), t), 0.0, 1.0);
            out_energy.frame(t, band_energies(st->spectrum), row(golden.at("output_band_energy"), t), 1e-6, 1e-3);
            if (next_pick < picked.size() && static_cast<std::size_t>(picked[next_pick]) == t) {
                std::vector<float> bins(2 * BIN_COUNT);
                for (std::size_t k = 0; k < BIN_COUNT; ++k) {
                    bins[2 * k] = st->spectrum.bins[k].re;
                    bins[2 * k + 1] = st->spectrum.bins[k].im;
                }
                spectrum.frame(t, bins, row(golden.at("spectrum"), next_pick), 1e-2, 1e-3);
                output.frame(t, out, row(golden.at("output"), next_pick), 1e-2, 1e-3);
                ++next_pick;
            }
        }
        EXPECT_EQ(next_pick, picked.size());
        for (const Check* c : {&pitch_gain, &vad, &features, &ex, &ep, &exp, &gains, &out_energy, &spectrum, &output}) c->expect();
    }
}

namespace {

// The pitch stress signal of make_engine_golden.py (pitch_stress_signal), from the same integer
// arithmetic: pulse trains whose period, glide, level and noise change every 8 frames.
std::vector<float> pitch_stress_signal() {
    constexpr int SEGMENTS = 95, SEGMENT_FRAMES = 8;
    std::uint64_t state = 12345;
    std::int64_t next_pulse = 0, n = 0;
    std::vector<float> out;
    for (std::int64_t s = 0; s < SEGMENTS; ++s) {
        std::int64_t p0 = 62 + s * 97 % 700, slope = s % 5 - 2;
        const std::int64_t amp = 6000 + s * 1231 % 14000, shift = 3 + s % 4;
        if (s >= 45) {
            p0 = s % 2 == 0 ? 62 + s * 97 % 700 : 64 + s * 37 % 130;
            slope = s % 7 - 3;
        }
        for (std::int64_t f = 0; f < SEGMENT_FRAMES; ++f) {
            const std::int64_t period = std::max<std::int64_t>(40, p0 + slope * f);
            for (std::size_t i = 0; i < FRAME_SIZE; ++i, ++n) {
                state = (1103515245u * state + 12345u) & 0x7fffffffu;
                std::int64_t v = (static_cast<std::int64_t>((state >> 16) & 0x7fff) - 16384) >> shift;
                const std::int64_t k = n - next_pulse;
                if (k >= 0 && k < 4) {
                    const std::int64_t pulse[4] = {amp, -(amp / 2), amp / 4, -(amp / 8)};
                    v += pulse[k];
                    if (k == 3) next_pulse += period;
                }
                out.push_back(static_cast<float>(v));
            }
        }
    }
    return out;
}

}  // namespace

// The pitch estimator alone over 760 frames of changing pulse trains in noise, so that its
// decisions (coarse and fine picks, removal of multiples with both thresholds, the continuity
// terms, the sub-sample offsets) meet many different cases. Same period on every frame; pitch
// gain within 1e-3 (measured 2e-5).
TEST(EngineGolden, PitchEstimatorMatchesTheReferenceModelOnChangingPulseTrains) {
    const std::vector<float> input = pitch_stress_signal();
    const auto golden = test::read_golden(DATA + "engine_pitch_golden.bin");
    const std::size_t frames = input.size() / FRAME_SIZE;
    ASSERT_EQ(golden.at("period").values.size(), frames);
    auto st = DenoiseState::create();
    double worst = 0.0;
    for (std::size_t t = 0; t < frames; ++t) {
        push_frame(*st, std::span<const float>(input.data() + t * FRAME_SIZE, FRAME_SIZE));
        const int period = estimate_period(st->pitch, st->history);
        ASSERT_EQ(period, static_cast<int>(golden.at("period").values[t])) << "frame " << t;
        worst = std::max(worst, std::fabs(static_cast<double>(st->pitch.last_gain) - golden.at("pitch_gain").values[t]));
    }
    EXPECT_LT(worst, 1e-3);
    RecordProperty("worst_pitch_gain", std::to_string(worst));
}

}  // namespace hushwave::rnnoise
