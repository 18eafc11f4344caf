/*
 * Enhances audio one hop at a time in the frequency domain. DfModel::create reads and checks all
 * sizes once, and the per-frame code indexes its buffers relying on those checks. DfTract::process
 * analyses a hop, queues its spectrum in two histories, runs the networks on the newest spectrum,
 * and applies their results to an older one, so that the networks have heard what follows it.
 * spectrum_ is the shared work area: it holds the new hop until the networks have run, then the
 * delayed hop up to synthesis.
 */
#include "deepfilter/df_tract.h"

#include <algorithm>
#include <cmath>

#include "deepfilter/fatal.h"
#include "engine/frame.h"

namespace hushwave::deepfilter {

DfModel::DfModel(DfPreparedNetworks networks, const DfRuntimeSettings& settings)
    : networks_(std::move(networks)), settings_(settings), channels_(settings.channels) {}

std::expected<std::shared_ptr<const DfModel>, std::string> DfModel::create(const ModelBundle& bundle,
                                                                           const DfRuntimeSettings& settings) {
    const ConfigReader config(bundle.config);
    auto networks = DfPreparedNetworks::prepare(bundle, config, settings);
    if (!networks) return std::unexpected(networks.error());
    // Plain new, because make_shared cannot reach the private constructor. The object is filled in
    // through `t` and becomes const to everyone on return.
    std::shared_ptr<DfModel> model(new DfModel(std::move(*networks), settings));
    DfModel& t = *model;

    // The two arrays run in parallel: a key and its field must keep the same position. The first
    // key that does not parse decides the error.
    const char* df_keys[] = {"sr", "hop_size", "fft_size", "min_nb_erb_freqs", "nb_erb", "nb_df"};
    std::size_t* df_fields[] = {&t.sr_, &t.hop_size_, &t.fft_size_, &t.min_nb_erb_freqs_, &t.nb_erb_, &t.nb_df_};
    for (std::size_t k = 0; k < 6; ++k) {
        auto v = config.df_unsigned(df_keys[k]);
        if (!v) return std::unexpected(v.error());
        *df_fields[k] = *v;
    }
    auto df_order = config.df_or_net_unsigned("df_order");
    if (!df_order) return std::unexpected(df_order.error());
    auto conv_lookahead = config.net_unsigned("conv_lookahead");
    if (!conv_lookahead) return std::unexpected(conv_lookahead.error());
    auto df_lookahead = config.df_or_net_unsigned("df_lookahead");
    if (!df_lookahead) return std::unexpected(df_lookahead.error());
    t.df_order_ = *df_order, t.conv_lookahead_ = *conv_lookahead, t.df_lookahead_ = *df_lookahead;
    auto alpha = config.norm_alpha(t.sr_, t.hop_size_);
    if (!alpha) return std::unexpected(alpha.error());
    t.alpha_ = *alpha;
    t.attenuation_ = attenuation_factor(settings.attenuation_limit_db);
    if (auto ok = check_model_type(config.model_type()); !ok) return std::unexpected(ok.error());
    t.lookahead_ = std::max(t.conv_lookahead_, t.df_lookahead_);
    diagnostic("Running with model type {} lookahead {}", "deepfilternet3", t.lookahead_);

    // Sizes the per-frame code relies on; the shipped configuration meets them all.
    if (t.sr_ == 0 || t.hop_size_ == 0) raise_fatal("sr and hop_size must be positive");
    // A real transform of fft_size samples has this many distinct bins: 960 gives 481.
    t.bins_ = t.fft_size_ / 2 + 1;
    const std::size_t filter_len = std::max(t.df_order_, t.lookahead_);
    // Amounts to requiring lookahead_ < df_order_. Otherwise the index size - lookahead - 1 in
    // process would wrap below zero; with order 5 and look-ahead 2 it is 2.
    if (t.df_order_ == 0 || t.lookahead_ >= filter_len) raise_fatal("df_order must exceed the look-ahead");
    if (t.nb_erb_ != t.networks_.nb_erb || t.nb_df_ != t.networks_.nb_df || t.nb_df_ > t.bins_)
        raise_fatal("nb_erb and nb_df do not fit the networks and the spectrum");
    if (auto ok = t.networks_.check_coefs(t.df_order_); !ok) return std::unexpected(ok.error());
    // A throwaway state, built only to count the bands: process pairs these widths with mask rows
    // of nb_erb_ gains.
    const StftState probe(t.sr_, t.fft_size_, t.hop_size_, t.nb_erb_, t.min_nb_erb_freqs_);
    if (probe.erb_widths().size() != t.nb_erb_) raise_fatal("ERB bands do not match nb_erb");
    return model;
}

// networks_ is built from model_, not from the parameter, which has been moved from by then;
// model_ must stay declared first.
DfTract::DfTract(std::shared_ptr<const DfModel> model) : model_(std::move(model)), networks_(model_->networks_) {
    const DfModel& m = *model_;
    const std::size_t entry = m.channels_ * m.bins_;
    // The length places index df_order_ - 1 exactly conv_lookahead_ entries before the newest:
    // with 5 and 2 there are 7 entries, the newest is 6 and the gains go to 4.
    gain_history_ = SpectrumQueue(m.df_order_ + m.conv_lookahead_, entry);
    filter_history_ = SpectrumQueue(std::max(m.df_order_, m.lookahead_), entry);
    states_.reserve(m.channels_);
    while (states_.size() < m.channels_) {
        StftState s(m.sr_, m.fft_size_, m.hop_size_, m.nb_erb_, m.min_nb_erb_freqs_);
        s.reset(m.nb_df_);
        states_.push_back(std::move(s));
    }
    spectrum_.assign(entry, Complex{0.0f, 0.0f});
}

std::expected<DfTract, std::string> DfTract::create(const ModelBundle& bundle, const DfRuntimeSettings& settings) {
    auto model = DfModel::create(bundle, settings);
    if (!model) return std::unexpected(model.error());
    return DfTract(std::move(*model));
}

// Must cover every member that process changes; the shared model stays as it is.
void DfTract::reset() {
    const DfModel& m = *model_;
    networks_.reset();
    for (StftState& s : states_) s.reset(m.nb_df_);
    std::ranges::fill(spectrum_, Complex{0.0f, 0.0f});
    gain_history_.clear();
    filter_history_.clear();
    silence_count_ = 0;
}

bool DfTract::state_finite() const {
    bool ok = true;
    for (const StftState& s : states_) {
        for (float v : s.band_mean_state()) ok &= std::isfinite(v);
        for (float v : s.bin_scale_state()) ok &= std::isfinite(v);
    }
    return ok;
}

float DfTract::process(std::span<const float> noisy, std::span<float> enhanced) {
    const DfModel& m = *model_;
    require(noisy.size() == m.channels_ * m.hop_size_ && enhanced.size() == m.channels_ * m.hop_size_,
            "DfTract::process: arrays must hold channels x hop_size samples");
    // Quiet input: after more than five quiet calls, answer silence without touching any state.
    float peak = 0.0f, energy = 0.0f;
    for (float x : noisy) {
        peak = std::max(peak, std::fabs(x));
        energy += x * x;
    }
    const float mean_square = energy / static_cast<float>(m.channels_ * m.hop_size_);
    if (mean_square < 1e-7f) {
        // A frame without a mask adds one more below, and a frame with a mask sets the count back
        // to 0. Quiet frames without masks thus count twice: from 0, three of them reach 6 and the
        // fourth is answered here.
        ++silence_count_;
        if (silence_count_ > 5) {
            std::fill(enhanced.begin(), enhanced.end(), 0.0f);
            return -15.0f;
        }
    } else {
        silence_count_ = 0;
    }
    if (peak > 0.9999f) diagnostic("Possible clipping detected ({})", peak);

    // Analyse the new hop into the working spectrum and append it to both histories.
    for (std::size_t c = 0; c < m.channels_; ++c)
        states_[c].analyse(noisy.subspan(c * m.hop_size_, m.hop_size_), std::span(spectrum_).subspan(c * m.bins_, m.bins_));
    // Two copies are needed because the gains are later written into gain_history_ in place, while
    // the deep filter and the reference spectrum need the unmodified values.
    gain_history_.rotate_in(spectrum_);
    filter_history_.rotate_in(spectrum_);

    // A 0 dB attenuation limit returns the input as it is.
    if (m.attenuation_ && *m.attenuation_ == 1.0f) {
        std::copy(noisy.begin(), noisy.end(), enhanced.begin());
        return 35.0f;
    }

    // The networks: the encoder, then the decoders the frame's lsnr calls for.
    const FrameStages stages = networks_.run_networks(spectrum_, states_, m.alpha_, m.settings_);

    // Band gains on the spectrum analysed conv_lookahead calls ago.
    const std::span<Complex> y = gain_history_.at(m.df_order_ - 1);
    if (stages.has_mask) {
        const auto& widths = states_[0].erb_widths();
        for (std::size_t c = 0; c < m.channels_; ++c) {
            // A mask with fewer rows than channels is shared: every channel then uses row 0.
            const std::size_t row = stages.mask_rows < m.channels_ ? 0 : c;
            // Each entry passes this queue position once, so its gains are never applied twice.
            apply_band_gains(y.subspan(c * m.bins_, m.bins_), stages.mask.subspan(row * m.nb_erb_, m.nb_erb_), widths);
        }
        silence_count_ = 0;
    } else {
        ++silence_count_;
    }
    // Only now may the new hop be overwritten, as the networks have read it. Without a mask the
    // delayed spectrum goes on unscaled.
    std::copy(y.begin(), y.end(), spectrum_.begin());

    // Deep filter over the lowest nb_df bins.
    if (stages.has_coefs) apply_deep_filter(stages.coefs);

    // Post filter and attenuation limit against the unchanged spectrum of the same hop.
    const std::span<const Complex> xref = filter_history_.at(filter_history_.size() - m.lookahead_ - 1);
    const float lsnr = stages.lsnr;
    // Written as negations, so both limits are inclusive and a NaN lsnr does not switch the filter
    // off.
    if (m.settings_.post_filter_enabled && !(lsnr < m.settings_.min_lsnr_db) && !(lsnr > m.settings_.max_erb_lsnr_db))
        apply_post_filter(xref);
    if (m.attenuation_) {
        const float lambda = *m.attenuation_;
        for (std::size_t k = 0; k < spectrum_.size(); ++k) {
            // With lambda 0.1 (20 dB), a bin the networks silenced keeps a tenth of its original
            // amplitude.
            spectrum_[k].re = spectrum_[k].re * (1.0f - lambda) + xref[k].re * lambda;
            spectrum_[k].im = spectrum_[k].im * (1.0f - lambda) + xref[k].im * lambda;
        }
    }

    // Synthesis: inverse transform and overlap-add of every channel.
    for (std::size_t c = 0; c < m.channels_; ++c)
        states_[c].synthesise(std::span(spectrum_).subspan(c * m.bins_, m.bins_), enhanced.subspan(c * m.hop_size_, m.hop_size_));
    return lsnr;
}

// Replaces the lowest nb_df_ bins, band gains included, with a complex weighted sum of the same
// bin over the last df_order_ unmodified spectra, oldest first. The bins are zeroed first because
// the loops accumulate into them.
void DfTract::apply_deep_filter(std::span<const float> coefs) {
    const DfModel& m = *model_;
    for (std::size_t c = 0; c < m.channels_; ++c)
        for (std::size_t f = 0; f < m.nb_df_; ++f) spectrum_[c * m.bins_ + f] = {0.0f, 0.0f};
    for (std::size_t i = 0; i < m.df_order_; ++i) {
        const std::span<const Complex> x = filter_history_.at(i);
        for (std::size_t c = 0; c < m.channels_; ++c)
            for (std::size_t f = 0; f < m.nb_df_; ++f) {
                const Complex a = x[c * m.bins_ + f];
                // Coefficients are laid out as channel, bin, order, then real and imaginary part:
                // channel 0, bin 1, step 2 with order 5 reads positions 14 and 15.
                const std::size_t k = ((c * m.nb_df_ + f) * m.df_order_ + i) * 2;
                const float kr = coefs[k], ki = coefs[k + 1];
                Complex& out = spectrum_[c * m.bins_ + f];
                out.re += a.re * kr - a.im * ki;
                out.im += a.im * kr + a.re * ki;
            }
    }
}

// Lowers bins further the more they were already attenuated. With beta 0.02, a gain of 1 keeps
// scale 1, 0.5 gives about 0.98 and 0.1 about 0.56.
void DfTract::apply_post_filter(std::span<const Complex> xref) {
    const DfModel& m = *model_;
    const float beta = m.settings_.post_filter_factor;
    const float pi = 3.1415927f;
    for (std::size_t c = 0; c < m.channels_; ++c) {
        const std::size_t groups = m.bins_ / 4 * 4;  // the highest bins_ % 4 bins are left as they are
        for (std::size_t k = 0; k < groups; ++k) {
            Complex& y = spectrum_[c * m.bins_ + k];
            const Complex x = xref[c * m.bins_ + k];
            // The small addend avoids division by zero on an empty bin, and the lower clamp keeps
            // g / gs and p / g from becoming 0 / 0.
            float g = std::hypot(y.re, y.im) / (std::hypot(x.re, x.im) + 1e-12f);
            if (!std::isnan(g)) g = std::clamp(g, 1e-12f, 1.0f);
            const float gs = g * std::sin(pi * g * 0.5f);
            const float q = g / gs;
            const float p = (1.0f + beta) * g / (1.0f + beta * q * q);
            const float scale = p / g;
            y.re *= scale;
            y.im *= scale;
        }
    }
}

}  // namespace hushwave::deepfilter
