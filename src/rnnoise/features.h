#pragma once
// Per-frame analysis, features and processing of the RNNoise engine.
#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "rnnoise/lib.h"
#include "rnnoise/pitch.h"
#include "rnnoise/rnn.h"

namespace hushwave::rnnoise {

inline constexpr std::size_t CEPSTRUM_SLOTS = 8;

// One audio stream's engine state. Samples are in the 16-bit range (full scale ±32768).
// Used by one thread at a time; may be created on one thread and moved to another.
struct DenoiseState {
    // Allocates the whole state on the heap, with the built-in model and everything zero.
    static std::unique_ptr<DenoiseState> create();
    // The same with another model, which must outlive the state.
    static std::unique_ptr<DenoiseState> create(const NoiseModel& model);

    explicit DenoiseState(const NoiseModel& model) : network(model) {}

    // Back to the state of a fresh engine (everything zero), in place: keeps the model, the
    // transform plans and every buffer, so it allocates nothing.
    void reset();

    NetworkState network;
    Transforms transforms;
    PitchAnalysis pitch;
    Spectrum spectrum;        // X, current window
    Spectrum pitch_spectrum;  // P, window delayed by the pitch period
    std::array<float, HISTORY_LEN> history{};
    std::array<BandVector, CEPSTRUM_SLOTS> cepstrum_history{};
    std::size_t cepstrum_index = 0;
    std::array<float, 2> highpass_mem{};
    std::array<float, FRAME_SIZE> overlap{};
    std::array<float, WINDOW_LEN> scratch{};
    BandVector band_energy{};
    BandVector pitch_energy{};
    BandVector pitch_correlation{};
    std::array<float, FEATURE_COUNT> features{};
    BandVector previous_gains{};
    BinVector bin_scratch{};  // spread band values
};

// Spectrum of the window at `lag` (0 ..= 768) in the history, scaled by 1/480, and its band energies.
void windowed_spectrum(Transforms& transforms, std::span<const float, HISTORY_LEN> history, std::size_t lag,
                       std::span<float, WINDOW_LEN> scratch, Spectrum& out, BandVector& band_energy);

// The same without the band energies: window, forward transform and the 1/480 scale.
void windowed_transform(Transforms& transforms, std::span<const float, HISTORY_LEN> history, std::size_t lag,
                        std::span<float, WINDOW_LEN> scratch, Spectrum& out);

// Inverse transform, window and overlap-add: writes 480 samples and updates `overlap`.
void synthesize(Transforms& transforms, const Spectrum& spectrum, std::span<float, WINDOW_LEN> scratch,
                std::span<float, FRAME_SIZE> overlap, std::span<float> output);

// Computes the 42 features of the frame in `history`; returns true when the frame is silent.
bool compute_features(DenoiseState& st);

// The features after the analysis: from the two spectra with their band energies and the pitch
// period already in the state, as compute_features leaves them. Returns true when silent.
bool features_from_spectra(DenoiseState& st, int period);

// High-pass filters one frame into the newest 480 history samples (after the shift).
void highpass_into_history(DenoiseState& st, std::span<const float> input);

// Shifts the history by one frame and high-pass filters the 480 new samples into it: the first
// step of `process_frame`, shared with the training-target dump.
void push_frame(DenoiseState& st, std::span<const float> input);

// Applies band gains to the frame's spectrum after `compute_features` found it not silent: the
// pitch comb filter, the limit on how fast each gain may fall, and the spread to bins. The step
// of `process_frame` after the network, shared with the training tools' ideal-gain output.
void apply_band_gains(DenoiseState& st, const std::array<float, GAIN_COUNT>& gains);

// The two halves of apply_band_gains. The comb filter mixes in the pitch-delayed spectrum where the
// band is periodic, then restores each band's energy; the smoothed gains limit each gain's fall
// and multiply the spread gains into the spectrum.
void apply_pitch_filter(DenoiseState& st, const std::array<float, GAIN_COUNT>& gains);
void apply_smoothed_gains(DenoiseState& st, const std::array<float, GAIN_COUNT>& gains);

// Denoises one frame (exactly 480 samples) into output[0 .. 480); the output is one frame late.
// Returns the voice-activity probability, 0 for a silent frame. Allocates nothing once the
// process-wide tables exist (DenoiseState::create builds them).
float process_frame(DenoiseState& st, std::span<float> output, std::span<const float> input);

}  // namespace hushwave::rnnoise
