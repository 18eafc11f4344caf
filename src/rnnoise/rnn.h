#pragma once
// The RNNoise recurrent network: 8-bit weight format, layers and wiring.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hushwave::rnnoise {

inline constexpr std::size_t FEATURE_COUNT = 42;
inline constexpr std::size_t GAIN_COUNT = 22;
inline constexpr std::size_t BUILTIN_WEIGHTS_SIZE = 87521;

enum class Activation : std::uint8_t { Tanh = 0, Sigmoid = 1, Relu = 2 };

// Dense layer; weights are input-major (input j to neuron i at j·n + i), scale 1/256.
struct DenseLayer {
    int inputs = 0;
    int neurons = 0;
    Activation activation = Activation::Tanh;
    std::span<const std::int8_t> weights;
    std::span<const std::int8_t> bias;
};

// GRU layer; each row of 3n weights holds the gates update, reset, candidate (columns g·n + i).
struct GruLayer {
    int inputs = 0;
    int neurons = 0;
    Activation activation = Activation::Relu;  // of the candidate state
    std::span<const std::int8_t> input_weights;
    std::span<const std::int8_t> recurrent_weights;
    std::span<const std::int8_t> bias;
};

// The six layers of the network. Read-only once parsed; may be shared between threads.
class NoiseModel {
public:
    NoiseModel() = default;
    NoiseModel(NoiseModel&&) = default;  // the views stay valid: a moved vector keeps its buffer
    NoiseModel& operator=(NoiseModel&&) = default;
    NoiseModel(const NoiseModel&) = delete;
    NoiseModel& operator=(const NoiseModel&) = delete;

    // Parses and validates a weight table; no model when the bytes are not a valid network.
    // The model keeps its own copy of the bytes.
    static std::optional<NoiseModel> from_bytes(std::span<const std::uint8_t> bytes);
    // The model of the built-in table (parsed once, viewing the table in place). Any thread.
    static const NoiseModel& builtin();

    DenseLayer input_dense;
    GruLayer vad_gru;
    GruLayer noise_gru;
    GruLayer denoise_gru;
    DenseLayer denoise_output;
    DenseLayer vad_output;

private:
    static std::optional<NoiseModel> parse(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> storage_;  // empty when viewing the built-in table
};

// The built-in weight table embedded in the executable.
std::span<const std::uint8_t> builtin_weights();

// Recurrent state of one stream; sized from the model at creation, all zero.
struct NetworkState {
    explicit NetworkState(const NoiseModel& model);
    const NoiseModel* model;
    std::vector<float> vad_state;
    std::vector<float> noise_state;
    std::vector<float> denoise_state;
};

struct NetworkOutput {
    std::array<float, GAIN_COUNT> gains;
    float vad;
};

// One network step on exactly 42 features; updates the three GRU states. Allocates nothing.
NetworkOutput run_network(NetworkState& state, std::span<const float> features);

// Single layer steps, exposed for tests. `out` / `state` hold the layer's neuron count.
void compute_dense(const DenseLayer& layer, std::span<float> out, std::span<const float> input);
void compute_gru(const GruLayer& layer, std::span<float> state, std::span<const float> input);

}  // namespace hushwave::rnnoise
