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

// sqrt(E_clean / E_noisy) clipped to 1; the small guard keeps a band with clean energy but
// (nearly) no noisy energy finite.
float ideal_gain(float noisy_energy, float clean_energy) {
    return std::min(1.0f, std::sqrt((clean_energy + 1e-3f) / (noisy_energy + 1e-3f)));
}

// Pushes one frame of the clean signal through the same high-pass and analysis window.
void analyse_clean(rnnoise::DenoiseState& st, std::span<const float> clean, std::span<float, FRAME_SIZE> frame) {
    scale_frame(clean, frame);
    rnnoise::push_frame(st, frame);
    rnnoise::windowed_spectrum(st.transforms, st.history, 0, st.scratch, st.spectrum, st.band_energy);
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

        analyse_clean(*clean_state, clean.subspan(f * FRAME_SIZE, FRAME_SIZE), frame);

        const rnnoise::BandVector& ex = noisy_state->band_energy;
        const rnnoise::BandVector& ec = clean_state->band_energy;
        double total = 0.0;
        for (std::size_t b = 0; b < BAND_COUNT; ++b) {
            total += ec[b];
            if (silent || !band_defined[b] || (ex[b] < NEGLIGIBLE_BAND_ENERGY && ec[b] < NEGLIGIBLE_BAND_ENERGY))
                t.gains[b] = UNDEFINED;
            else
                t.gains[b] = ideal_gain(ex[b], ec[b]);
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

std::vector<float> ideal_gain_output(std::span<const float> noisy, std::span<const float> clean) {
    require(noisy.size() == clean.size(), "ideal_gain_output: noisy and clean differ in length");
    // Whole frames, zero-padded, plus one frame of zeros that flushes the one-frame delay.
    const std::size_t frames = (noisy.size() + FRAME_SIZE - 1) / FRAME_SIZE + 1;
    std::vector<float> padded_noisy(frames * FRAME_SIZE), padded_clean(frames * FRAME_SIZE);
    std::ranges::copy(noisy, padded_noisy.begin());
    std::ranges::copy(clean, padded_clean.begin());

    std::vector<float> out(frames * FRAME_SIZE);
    auto noisy_state = rnnoise::DenoiseState::create();
    auto clean_state = rnnoise::DenoiseState::create();
    std::array<float, FRAME_SIZE> frame{};
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t at = f * FRAME_SIZE;
        scale_frame(std::span<const float>(padded_noisy).subspan(at, FRAME_SIZE), frame);
        rnnoise::push_frame(*noisy_state, frame);
        analyse_clean(*clean_state, std::span<const float>(padded_clean).subspan(at, FRAME_SIZE), frame);
        if (!rnnoise::compute_features(*noisy_state)) {
            std::array<float, rnnoise::GAIN_COUNT> gains{};
            for (std::size_t b = 0; b < BAND_COUNT; ++b)
                gains[b] = ideal_gain(noisy_state->band_energy[b], clean_state->band_energy[b]);
            rnnoise::apply_band_gains(*noisy_state, gains);
        }
        const std::span<float> dst(out.data() + at, FRAME_SIZE);
        rnnoise::synthesize(noisy_state->transforms, noisy_state->spectrum, noisy_state->scratch, noisy_state->overlap, dst);
        for (float& v : dst) v /= SAMPLE_SCALE;
    }
    out.erase(out.begin(), out.begin() + FRAME_SIZE);
    out.resize(noisy.size());
    return out;
}

}  // namespace hushwave::training
