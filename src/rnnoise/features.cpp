/*
 * Turns one frame of sound into a denoised frame and a voice score, with all memory between frames
 * held in a DenoiseState. A frame is high-passed into a sliding history, from which two windowed
 * spectra are taken: the current one and one a pitch period earlier. Their band energies and
 * correlation become the features the network reads; its gains then shape the current spectrum,
 * which is transformed back and overlap-added. The steps share the state's scratch buffers and
 * spectra, so they must run in the order process_frame gives them, frame after frame on one
 * stream.
 */
#include "rnnoise/features.h"

#include <algorithm>
#include <cmath>

namespace hushwave::rnnoise {

std::unique_ptr<DenoiseState> DenoiseState::create() { return create(NoiseModel::builtin()); }

std::unique_ptr<DenoiseState> DenoiseState::create(const NoiseModel& model) {
    (void)common_tables();  // built here, so that no frame pays for it
    return std::make_unique<DenoiseState>(model);
}

// Clears everything carried from one frame to the next, so that a new stream isn't coloured by the
// last. Of the network only its three state vectors are touched.
void DenoiseState::reset() {
    std::ranges::fill(network.vad_state, 0.0f);
    std::ranges::fill(network.noise_state, 0.0f);
    std::ranges::fill(network.denoise_state, 0.0f);
    pitch = PitchAnalysis{};
    spectrum = Spectrum{};
    pitch_spectrum = Spectrum{};
    history.fill(0.0f);
    cepstrum_history = {};
    cepstrum_index = 0;
    highpass_mem.fill(0.0f);
    overlap.fill(0.0f);
    scratch.fill(0.0f);
    band_energy = {};
    pitch_energy = {};
    pitch_correlation = {};
    features.fill(0.0f);
    previous_gains = {};
    bin_scratch = {};
}

void windowed_transform(Transforms& transforms, std::span<const float, HISTORY_LEN> history, std::size_t lag,
                        std::span<float, WINDOW_LEN> scratch, Spectrum& out) {
    require(lag <= MAX_LAG, "assertion failed: lag <= MAX_LAG");
    const CommonTables& t = common_tables();
    // A larger lag moves the window back in time: lag 0 starts MAX_LAG samples into the history,
    // lag MAX_LAG at its oldest sample. Anything beyond would point before the buffer, hence the
    // check above.
    const float* start = history.data() + (MAX_LAG - lag);
    for (std::size_t i = 0; i < WINDOW_LEN; ++i) scratch[i] = start[i] * t.window[i];
    transforms.forward(scratch, out);
    for (Complex& c : out.bins) {
        c.re *= t.spectrum_scale;
        c.im *= t.spectrum_scale;
    }
}

void windowed_spectrum(Transforms& transforms, std::span<const float, HISTORY_LEN> history, std::size_t lag,
                       std::span<float, WINDOW_LEN> scratch, Spectrum& out, BandVector& band_energy) {
    windowed_transform(transforms, history, lag, scratch, out);
    band_energy = band_correlation(out, out);
}

void synthesize(Transforms& transforms, const Spectrum& spectrum, std::span<float, WINDOW_LEN> scratch,
                std::span<float, FRAME_SIZE> overlap, std::span<float> output) {
    require(output.size() >= FRAME_SIZE, "index out of range: the output frame holds fewer than 480 samples");
    const CommonTables& t = common_tables();
    transforms.inverse(spectrum, scratch);
    // Forward scale 1/480, unscaled inverse ×960 and this 0.5 give unity gain.
    for (float& s : scratch) s *= 0.5f;
    for (std::size_t i = 0; i < WINDOW_LEN; ++i) scratch[i] *= t.window[i];
    // The first half is completed by the tail the previous call left; the second half waits in
    // overlap for the next call. Skipping a call would therefore break the join between frames.
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        output[i] = scratch[i] + overlap[i];
        overlap[i] = scratch[FRAME_SIZE + i];
    }
}

void highpass_into_history(DenoiseState& st, std::span<const float> input) {
    // Double zero at DC, poles at 1.99599/0.996 (−3 dB near 22 Hz). Double precision per sample,
    // with the stored output and the memories rounded to f32 after each sample.
    constexpr double b1 = static_cast<double>(1.99599f);
    constexpr double a2 = static_cast<double>(0.996f);
    float* out = st.history.data() + (HISTORY_LEN - FRAME_SIZE);
    double m0 = st.highpass_mem[0];
    double m1 = st.highpass_mem[1];
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        const double x = input[i];
        const double y = m0 + x;
        // m0 must take the old m1 before the next line replaces it. From cleared memories an input
        // of 1 gives y = 1, m0 = -0.00401 and m1 = 0.004, so a second 1 comes out as 0.99599.
        m0 = static_cast<float>(m1 + b1 * y - 2.0 * x);
        m1 = static_cast<float>(x - a2 * y);
        out[i] = static_cast<float>(y);
    }
    st.highpass_mem = {static_cast<float>(m0), static_cast<float>(m1)};
}

void push_frame(DenoiseState& st, std::span<const float> input) {
    require(input.size() == FRAME_SIZE, "assertion failed: input.len() == FRAME_SIZE");
    // Drops the oldest frame and frees the last FRAME_SIZE places for the new one. The ranges
    // overlap, which a forward copy allows because it moves towards the front.
    std::copy(st.history.begin() + FRAME_SIZE, st.history.end(), st.history.begin());
    highpass_into_history(st, input);
}

bool compute_features(DenoiseState& st) {
    windowed_spectrum(st.transforms, st.history, 0, st.scratch, st.spectrum, st.band_energy);
    const int period = estimate_period(st.pitch, st.history);
    // The same scratch serves again, since the first spectrum is already in st.spectrum. A
    // negative period would become a huge lag and fail the range check.
    windowed_spectrum(st.transforms, st.history, static_cast<std::size_t>(period), st.scratch, st.pitch_spectrum, st.pitch_energy);
    return features_from_spectra(st, period);
}

// Fills the feature vector from the two spectra and their band energies, which must already be in
// the state. Returns true for a near-silent frame, with the features zeroed and the cepstrum ring
// left as it was.
bool features_from_spectra(DenoiseState& st, int period) {
    BandVector& exp = st.pitch_correlation;
    exp = band_correlation(st.spectrum, st.pitch_spectrum);
    for (std::size_t i = 0; i < BAND_COUNT; ++i)
        exp[i] = exp[i] / std::sqrt(st.band_energy[i] * st.pitch_energy[i] + 0.001f);

    auto& f = st.features;
    const BandVector pitch_dct = band_dct(exp);
    for (std::size_t i = 0; i < 6; ++i) f[34 + i] = pitch_dct[i];
    f[34] -= 1.3f;
    f[35] -= 0.9f;
    f[40] = static_cast<float>(period - 300) * 0.01f;

    BandVector ly{};
    float peak = -2.0f;
    float follow = -2.0f;
    float energy = 0.0f;
    for (std::size_t i = 0; i < BAND_COUNT; ++i) {
        float l = std::log10(st.band_energy[i] + 0.01f);
        // Two floors limit how far a band may drop: 7 below the loudest so far and 1.5 below its
        // predecessor. After a band at 0, one at -2 is raised to -1.5, and a second one at -2
        // stays there.
        l = std::max(l, peak - 7.0f);
        l = std::max(l, follow - 1.5f);
        ly[i] = l;
        peak = std::max(peak, l);
        follow = l;
        energy += st.band_energy[i];
    }
    if (energy < 0.04f) {
        f.fill(0.0f);
        return true;
    }

    BandVector cepstrum = band_dct(ly);
    cepstrum[0] -= 12.0f;
    cepstrum[1] -= 4.0f;
    for (std::size_t i = 0; i < BAND_COUNT; ++i) f[i] = cepstrum[i];
    const std::size_t idx = st.cepstrum_index;
    st.cepstrum_history[idx] = cepstrum;
    const BandVector& c0 = st.cepstrum_history[idx];
    // Adding CEPSTRUM_SLOTS before subtracting keeps the unsigned index from wrapping below zero
    // when idx is 0 or 1.
    const BandVector& c1 = st.cepstrum_history[(idx + CEPSTRUM_SLOTS - 1) % CEPSTRUM_SLOTS];
    const BandVector& c2 = st.cepstrum_history[(idx + CEPSTRUM_SLOTS - 2) % CEPSTRUM_SLOTS];
    st.cepstrum_index = (idx + 1) % CEPSTRUM_SLOTS;
    for (std::size_t i = 0; i < 6; ++i) {
        // Replaces the first six plain coefficients copied above with sums over three frames; the
        // next two lines add the first and second differences over time.
        f[i] = c0[i] + c1[i] + c2[i];
        f[22 + i] = c0[i] - c2[i];
        f[28 + i] = c0[i] - 2.0f * c1[i] + c2[i];
    }

    // Spectral variability: for each cepstrum, the distance to its nearest neighbour in the ring.
    float variability = 0.0f;
    for (std::size_t a = 0; a < CEPSTRUM_SLOTS; ++a) {
        float nearest = 1e15f;
        for (std::size_t b = 0; b < CEPSTRUM_SLOTS; ++b) {
            // A cepstrum's distance to itself is 0 and would always win as the nearest.
            if (b == a) continue;
            float dist = 0.0f;
            for (std::size_t k = 0; k < BAND_COUNT; ++k) {
                const float d = st.cepstrum_history[a][k] - st.cepstrum_history[b][k];
                dist += d * d;
            }
            nearest = std::min(nearest, dist);
        }
        variability += nearest;
    }
    f[41] = variability * 0.125f - 2.1f;
    return false;
}

// Adds the pitch-delayed spectrum to the current one, band by band, to strengthen harmonics, then
// scales each band back towards its energy before the mix. Changes st.spectrum in place but leaves
// st.band_energy alone, as the rescaling relies on the old values.
void apply_pitch_filter(DenoiseState& st, const std::array<float, GAIN_COUNT>& g) {
    const BandVector& ex = st.band_energy;
    const BandVector& ep = st.pitch_energy;
    const BandVector& exp = st.pitch_correlation;
    BandVector r{};
    for (std::size_t i = 0; i < BAND_COUNT; ++i) {
        float v;
        if (exp[i] > g[i])
            v = 1.0f;
        else
            v = (1.0f - g[i] * g[i]) * exp[i] * exp[i] / ((1.0f - exp[i] * exp[i]) * g[i] * g[i] + 0.001f);
        r[i] = std::sqrt(std::min(1.0f, std::max(0.0f, v))) * std::sqrt(ex[i] / (ep[i] + 1e-8f));
    }
    BinVector& rf = st.bin_scratch;
    spread_bands(r, rf);
    for (std::size_t k = 0; k < BIN_COUNT; ++k) {
        st.spectrum.bins[k].re += rf[k] * st.pitch_spectrum.bins[k].re;
        st.spectrum.bins[k].im += rf[k] * st.pitch_spectrum.bins[k].im;
    }
    const BandVector e2 = band_correlation(st.spectrum, st.spectrum);
    BandVector norm{};
    for (std::size_t i = 0; i < BAND_COUNT; ++i) norm[i] = std::sqrt(ex[i] / (e2[i] + 1e-8f));
    // nf is the same buffer as rf, so the mixing loop has to be finished before this spread
    // overwrites it.
    BinVector& nf = st.bin_scratch;
    spread_bands(norm, nf);
    for (std::size_t k = 0; k < BIN_COUNT; ++k) {
        st.spectrum.bins[k].re *= nf[k];
        st.spectrum.bins[k].im *= nf[k];
    }
}

void apply_band_gains(DenoiseState& st, const std::array<float, GAIN_COUNT>& g) {
    // The pitch filter goes first because it restores each band's energy; run after the gains, it
    // would undo them.
    apply_pitch_filter(st, g);
    apply_smoothed_gains(st, g);
}

void apply_smoothed_gains(DenoiseState& st, const std::array<float, GAIN_COUNT>& g) {
    BandVector gains{};
    for (std::size_t i = 0; i < BAND_COUNT; ++i) {
        // Gains may fall by at most 40 % per frame; fmax keeps the other operand of a NaN.
        gains[i] = std::fmax(g[i], 0.6f * st.previous_gains[i]);
        // The limited gain is stored, not the network's own, so the fall continues step by step:
        // after 1.0, gains of 0 give 0.6, 0.36, 0.216. Rises take effect at once.
        st.previous_gains[i] = gains[i];
    }
    BinVector& gf = st.bin_scratch;
    spread_bands(gains, gf);
    for (std::size_t k = 0; k < BIN_COUNT; ++k) {
        st.spectrum.bins[k].re *= gf[k];
        st.spectrum.bins[k].im *= gf[k];
    }
}

// Processes one frame and returns the network's voice score, or 0 for a near-silent frame. The
// input is copied into the history before any output is written, so both spans may be the same
// buffer.
float process_frame(DenoiseState& st, std::span<float> output, std::span<const float> input) {
    require(input.size() == FRAME_SIZE, "assertion failed: input.len() == FRAME_SIZE");
    require(output.size() >= FRAME_SIZE, "index out of range: the output frame holds fewer than 480 samples");

    push_frame(st, input);

    float vad = 0.0f;
    if (!compute_features(st)) {
        NetworkOutput net = run_network(st.network, st.features);
        vad = net.vad;
        apply_band_gains(st, net.gains);
    }
    // Runs for near-silent frames too: their spectrum passes without gains, and the overlap stays
    // continuous.
    synthesize(st.transforms, st.spectrum, st.scratch, st.overlap, output);
    return vad;
}

}  // namespace hushwave::rnnoise
