#pragma once
// Small Denoiser stand-ins for the worker and pipeline tests.
#include <atomic>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/denoiser.h"

namespace hushwave::test {

// Output = -2 × input, easy to tell from the raw frame; counts its calls.
class CountingDenoiser final : public Denoiser {
public:
    explicit CountingDenoiser(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
    void process(std::span<const float, FRAME_SIZE> input, std::span<float, FRAME_SIZE> output) override {
        calls_->fetch_add(1, std::memory_order_relaxed);
        for (std::size_t i = 0; i < FRAME_SIZE; ++i) output[i] = -2.0f * input[i];
    }
    std::size_t delay_samples() const override { return 0; }

private:
    std::shared_ptr<std::atomic<int>> calls_;
};

// Engine builders with fixed outcomes, for the worker's and the pipeline's start paths.
inline std::expected<std::unique_ptr<Denoiser>, std::string> failing_engine(EngineKind) {
    return std::unexpected(std::string("test engine refused to load"));
}
inline std::expected<std::unique_ptr<Denoiser>, std::string> throwing_engine(EngineKind) {
    throw std::runtime_error("engine construction broke");
}
inline std::expected<std::unique_ptr<Denoiser>, std::string> counting_engine(EngineKind) {
    return std::make_unique<CountingDenoiser>(std::make_shared<std::atomic<int>>(0));
}

}  // namespace hushwave::test
