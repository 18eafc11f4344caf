#pragma once
// Short-time spectral front end: window, analysis/synthesis, ERB bands and the two network features.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace hushwave::deepfilter {

// One complex bin, laid out like the FFT library's (real, imaginary) pair.
struct Complex {
    float re;
    float im;
};

// Bins per ERB band, lowest band first; they sum to fft_size / 2 + 1.
std::vector<std::size_t> erb_band_widths(std::size_t sr, std::size_t fft_size, std::size_t nb_erb,
                                         std::size_t min_nb_erb_freqs);

// Per-channel spectral state. Owned by one DfTract; used by one thread at a time.
// Every per-hop operation works in place and allocates nothing.
class StftState {
public:
    // Requires 2 * hop_size <= fft_size (a fatal fault otherwise). Normalisation states start
    // empty; the owner calls init_band_means and init_bin_scales right after construction.
    StftState(std::size_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_erb,
              std::size_t min_nb_erb_freqs);
    StftState(StftState&&) noexcept;
    StftState& operator=(StftState&&) noexcept;
    ~StftState();

    // Band means: a line from -60 dB (lowest band) to -90 dB (highest), over the ERB bands.
    void init_band_means();
    // Bin scales: a line from 0.001 (bin 0) to 0.0001 (bin nb_df - 1).
    void init_bin_scales(std::size_t nb_df);
    // A fresh stream: memories zero, both normalisation states initialised (nb_df bin scales).
    // Allocates nothing once the states have had this size.
    void reset(std::size_t nb_df);

    // One hop of samples in, one spectrum (bins() values) out; advances the analysis memory.
    void analyse(std::span<const float> input, std::span<Complex> output);
    // One spectrum in, one hop of samples out; advances the synthesis memory. `input` is only read.
    void synthesise(std::span<const Complex> input, std::span<float> output);
    // Normalised band power in dB / 40 (nb_erb values); advances the band means. α is the decay.
    void erb_feature(std::span<const Complex> spectrum, float alpha, std::span<float> output);
    // Normalised complex spectrum of the first nb_df bins; advances the bin scales.
    void complex_feature(std::span<const Complex> input, float alpha, std::span<Complex> output);

    std::size_t bins() const { return bins_; }
    std::size_t hop_size() const { return hop_size_; }
    std::size_t fft_size() const { return fft_size_; }
    const std::vector<std::size_t>& erb_widths() const { return erb_widths_; }
    std::span<const float> window() const { return window_; }
    float wnorm() const { return wnorm_; }
    std::span<const float> band_mean_state() const { return band_mean_state_; }
    std::span<const float> bin_scale_state() const { return bin_scale_state_; }

private:
    struct Plans;
    std::size_t sr_, fft_size_, hop_size_, bins_;
    std::vector<float> window_;
    float wnorm_;
    std::vector<float> analysis_mem_;
    std::vector<float> synthesis_mem_;
    std::vector<std::size_t> erb_widths_;
    std::vector<float> band_mean_state_;
    std::vector<float> bin_scale_state_;
    std::vector<float> frame_;  // fft_size samples of transform work space
    std::unique_ptr<Plans> plans_;
};

// Multiplies every bin of band b by gains[b] (bands given by their widths).
void apply_band_gains(std::span<Complex> spectrum, std::span<const float> gains, std::span<const std::size_t> widths);

}  // namespace hushwave::deepfilter
