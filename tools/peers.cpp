/*
 * Wraps two third-party noise suppressors as frame-by-frame denoisers. The factory picks one by
 * name and hands it back with its fixed delay, which the caller needs to line output up with
 * input. Each adapter keeps its library's state between calls, so frames must arrive in order and
 * one instance serves one signal.
 */
#include "peers.h"

#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace hushwave::peers {
namespace {

class SpeexDenoiser final : public Denoiser {
public:
    SpeexDenoiser() : state_(speex_preprocess_state_init(static_cast<int>(FRAME_SIZE), SAMPLE_RATE)) {
        // The ctl call takes its value through a pointer, hence the named ints.
        int on = 1;
        int off = 0;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    }
    ~SpeexDenoiser() override { speex_preprocess_state_destroy(state_); }

    void process(std::span<const float, FRAME_SIZE> in, std::span<float, FRAME_SIZE> out) override {
        // Speex works on 16-bit samples. Full scale 1.0 becomes 32768, one past the type's
        // maximum, so it is clamped to 32767 and returns as about 0.99997; -1.0 fits exactly.
        for (std::size_t i = 0; i < FRAME_SIZE; ++i)
            pcm_[i] = static_cast<spx_int16_t>(std::lrint(std::clamp(in[i] * 32768.0f, -32768.0f, 32767.0f)));
        speex_preprocess_run(state_, pcm_.data());
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) out[i] = static_cast<float>(pcm_[i]) / 32768.0f;
    }
    std::size_t delay_samples() const override { return 480; }  // measured with a broadband probe

private:
    SpeexPreprocessState* state_;
    std::array<spx_int16_t, FRAME_SIZE> pcm_{};
};

class WebrtcDenoiser final : public Denoiser {
public:
    WebrtcDenoiser() : apm_(webrtc::AudioProcessing::Create()), config_(SAMPLE_RATE, 1) {
        apm_->high_pass_filter()->Enable(false);
        apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh);
        apm_->noise_suppression()->Enable(true);
    }

    void process(std::span<const float, FRAME_SIZE> in, std::span<float, FRAME_SIZE> out) override {
        // The input is const and the library is given the same channel pointers for source and
        // destination, so it works on a copy.
        std::copy(in.begin(), in.end(), buffer_.begin());
        float* channels[1] = {buffer_.data()};
        apm_->ProcessStream(channels, config_, config_, channels);
        std::copy(buffer_.begin(), buffer_.end(), out.begin());
    }
    std::size_t delay_samples() const override { return 334; }  // measured with a broadband probe

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::StreamConfig config_;
    std::array<float, FRAME_SIZE> buffer_{};
};

}  // namespace

std::expected<Peer, std::string> create_peer(std::string_view name) {
    // The delays are checked by tests/tools/peers_test.cpp.
    std::unique_ptr<Denoiser> d;
    if (name == "speex") d = std::make_unique<SpeexDenoiser>();
    else if (name == "webrtc") d = std::make_unique<WebrtcDenoiser>();
    if (d) {
        // Read before the move below, which leaves d null.
        const std::size_t delay = d->delay_samples();
        return Peer{std::move(d), delay};
    }
    return std::unexpected("unknown peer '" + std::string(name) + "' (use speex or webrtc)");
}

}  // namespace hushwave::peers
