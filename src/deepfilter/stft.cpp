/*
 * Converts audio hops to spectra and back with KissFFT, and derives level-normalised features from
 * the spectra. In a StftState, analyse and synthesise share a window and one scratch frame, and
 * each keeps fft_size - hop_size samples of overlap between calls. erb_feature and complex_feature
 * advance running averages that init_band_means and init_bin_scales, or reset, must set up first.
 * The ERB widths fixed at construction divide the bins into consecutive bands.
 */
#include "deepfilter/stft.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "deepfilter/fatal.h"
#include "engine/frame.h"

namespace hushwave::deepfilter {

// analyse and synthesise hand Complex arrays to KissFFT through a pointer cast, which needs equal
// size and alignment.
static_assert(sizeof(Complex) == sizeof(kiss_fft_cpx) && alignof(Complex) == alignof(kiss_fft_cpx));

struct StftState::Plans {
    kiss_fftr_cfg forward = nullptr;
    kiss_fftr_cfg inverse = nullptr;
    // The second argument picks the direction, 0 for forward and 1 for inverse. A failed
    // allocation leaves null, which StftState's constructor checks.
    explicit Plans(std::size_t n)
        : forward(kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr)),
          inverse(kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr)) {}
    // Not copyable, because two owners would free the same plans twice.
    Plans(const Plans&) = delete;
    Plans& operator=(const Plans&) = delete;
    ~Plans() {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
    }
};

// Places nb_erb band edges at equal steps on the ERB scale up to the Nyquist frequency and rounds
// each to a bin. A band's width is the distance from the previous edge, raised to the minimum
// where needed.
std::vector<std::size_t> erb_band_widths(std::size_t sr, std::size_t fft_size, std::size_t nb_erb,
                                         std::size_t min_nb_erb_freqs) {
    const std::size_t nyq = sr / 2;
    const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
    const float erb_high = std::log(1.0f + static_cast<float>(nyq) / 228.84552f) * 9.265f;
    const float step = erb_high / static_cast<float>(nb_erb);
    const auto min_width = static_cast<long long>(min_nb_erb_freqs);
    std::vector<std::size_t> widths(nb_erb);
    long long prev = 0;
    long long extra = 0;
    for (std::size_t i = 1; i <= nb_erb; ++i) {
        // The inverse of the formula for erb_high, turning a position on the ERB scale back into
        // Hz.
        const float f = (std::exp((static_cast<float>(i) * step + 0.0f) / 9.265f) - 1.0f) * 228.84552f;
        const float bin = std::round(f / freq_width);
        const long long fb = bin > 0.0f ? static_cast<long long>(bin) : 0;  // negative -> 0
        // Bins lent to a narrow band are taken back from the next ones. With a minimum of 2 and
        // edges 1, 2, 8, the widths are 2 (1 lent), 2 (2 lent) and 8 - 2 - 2 = 4, again 8 in
        // total.
        const long long n = fb - prev - extra;
        widths[i - 1] = static_cast<std::size_t>(std::max(n, min_width));
        extra = n < min_width ? min_width - n : 0;
        prev = fb;
    }
    if (widths.empty()) return widths;
    widths.back() += 1;  // the Nyquist bin
    std::size_t sum = 0;
    for (std::size_t w : widths) sum += w;
    // For fft_size 960 this is 481. A sum of 484 takes 3 bins from the last band, and a sum of 480
    // gives it one more.
    const std::size_t bins = fft_size / 2 + 1;
    // Unsigned arithmetic: when the bands fall short, the wrap-around adds the missing bins.
    if (sum != bins) widths.back() -= sum - bins;
    return widths;
}

StftState::StftState(std::size_t sr, std::size_t fft_size, std::size_t hop_size, std::size_t nb_erb,
                     std::size_t min_nb_erb_freqs)
    : sr_(sr), fft_size_(fft_size), hop_size_(hop_size), bins_(fft_size / 2 + 1) {
    // Keeps the overlap, fft_size - hop_size, at least one hop long; synthesise relies on this
    // when it computes m - hop_size_.
    if (!(hop_size * 2 <= fft_size)) raise_fatal("assertion failed: hop_size * 2 <= fft_size");
    if (fft_size == 0 || fft_size % 2 != 0 || hop_size == 0)
        raise_fatal("assertion failed: fft_size is even and positive, hop_size positive");
    plans_ = std::make_unique<Plans>(fft_size);
    if (!plans_->forward || !plans_->inverse) raise_fatal("cannot plan the transforms");
    window_.resize(fft_size);
    for (std::size_t i = 0; i < fft_size; ++i) {
        // A power-complementary window: the squares of two values half a frame apart add up to 1.
        // It is applied in both analyse and synthesise, so at 50% overlap the two passes sum to
        // unity gain.
        const double s = std::sin(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(fft_size));
        window_[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s));
    }
    // With fft_size 960 and hop_size 480 this is 1 / (921600 / 960) = 1/960, which cancels the
    // factor of 960 that KissFFT's unscaled round trip adds.
    wnorm_ = 1.0f / (static_cast<float>(fft_size * fft_size) / static_cast<float>(2 * hop_size));
    analysis_mem_.assign(fft_size - hop_size, 0.0f);
    synthesis_mem_.assign(fft_size - hop_size, 0.0f);
    erb_widths_ = erb_band_widths(sr, fft_size, nb_erb, min_nb_erb_freqs);
    std::size_t covered = 0;
    // A width larger than the spectrum, such as one that wrapped below zero, counts as bins_ + 1.
    // Added as it is, it could wrap the sum back to exactly bins_ and pass the check.
    for (std::size_t w : erb_widths_) covered += w <= bins_ ? w : bins_ + 1;
    if (covered != bins_) raise_fatal("ERB bands do not cover the spectrum");
    frame_.assign(fft_size, 0.0f);
}

// Defaulted here because unique_ptr needs the complete Plans type to destroy it.
StftState::StftState(StftState&&) noexcept = default;
StftState& StftState::operator=(StftState&&) noexcept = default;
StftState::~StftState() = default;

void StftState::init_band_means() {
    const std::size_t n = erb_widths_.size();
    band_mean_state_.assign(n, -60.0f);
    if (n < 2) return;  // a single band starts at -60 dB instead of dividing by zero
    // The start values fall evenly from -60 to -90 dB: four bands get -60, -70, -80 and -90.
    const float step = 30.0f / static_cast<float>(n - 1);
    for (std::size_t i = 0; i < n; ++i) band_mean_state_[i] = -60.0f - static_cast<float>(i) * step;
}

void StftState::init_bin_scales(std::size_t nb_df) {
    bin_scale_state_.assign(nb_df, 0.001f);
    // A single bin keeps 0.001, as the step would divide by zero. Otherwise the values fall evenly
    // to 0.0001.
    if (nb_df < 2) return;
    const float step = 0.0009f / static_cast<float>(nb_df - 1);
    for (std::size_t i = 0; i < nb_df; ++i) bin_scale_state_[i] = 0.001f - static_cast<float>(i) * step;
}

// Plans, window and band widths do not depend on the signal and stay as they are.
void StftState::reset(std::size_t nb_df) {
    std::fill(analysis_mem_.begin(), analysis_mem_.end(), 0.0f);
    std::fill(synthesis_mem_.begin(), synthesis_mem_.end(), 0.0f);
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    init_band_means();
    init_bin_scales(nb_df);
}

void StftState::analyse(std::span<const float> input, std::span<Complex> output) {
    require(input.size() == hop_size_ && output.size() == bins_, "StftState::analyse: wrong buffer sizes");
    const std::size_t m = fft_size_ - hop_size_;
    // The frame is the remembered samples followed by the new hop, windowed as a whole.
    for (std::size_t j = 0; j < m; ++j) frame_[j] = analysis_mem_[j] * window_[j];
    for (std::size_t j = 0; j < hop_size_; ++j) frame_[m + j] = input[j] * window_[m + j];
    // Drops the oldest hop. With fft_size 8 and hop_size 2, the last four of six samples move to
    // the front and the new two go to the end. At 50% overlap the copy replaces the whole memory,
    // so no shift is needed.
    if (m != hop_size_) std::rotate(analysis_mem_.begin(), analysis_mem_.begin() + static_cast<std::ptrdiff_t>(hop_size_), analysis_mem_.end());
    std::copy(input.begin(), input.end(), analysis_mem_.end() - static_cast<std::ptrdiff_t>(hop_size_));
    kiss_fftr(plans_->forward, frame_.data(), reinterpret_cast<kiss_fft_cpx*>(output.data()));
    for (Complex& c : output) {
        c.re *= wnorm_;
        c.im *= wnorm_;
    }
}

void StftState::synthesise(std::span<const Complex> input, std::span<float> output) {
    require(input.size() == bins_ && output.size() == hop_size_, "StftState::synthesise: wrong buffer sizes");
    // The inverse ignores the imaginary parts of bin 0 and the Nyquist bin.
    kiss_fftri(plans_->inverse, reinterpret_cast<const kiss_fft_cpx*>(input.data()), frame_.data());
    for (std::size_t j = 0; j < fft_size_; ++j) frame_[j] *= window_[j];
    // The output is taken before the memory is shifted, while its first hop still lines up with
    // this frame.
    for (std::size_t j = 0; j < hop_size_; ++j) output[j] = frame_[j] + synthesis_mem_[j];
    const std::size_t m = fft_size_ - hop_size_;
    if (m != hop_size_) std::rotate(synthesis_mem_.begin(), synthesis_mem_.begin() + static_cast<std::ptrdiff_t>(hop_size_), synthesis_mem_.end());
    // With fft_size 8 and hop_size 2, frame samples 2 to 5 are added to memory 0 to 3. Samples 6
    // and 7 then overwrite the last two places, which hold the hop already output. At 50% overlap
    // this loop does not run.
    for (std::size_t j = 0; j < m - hop_size_; ++j) synthesis_mem_[j] += frame_[hop_size_ + j];
    for (std::size_t j = 0; j < hop_size_; ++j) synthesis_mem_[m - hop_size_ + j] = frame_[m + j];
}

void StftState::erb_feature(std::span<const Complex> spectrum, float alpha, std::span<float> output) {
    require(spectrum.size() == bins_ && output.size() == erb_widths_.size() && band_mean_state_.size() == erb_widths_.size(),
            "StftState::erb_feature: wrong buffer sizes");
    std::size_t start = 0;
    for (std::size_t b = 0; b < erb_widths_.size(); ++b) {
        const std::size_t width = erb_widths_[b];
        const float k = 1.0f / static_cast<float>(width);
        float p = 0.0f;
        for (std::size_t i = start; i < start + width; ++i) {
            const Complex c = spectrum[i];
            p += (c.re * c.re + c.im * c.im) * k;
        }
        start += width;
        // The small offset keeps the logarithm finite: a silent band gives -100 dB.
        p = 10.0f * std::log10(p + 1e-10f);
        // The mean is updated before it is subtracted. With alpha 0.9, a mean of -60 and a level
        // of -20 dB, it moves to -56 and the output is 36 / 40 = 0.9.
        band_mean_state_[b] = band_mean_state_[b] * alpha + p * (1.0f - alpha);
        output[b] = (p - band_mean_state_[b]) / 40.0f;
    }
}

void StftState::complex_feature(std::span<const Complex> input, float alpha, std::span<Complex> output) {
    require(input.size() == output.size(), "destination and source slices have different lengths");
    require(input.size() <= bin_scale_state_.size(), "StftState::complex_feature: more bins than bin scales");
    for (std::size_t k = 0; k < input.size(); ++k) {
        const Complex x = input[k];
        const float m = std::hypot(x.re, x.im);
        // The running average follows the magnitude, but the bin is divided by its square root: at
        // a steady magnitude of 4 the output has magnitude 2.
        bin_scale_state_[k] = bin_scale_state_[k] * alpha + m * (1.0f - alpha);
        const float d = std::sqrt(bin_scale_state_[k]);
        output[k] = {x.re / d, x.im / d};
    }
}

// `k` runs on across the bands, so widths {2, 3} give the first gain to bins 0 and 1 and the
// second to bins 2 to 4. Bins beyond the last band or gain stay unchanged.
void apply_band_gains(std::span<Complex> spectrum, std::span<const float> gains, std::span<const std::size_t> widths) {
    std::size_t k = 0;
    for (std::size_t b = 0; b < widths.size() && b < gains.size(); ++b) {
        const float g = gains[b];
        for (std::size_t i = 0; i < widths[b] && k < spectrum.size(); ++i, ++k) {
            spectrum[k].re *= g;
            spectrum[k].im *= g;
        }
    }
}

}  // namespace hushwave::deepfilter
