#pragma once
// Signal generators shared by the tests: sine, seeded noise, impulse, pulse train, speech-like sound.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace hushwave::test {

inline std::vector<float> sine(std::size_t n, double freq_hz, double amplitude, double rate = 48000.0) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate));
    return out;
}

// Gaussian noise with the given standard deviation, reproducible from the seed.
inline std::vector<float> noise(std::size_t n, double stddev, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist(0.0, stddev);
    std::vector<float> out(n);
    for (float& s : out) s = static_cast<float>(dist(gen));
    return out;
}

inline std::vector<float> impulse(std::size_t n, std::size_t at, float amplitude = 1.0f) {
    std::vector<float> out(n, 0.0f);
    out.at(at) = amplitude;
    return out;
}

// Unit pulses every `period` samples, starting at `phase`.
inline std::vector<float> pulse_train(std::size_t n, std::size_t period, float amplitude, std::size_t phase = 0) {
    std::vector<float> out(n, 0.0f);
    for (std::size_t i = phase; i < n; i += period) out[i] = amplitude;
    return out;
}

// Speech-like at 48 kHz: a voiced sound (ten harmonics) whose pitch glides 140 ± 30 Hz, in
// syllables of 1/6 s with pauses between them, over seeded noise of standard deviation 0.02.
inline std::vector<float> speech_like(std::size_t n, unsigned seed) {
    std::vector<float> out = noise(n, 0.02, seed);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        phase += 2.0 * std::numbers::pi * (140.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t)) / 48000.0;
        const double syllable = std::max(0.0, std::sin(2.0 * std::numbers::pi * 3.0 * t));
        double voiced = 0.0;
        for (int h = 1; h <= 10; ++h) voiced += std::sin(h * phase) / h;
        out[i] += static_cast<float>(0.15 * syllable * syllable * voiced);
    }
    return out;
}

inline void add(std::vector<float>& a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
}

}  // namespace hushwave::test
