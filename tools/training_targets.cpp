#include "training_targets.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "rnnoise/features.h"

namespace hushwave::training {

using rnnoise::BAND_COUNT;
using rnnoise::BAND_EDGES;

namespace {

// The engine works in the 16-bit sample range; the adapter scales by 32768 the same way.
constexpr float SAMPLE_SCALE = 32768.0f;
constexpr float BAND_EDGE_HZ = 200.0f;  // one unit of BAND_EDGES

void scale_frame(std::span<const float> in, std::span<float, FRAME_SIZE> out) {
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) out[i] = in[i] * SAMPLE_SCALE;
}

}  // namespace

std::vector<FrameTargets> analyse_pair(std::span<const float> noisy, std::span<const float> clean, float band_hz) {
    require(noisy.size() == clean.size(), "analyse_pair: noisy and clean differ in length");
    const std::size_t frames = noisy.size() / FRAME_SIZE;
    std::vector<FrameTargets> out(frames);

    // Band b is a triangle reaching up to edge b + 1 (the last one ends at its own edge).
    std::array<bool, BAND_COUNT> band_defined{};
    for (std::size_t b = 0; b < BAND_COUNT; ++b)
        band_defined[b] = static_cast<float>(BAND_EDGES[std::min(b + 1, BAND_COUNT - 1)]) * BAND_EDGE_HZ <= band_hz;

    // Two engine states: the noisy one computes features exactly as process_frame does (the
    // network, which does not feed back into the features, is not run); the clean one only
    // goes through the same high-pass filter and analysis window.
    auto noisy_state = rnnoise::DenoiseState::create();
    auto clean_state = rnnoise::DenoiseState::create();
    std::array<float, FRAME_SIZE> frame{};
    std::vector<float> clean_energy(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        FrameTargets& t = out[f];
        scale_frame(noisy.subspan(f * FRAME_SIZE, FRAME_SIZE), frame);
        rnnoise::push_frame(*noisy_state, frame);
        const bool silent = rnnoise::compute_features(*noisy_state);
        t.features = noisy_state->features;
        t.flags = silent ? FLAG_SILENT : 0;

        scale_frame(clean.subspan(f * FRAME_SIZE, FRAME_SIZE), frame);
        rnnoise::push_frame(*clean_state, frame);
        rnnoise::windowed_spectrum(clean_state->history, 0, clean_state->scratch, clean_state->spectrum,
                                   clean_state->band_energy);

        const rnnoise::BandVector& ex = noisy_state->band_energy;
        const rnnoise::BandVector& ec = clean_state->band_energy;
        double total = 0.0;
        for (std::size_t b = 0; b < BAND_COUNT; ++b) {
            total += ec[b];
            if (silent || !band_defined[b] || (ex[b] < NEGLIGIBLE_BAND_ENERGY && ec[b] < NEGLIGIBLE_BAND_ENERGY))
                t.gains[b] = UNDEFINED;
            else  // the small guard keeps a band with clean energy but (nearly) no noisy energy finite
                t.gains[b] = std::min(1.0f, std::sqrt((ec[b] + 1e-3f) / (ex[b] + 1e-3f)));
        }
        clean_energy[f] = static_cast<float>(total);
    }

    const float loudest = clean_energy.empty() ? 0.0f : *std::max_element(clean_energy.begin(), clean_energy.end());
    const float voice_floor = loudest * std::pow(10.0f, -VOICE_RANGE_DB / 10.0f);
    const float pause_ceiling = loudest * std::pow(10.0f, -PAUSE_RANGE_DB / 10.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        const float e = clean_energy[f];
        if (out[f].flags & FLAG_SILENT)
            out[f].vad = UNDEFINED;
        else if (loudest < NEGLIGIBLE_BAND_ENERGY || e < pause_ceiling)
            out[f].vad = 0.0f;
        else if (e >= voice_floor)
            out[f].vad = 1.0f;
        else
            out[f].vad = UNDEFINED;
    }
    return out;
}

}  // namespace hushwave::training
