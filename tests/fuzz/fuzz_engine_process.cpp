// libFuzzer target: each engine's `process` fed hostile input, then clean speech-like audio.
// Every output sample must be finite, for the hostile frames and the clean ones after them. For
// RNNoise moreover:
//   - after raw frames (arbitrary bit patterns: NaN, infinities, subnormals, huge values), what
//     comes out for them and for 0.1 s of clean frames after them is, bit for bit, what the same
//     frames give with their samples cleaned beforehand (NaN and infinities 0, levels clamped to
//     ±1): no hostile value gets past the cleaning into a state that lives on (such as the 1e14
//     GRU state an unclamped 1e30 sample used to cause). How the engine comes back from loud
//     cleaned input is the next check's;
//   - after a held offset, a square wave or a clipped burst of 0.1 to 2 s, within 2 s it is back
//     to what a fresh engine gives for the same clean audio, to an error 20 dB below the output (a
//     DC step used to leave it 10 dB off for 14 s and more).
// DeepFilterNet's recovery is the worker's burst test's to check; here its output must stay
// finite. A finding aborts.
//
// Input: byte 0 picks the engine (bit 0: RNNoise 0, DeepFilterNet 1) and the kind of input
// (bit 1: 0 raw frames, 1 a pattern). Raw: the rest are floats, up to four frames (a partial last
// frame is padded with zeros). Pattern: byte 1 the shape (mod 3: offset, square wave, clipped
// speech), byte 2 the level (0 .. 255 -> -1.2 .. 1.2 of full scale; beyond 1 is clamped on the
// way in), byte 3 the length in frames (10 + byte 3 mod 191, 0.1 to 2 s; DeepFilterNet at most
// 0.1 s), byte 4 the square wave's half period in samples (1 + byte 4).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "deepfilter/deepfilter_denoiser.h"
#include "engine/sample_guard.h"
#include "rnnoise/rnnoise_denoiser.h"

using namespace hushwave;

namespace {

constexpr std::size_t MAX_RAW_FRAMES = 4;
// Clean frames after raw frames; after a pattern, the last PATTERN_CHECKED of them compared.
constexpr std::size_t RAW_CLEAN = 10;
constexpr std::size_t PATTERN_CLEAN = 210, PATTERN_CHECKED = 10;  // frames 200 .. 209: 2 s after
constexpr std::size_t DEEP_CLEAN = 4, DEEP_MAX_PATTERN = 10;

using Frame = std::array<float, FRAME_SIZE>;

// Speech-like: a voiced sound with a gliding pitch in syllables with pauses, in noise.
const std::vector<Frame>& clean_frames() {
    static const std::vector<Frame> frames = [] {
        std::vector<Frame> f(PATTERN_CLEAN);
        unsigned seed = 12345;
        double phase = 0.0;
        for (std::size_t k = 0; k < f.size(); ++k)
            for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
                seed = seed * 1664525u + 1013904223u;
                const double t = static_cast<double>(k * FRAME_SIZE + i) / 48000.0;
                phase += 2.0 * M_PI * (140.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * t)) / 48000.0;
                const double syllable = std::max(0.0, std::sin(2.0 * M_PI * 3.0 * t));
                double voiced = 0.0;
                for (int h = 1; h <= 10; ++h) voiced += std::sin(h * phase) / h;
                f[k][i] = static_cast<float>(0.15 * syllable * syllable * voiced) +
                          (static_cast<float>(seed >> 9) / 8388608.0f - 0.5f) * 0.07f;
            }
        return f;
    }();
    return frames;
}

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_engine_process: %s\n", what);
    std::abort();
}

// What `d` gives for the first `clean` clean frames after the hostile frames (all checked for
// finiteness on the way).
std::vector<Frame> run(Denoiser& d, const std::vector<Frame>& hostile, std::size_t clean) {
    Frame out{};
    for (const Frame& f : hostile) {
        d.process(f, out);
        for (float s : out)
            if (!std::isfinite(s)) fail("non-finite output for a hostile frame");
    }
    std::vector<Frame> result(clean);
    for (std::size_t k = 0; k < clean; ++k) {
        d.process(clean_frames()[k], result[k]);
        for (float s : result[k])
            if (!std::isfinite(s)) fail("non-finite output for a clean frame");
    }
    return result;
}

deepfilter::DeepFilterDenoiser& deepfilter_engine() {
    static std::unique_ptr<deepfilter::DeepFilterDenoiser> d = [] {
        auto built = deepfilter::DeepFilterDenoiser::create();
        if (!built) fail("DeepFilterNet failed to build");
        return std::move(*built);
    }();
    return *d;
}

// A fresh RNNoise engine's output for the clean frames, computed once.
const std::vector<Frame>& fresh_reference() {
    static const std::vector<Frame> r = [] {
        rnnoise::RnnoiseDenoiser d;
        return run(d, {}, PATTERN_CLEAN);
    }();
    return r;
}

// Error energy against the fresh engine over frames [first, first + count), in dB of the fresh output's.
double error_db(const std::vector<Frame>& got, std::size_t first, std::size_t count) {
    double error = 0.0, energy = 0.0;
    for (std::size_t k = first; k < first + count; ++k)
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
            const double ref = fresh_reference()[k][i];
            error += (got[k][i] - ref) * (got[k][i] - ref);
            energy += ref * ref;
        }
    return 10.0 * std::log10(error / energy);
}

std::vector<Frame> pattern(const std::uint8_t* data, std::size_t size, bool deep) {
    std::uint8_t b[4] = {};
    std::memcpy(b, data, std::min<std::size_t>(size, 4));
    const int shape = b[0] % 3;
    const float level = (static_cast<float>(b[1]) / 255.0f * 2.0f - 1.0f) * 1.2f;
    std::size_t frames = 10 + b[2] % 191;
    if (deep) frames = std::min(frames, DEEP_MAX_PATTERN);
    const std::size_t half_period = 1 + b[3];
    std::vector<Frame> out(frames);
    for (std::size_t k = 0; k < frames; ++k)
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
            const std::size_t n = k * FRAME_SIZE + i;
            const float speech = clean_frames()[k % clean_frames().size()][i];
            out[k][i] = shape == 0   ? level
                        : shape == 1 ? ((n / half_period) % 2 ? level : -level)
                                     : std::clamp(speech * 50.0f, -1.0f, 1.0f) * level;
        }
    return out;
}

}  // namespace

// The DeepFilterNet engine (unpacking and preparing three networks) and the RNNoise reference are
// built once, before any input, so that their cost does not count against an input's time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)deepfilter_engine();
    (void)fresh_reference();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool deep = (data[0] & 1) != 0;
    const bool patterned = (data[0] & 2) != 0;
    std::vector<Frame> hostile;
    if (patterned) {
        hostile = pattern(data + 1, size - 1, deep);
    } else {
        const std::size_t floats = std::min((size - 1) / sizeof(float), MAX_RAW_FRAMES * FRAME_SIZE);
        hostile.assign((floats + FRAME_SIZE - 1) / FRAME_SIZE, Frame{});
        for (std::size_t k = 0; k < floats; ++k)
            std::memcpy(&hostile[k / FRAME_SIZE][k % FRAME_SIZE], data + 1 + k * sizeof(float), sizeof(float));
    }

    if (deep) {
        deepfilter_engine().reset();
        (void)run(deepfilter_engine(), hostile, DEEP_CLEAN);
        return 0;
    }
    if (patterned) {
        rnnoise::RnnoiseDenoiser d;
        const std::vector<Frame> got = run(d, hostile, PATTERN_CLEAN);
        if (!(error_db(got, PATTERN_CLEAN - PATTERN_CHECKED, PATTERN_CHECKED) < -20.0))
            fail("RNNoise was not back within 2 s of a held offset, square wave or clipped burst");
    } else {
        std::vector<Frame> cleaned = hostile;
        for (Frame& f : cleaned) std::transform(f.begin(), f.end(), f.begin(), clean_sample);
        rnnoise::RnnoiseDenoiser with_hostile, with_cleaned;
        Frame a{}, b{};
        for (std::size_t k = 0; k < hostile.size() + RAW_CLEAN; ++k) {
            const bool in_hostile = k < hostile.size();
            with_hostile.process(in_hostile ? hostile[k] : clean_frames()[k - hostile.size()], a);
            with_cleaned.process(in_hostile ? cleaned[k] : clean_frames()[k - hostile.size()], b);
            for (float s : a)
                if (!std::isfinite(s)) fail("non-finite output");
            if (std::memcmp(a.data(), b.data(), sizeof a) != 0) fail("RNNoise's output differs from that of the cleaned input");
        }
    }
    return 0;
}
