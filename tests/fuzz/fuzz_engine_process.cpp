// libFuzzer target: each engine's `process` fed frames of arbitrary bit patterns (NaN, infinities,
// subnormals, huge values). Every output sample must be finite, also for the clean audio that
// follows; for RNNoise, between 1 and 1.5 s after the hostile frames, the clean audio must moreover
// come out closer to what a fresh engine gives than the audio itself is loud (error energy below
// the signal's: a poisoned state, such as the 1e14 GRU state an unclamped 1e30 sample used to
// cause, misses that by far). The closer match (-20 dB) that the worker's burst test asks after a
// single burst does not hold for every four-frame input: a few frames of full-scale noise stay in
// RNNoise's recurrent memory longer. DeepFilterNet's full recovery check would cost seconds a
// run; the burst test covers it. A finding aborts.
//
// Input: byte 0 picks the engine (even: RNNoise, odd: DeepFilterNet); the rest are raw floats,
// up to four frames (a partial last frame is padded with zeros).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "deepfilter/deepfilter_denoiser.h"
#include "rnnoise/rnnoise_denoiser.h"

using namespace hushwave;

namespace {

constexpr std::size_t MAX_FRAMES = 4;
// Clean frames after the hostile ones: RNNoise's last CHECKED of them are compared.
constexpr std::size_t CLEAN_FRAMES = 150, CHECKED = 50, DEEP_CLEAN_FRAMES = 30;

using Frame = std::array<float, FRAME_SIZE>;

const std::vector<Frame>& clean_frames() {
    static const std::vector<Frame> frames = [] {
        // Speech-like: a voiced sound with a gliding pitch in syllables with pauses, in noise.
        std::vector<Frame> f(CLEAN_FRAMES);
        unsigned seed = 12345;
        double phase = 0.0;
        for (std::size_t k = 0; k < CLEAN_FRAMES; ++k)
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

// What `d` gives for the first `clean` clean frames after `hostile` frames (all checked for
// finiteness on the way).
std::vector<Frame> run(Denoiser& d, const std::vector<Frame>& hostile, std::size_t clean) {
    Frame out{};
    for (const Frame& f : hostile) {
        d.process(f, out);
        for (float s : out)
            if (!std::isfinite(s)) fail("non-finite output for a hostile frame");
    }
    std::vector<Frame> result;
    for (std::size_t k = 0; k < clean; ++k) {
        d.process(clean_frames()[k], out);
        for (float s : out)
            if (!std::isfinite(s)) fail("non-finite output for a clean frame");
        result.push_back(out);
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

// RNNoise's clean run after `count` frames of silence, computed once.
const std::vector<Frame>& reference(std::size_t count) {
    static std::array<std::vector<Frame>, MAX_FRAMES + 1> cache;
    std::vector<Frame>& r = cache[count];
    if (r.empty()) {
        rnnoise::RnnoiseDenoiser d;
        r = run(d, std::vector<Frame>(count, Frame{}), CLEAN_FRAMES);
    }
    return r;
}

}  // namespace

// The DeepFilterNet engine (unpacking and preparing three networks) and the RNNoise references are
// built once, before any input, so that their cost does not count against an input's time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)deepfilter_engine();
    for (std::size_t count = 0; count <= MAX_FRAMES; ++count) (void)reference(count);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool deep = (data[0] & 1) != 0;
    const std::size_t floats = std::min((size - 1) / sizeof(float), MAX_FRAMES * FRAME_SIZE);
    std::vector<Frame> hostile((floats + FRAME_SIZE - 1) / FRAME_SIZE, Frame{});
    for (std::size_t k = 0; k < floats; ++k)
        std::memcpy(&hostile[k / FRAME_SIZE][k % FRAME_SIZE], data + 1 + k * sizeof(float), sizeof(float));

    if (deep) {
        deepfilter_engine().reset();
        (void)run(deepfilter_engine(), hostile, DEEP_CLEAN_FRAMES);
        return 0;
    }
    rnnoise::RnnoiseDenoiser d;
    const std::vector<Frame> got = run(d, hostile, CLEAN_FRAMES);
    const std::vector<Frame>& expected = reference(hostile.size());
    double error = 0.0, energy = 0.0;
    for (std::size_t k = CLEAN_FRAMES - CHECKED; k < CLEAN_FRAMES; ++k)
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
            const double e = got[k][i] - expected[k][i];
            error += e * e;
            energy += static_cast<double>(expected[k][i]) * expected[k][i];
        }
    if (!(error <= energy)) fail("RNNoise did not recover from hostile frames");
    return 0;
}
