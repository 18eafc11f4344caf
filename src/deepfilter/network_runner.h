#pragma once
// The three DeepFilterNet networks prepared for streaming, and the per-frame network step.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "deepfilter/config.h"
#include "deepfilter/model_bundle.h"
#include "deepfilter/stft.h"
#include "nn/streaming_net.h"

namespace hushwave::deepfilter {

// What one frame's network step decided. The spans point into buffers of DfNetworks and stay
// valid until its next step.
struct FrameStages {
    bool has_mask = false;
    std::size_t mask_rows = 0;   // ch, or 1 after a mask reduction
    std::span<const float> mask; // mask_rows × nb_erb band gains
    float lsnr = 0.0f;           // local SNR estimate in dB
    bool has_coefs = false;
    std::span<const float> coefs; // ch × nb_df × df_order × 2 deep-filter taps (re, im)
};

// The three networks prepared once for a model and the sizes that join them. Immutable; shared by
// every stream of the model, on any thread.
struct DfPreparedNetworks {
    std::shared_ptr<const nn::PreparedNet> enc, erb_dec, df_dec;
    std::size_t channels = 0, nb_erb = 0, nb_df = 0;
    std::size_t mask_rows = 0;  // ch, or 1 after a mask reduction

    // Prepares the three networks in order, reading nb_erb and nb_df (encoder), nb_erb and
    // conv_ch (ERB decoder, with the mask reduction of `settings`), nb_erb, nb_df and conv_ch
    // (DF decoder) from the configuration. Errors are the executor's, prefixed with the network.
    static std::expected<DfPreparedNetworks, std::string> prepare(const ModelBundle& bundle, const ConfigReader& config,
                                                                  const DfRuntimeSettings& settings);

    // Checks that the DF decoder's coefs hold ch × nb_df × df_order × 2 values (df_order is read
    // after the networks are prepared).
    std::expected<void, std::string> check_coefs(std::size_t df_order) const;
};

// One stream of the three networks: their run states, plus the feature buffers that feed the
// encoder. Built on the constructing thread, then used by one thread at a time.
class DfNetworks {
public:
    // A fresh stream of prepared networks. Allocates; re-prepares nothing.
    explicit DfNetworks(const DfPreparedNetworks& prepared);

    // DfPreparedNetworks::prepare and one stream of the result.
    static std::expected<DfNetworks, std::string> prepare(const ModelBundle& bundle, const ConfigReader& config,
                                                          const DfRuntimeSettings& settings);

    std::size_t channels() const { return channels_; }
    std::size_t nb_erb() const { return nb_erb_; }
    std::size_t nb_df() const { return nb_df_; }

    // Network input buffers: erb_feature_buf [ch, 1, 1, nb_erb] and complex_feature_buf [ch, 1, nb_df, 2].
    std::span<float> erb_feature_buf() { return erb_feature_buf_; }
    std::span<Complex> complex_feature_buf() { return complex_feature_buf_; }

    // The per-frame step: features of `spectrum` (ch × F bins) with each channel's state, the
    // encoder, the stage decisions and the decoders that are needed. Allocates nothing, never fails.
    FrameStages run_networks(std::span<const Complex> spectrum, std::span<StftState> states,
                             float alpha, const DfRuntimeSettings& settings);

    // Back to the prepared start: network states and feature buffers zero. Allocates nothing.
    void reset();

private:
    nn::StreamingNet enc_, erb_dec_, df_dec_;
    std::size_t channels_, nb_erb_, nb_df_, mask_rows_;
    std::vector<float> erb_feature_buf_;
    std::vector<Complex> complex_feature_buf_;
    std::vector<float> zero_mask_;  // [ch, nb_erb] zeros for frames of noise only
};

}  // namespace hushwave::deepfilter
