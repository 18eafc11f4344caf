#pragma once
// The DeepFilterNet engine: DfModel (prepared once, shared) and DfTract (one stream: one hop of
// samples in, the enhanced hop of `conv_lookahead` calls earlier out; 1440 samples of delay with
// the shipped model).
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "deepfilter/config.h"
#include "deepfilter/model_bundle.h"
#include "deepfilter/network_runner.h"
#include "deepfilter/stft.h"

namespace hushwave::deepfilter {

// A fixed-length first-in first-out queue of spectra (ch × F bins each); index 0 is the oldest.
class SpectrumQueue {
public:
    SpectrumQueue() = default;
    SpectrumQueue(std::size_t entries, std::size_t entry_size)
        : storage_(entries * entry_size, Complex{0.0f, 0.0f}), entries_(entries), entry_size_(entry_size) {}
    std::span<Complex> at(std::size_t i) { return {storage_.data() + ((head_ + i) % entries_) * entry_size_, entry_size_}; }
    // Drops the oldest entry and appends a copy of `spectrum` (same size).
    void rotate_in(std::span<const Complex> spectrum) {
        std::copy(spectrum.begin(), spectrum.end(), storage_.begin() + static_cast<std::ptrdiff_t>(head_ * entry_size_));
        head_ = (head_ + 1) % entries_;
    }
    std::size_t size() const { return entries_; }
    // Every entry back to zero, the order back to the start. Allocates nothing.
    void clear() {
        std::fill(storage_.begin(), storage_.end(), Complex{0.0f, 0.0f});
        head_ = 0;
    }

private:
    std::vector<Complex> storage_;
    std::size_t entries_ = 0, entry_size_ = 0, head_ = 0;
};

// The immutable part of a DeepFilterNet engine: the prepared networks, the sizes read from the
// configuration and the run-time settings. Shared by every stream built from it, on any thread.
class DfModel {
public:
    // Prepares the three networks and reads the configuration (in the order the bundle format
    // lays down). Returns an error value for a value that does not parse, an unsupported model
    // type or a network that cannot be prepared; throws FatalFault for a missing section or key.
    static std::expected<std::shared_ptr<const DfModel>, std::string> create(const ModelBundle& bundle,
                                                                             const DfRuntimeSettings& settings);

    DfModel(const DfModel&) = delete;
    DfModel& operator=(const DfModel&) = delete;

    std::size_t hop_size() const { return hop_size_; }
    std::size_t channels() const { return channels_; }
    // How many samples later than its input a sound leaves a stream: the overlap of the spectral
    // transform (fft_size - hop_size) plus the conv_lookahead hops the band gains wait for.
    std::size_t delay_samples() const { return fft_size_ - hop_size_ + conv_lookahead_ * hop_size_; }

private:
    friend class DfTract;
    DfModel(DfPreparedNetworks networks, const DfRuntimeSettings& settings);

    DfPreparedNetworks networks_;
    DfRuntimeSettings settings_;
    std::optional<float> attenuation_;
    std::size_t sr_ = 0, channels_ = 0, fft_size_ = 0, hop_size_ = 0, nb_erb_ = 0, min_nb_erb_freqs_ = 0, nb_df_ = 0,
                bins_ = 0, df_order_ = 0, conv_lookahead_ = 0, df_lookahead_ = 0, lookahead_ = 0;
    float alpha_ = 0.0f;
};

// One stream of a DfModel: spectral states, histories and network states. Built (allocating) on
// any thread, then used by one thread at a time.
class DfTract {
public:
    // A fresh stream of `model`. Allocates; reads and prepares nothing.
    explicit DfTract(std::shared_ptr<const DfModel> model);

    // DfModel::create and one stream of the result (errors and faults as there).
    static std::expected<DfTract, std::string> create(const ModelBundle& bundle, const DfRuntimeSettings& settings);

    // One hop per channel: `noisy` and `enhanced` hold channels() rows of hop_size() samples.
    // Returns the frame's lsnr in dB. Allocates nothing and cannot fail: construction checked
    // every size the step relies on.
    float process(std::span<const float> noisy, std::span<float> enhanced);

    // Back to the state of a freshly built engine (histories, spectral memories, normalisation
    // states, network states), in place: allocates nothing.
    void reset();

    // False once a value that lives from frame to frame has turned NaN or infinite (it would then
    // stay so for good): the normalisation states. Cheap enough for every frame.
    bool state_finite() const;

    const DfModel& model() const { return *model_; }
    std::size_t hop_size() const { return model_->hop_size_; }
    std::size_t channels() const { return model_->channels_; }
    std::size_t silence_count() const { return silence_count_; }
    std::optional<float> attenuation() const { return model_->attenuation_; }

private:
    void apply_deep_filter(std::span<const float> coefs);
    void apply_post_filter(std::span<const Complex> xref);

    std::shared_ptr<const DfModel> model_;
    DfNetworks networks_;
    std::vector<StftState> states_;
    std::vector<Complex> spectrum_;  // [ch][F]
    SpectrumQueue gain_history_;
    SpectrumQueue filter_history_;
    std::size_t silence_count_ = 0;
};

}  // namespace hushwave::deepfilter
