#pragma once
// Small Denoiser stand-ins for the worker and pipeline tests.
#include <algorithm>
#include <atomic>
#include <vector>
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

// A pure delay that says so: output = input `delay` samples earlier (zeros before the start).
// Lines up with its input only for a caller that honours delay_samples().
class DelayDenoiser final : public Denoiser {
public:
    explicit DelayDenoiser(std::size_t delay) : line_(delay + FRAME_SIZE, 0.0f), delay_(delay) {}
    void process(std::span<const float, FRAME_SIZE> input, std::span<float, FRAME_SIZE> output) override {
        std::copy(input.begin(), input.end(), line_.begin() + static_cast<std::ptrdiff_t>(delay_));
        std::copy(line_.begin(), line_.begin() + FRAME_SIZE, output.begin());
        std::copy(line_.begin() + FRAME_SIZE, line_.end(), line_.begin());
    }
    std::size_t delay_samples() const override { return delay_; }

private:
    std::vector<float> line_;
    std::size_t delay_;
};

template <std::size_t Delay>
std::expected<std::unique_ptr<Denoiser>, std::string> delay_engine(EngineKind) {
    return std::make_unique<DelayDenoiser>(Delay);
}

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
