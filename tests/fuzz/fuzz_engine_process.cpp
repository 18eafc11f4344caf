// libFuzzer target: each engine's `process` fed frames of arbitrary bit patterns (NaN, infinities,
// subnormals, huge values). Every output sample must be finite, and once clean audio follows, the
// output must come back to what a fresh engine gives for the same audio: a finding aborts.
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
// Clean frames after the hostile ones. The output of the last CHECKED of them must match a fresh
// engine's to within TOLERANCE (-40 dBFS; the clean signal's level is -17 dBFS).
constexpr std::size_t CLEAN_FRAMES = 100, CHECKED = 10;
constexpr float TOLERANCE = 0.01f;

using Frame = std::array<float, FRAME_SIZE>;

const std::vector<Frame>& clean_frames() {
    static const std::vector<Frame> frames = [] {
        std::vector<Frame> f(CLEAN_FRAMES);
        unsigned seed = 12345;
        for (std::size_t k = 0; k < CLEAN_FRAMES; ++k)
            for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
                seed = seed * 1664525u + 1013904223u;
                const double t = static_cast<double>(k * FRAME_SIZE + i) / 48000.0;
                f[k][i] = static_cast<float>(0.2 * std::sin(2.0 * M_PI * 220.0 * t)) +
                          (static_cast<float>(seed >> 9) / 8388608.0f - 0.5f) * 0.05f;
            }
        return f;
    }();
    return frames;
}

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_engine_process: %s\n", what);
    std::abort();
}

// What `d` gives for the clean frames after `hostile` frames (checked for finiteness on the way).
std::vector<Frame> run(Denoiser& d, const std::vector<Frame>& hostile) {
    Frame out{};
    for (const Frame& f : hostile) {
        d.process(f, out);
        for (float s : out)
            if (!std::isfinite(s)) fail("non-finite output for a hostile frame");
    }
    std::vector<Frame> result;
    for (const Frame& f : clean_frames()) {
        d.process(f, out);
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

// The clean run after `count` frames of silence, per engine, computed once.
const std::vector<Frame>& reference(bool deep, std::size_t count) {
    static std::array<std::array<std::vector<Frame>, MAX_FRAMES + 1>, 2> cache;
    std::vector<Frame>& r = cache[deep][count];
    if (r.empty()) {
        const std::vector<Frame> silence(count, Frame{});
        if (deep) {
            deepfilter_engine().reset();
            r = run(deepfilter_engine(), silence);
        } else {
            rnnoise::RnnoiseDenoiser d;
            r = run(d, silence);
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool deep = (data[0] & 1) != 0;
    const std::size_t floats = std::min((size - 1) / sizeof(float), MAX_FRAMES * FRAME_SIZE);
    std::vector<Frame> hostile((floats + FRAME_SIZE - 1) / FRAME_SIZE, Frame{});
    for (std::size_t k = 0; k < floats; ++k) std::memcpy(&hostile[k / FRAME_SIZE][k % FRAME_SIZE], data + 1 + k * sizeof(float), sizeof(float));

    const std::vector<Frame>& expected = reference(deep, hostile.size());
    std::vector<Frame> got;
    if (deep) {
        deepfilter_engine().reset();
        got = run(deepfilter_engine(), hostile);
    } else {
        rnnoise::RnnoiseDenoiser d;
        got = run(d, hostile);
    }
    for (std::size_t k = CLEAN_FRAMES - CHECKED; k < CLEAN_FRAMES; ++k)
        for (std::size_t i = 0; i < FRAME_SIZE; ++i)
            if (!(std::fabs(got[k][i] - expected[k][i]) <= TOLERANCE)) fail("the engine did not recover from hostile frames");
    return 0;
}
