/*
 * Turns a run of weight bytes into a six-layer recurrent network and advances it one step at a
 * time. Parsed layers only view the bytes, and the size checks made while parsing are what let the
 * inference code use fixed stack buffers. A step sends the features through a dense layer and
 * three GRUs, the later two also seeing the features and earlier GRU states, and yields the gains
 * and a voice value. The weights stay constant; the memory between steps lies in NetworkState.
 */
#include "rnnoise/rnn.h"

#include <algorithm>
#include <cmath>
#include <cstring>


#include "engine/frame.h"
#include "rnnoise/kernels.h"
#include "rnnoise/util.h"

namespace hushwave::assets {
extern const unsigned char rnnoise_weights[];
extern const std::size_t rnnoise_weights_size;
}  // namespace hushwave::assets

namespace hushwave::rnnoise {
namespace {

// Weights and biases share this scale, so sums are built in raw weight units and scaled once, at
// the activation.
constexpr float WEIGHT_SCALE = 1.0f / 256.0f;
// Parsed layers have at most 127 neurons, so three gates need at most 381 of the 384 floats in
// compute_gru.
constexpr std::size_t MAX_NEURONS = 128;
constexpr std::size_t MAX_INPUTS = 384;

// x[i] = act(x[i] / 256) for a whole layer.
void activate_layer(Activation act, float* x, std::size_t n) {
    switch (act) {
        case Activation::Tanh: return tansig_approx_n(x, n, WEIGHT_SCALE);
        case Activation::Sigmoid: return sigmoid_approx_n(x, n, WEIGHT_SCALE);
        case Activation::Relu:
            // The constant comes first on purpose: std::max returns its first argument when the
            // second is NaN, so NaN becomes 0.
            for (std::size_t i = 0; i < n; ++i) x[i] = std::max(0.0f, x[i] * WEIGHT_SCALE);
            return;
    }
}

// Reads layers from the front of a byte run; every read is bounds-checked.
class LayerReader {
public:
    explicit LayerReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool header(int& inputs, int& neurons, Activation& act) {
        if (bytes_.size() < 3) return false;
        // Counts are signed bytes that must not be negative.
        if (bytes_[0] >= 128 || bytes_[1] >= 128 || bytes_[2] > 2) return false;
        inputs = bytes_[0];
        neurons = bytes_[1];
        act = static_cast<Activation>(bytes_[2]);
        bytes_ = bytes_.subspan(3);
        return true;
    }
    // Hands out a view, not a copy, so the bytes must outlive the layer. They are reread as
    // signed: 0xFF is -1.
    bool block(std::size_t count, std::span<const std::int8_t>& out) {
        if (bytes_.size() < count) return false;
        out = {reinterpret_cast<const std::int8_t*>(bytes_.data()), count};
        bytes_ = bytes_.subspan(count);
        return true;
    }
    bool dense(DenseLayer& l) {
        // The header must come first, since its counts size the blocks; && stops at the first
        // failure. With 42 inputs and 24 neurons the layer takes 3 + 1008 + 24 = 1035 bytes.
        return header(l.inputs, l.neurons, l.activation) &&
               block(static_cast<std::size_t>(l.inputs * l.neurons), l.weights) &&
               block(static_cast<std::size_t>(l.neurons), l.bias);
    }
    bool gru(GruLayer& l) {
        return header(l.inputs, l.neurons, l.activation) &&
               block(static_cast<std::size_t>(l.inputs * 3 * l.neurons), l.input_weights) &&
               block(static_cast<std::size_t>(l.neurons * 3 * l.neurons), l.recurrent_weights) &&
               block(static_cast<std::size_t>(3 * l.neurons), l.bias);
    }
    bool at_end() const { return bytes_.empty(); }

private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace

std::span<const std::uint8_t> builtin_weights() {
    return {assets::rnnoise_weights, assets::rnnoise_weights_size};
}

// The layers carry no names, so their order in the bytes is the format. The result views the
// caller's bytes and leaves storage_ empty.
std::optional<NoiseModel> NoiseModel::parse(std::span<const std::uint8_t> bytes) {
    NoiseModel m;
    LayerReader r(bytes);
    if (!(r.dense(m.input_dense) && r.gru(m.vad_gru) && r.gru(m.noise_gru) && r.gru(m.denoise_gru) &&
          r.dense(m.denoise_output) && r.dense(m.vad_output)))
        return std::nullopt;
    if (!r.at_end()) return std::nullopt;
    // Each layer's input count must equal the total size of what run_network feeds it, for example
    // 24 + 24 + 42 = 90 for the noise GRU.
    const bool shapes_ok =
        m.input_dense.inputs == static_cast<int>(FEATURE_COUNT) &&
        m.denoise_output.neurons == static_cast<int>(GAIN_COUNT) && m.vad_output.neurons == 1 &&
        m.input_dense.neurons == m.vad_gru.inputs && m.vad_output.inputs == m.vad_gru.neurons &&
        m.noise_gru.inputs == m.vad_gru.neurons + m.input_dense.neurons + static_cast<int>(FEATURE_COUNT) &&
        m.denoise_gru.inputs == m.noise_gru.neurons + m.vad_gru.neurons + static_cast<int>(FEATURE_COUNT) &&
        m.denoise_output.inputs == m.denoise_gru.neurons;
    if (!shapes_ok) return std::nullopt;
    return m;
}

std::optional<NoiseModel> NoiseModel::from_bytes(std::span<const std::uint8_t> bytes) {
    // Checking the caller's bytes first avoids copying an invalid table, and means the second
    // parse of the same bytes cannot fail.
    if (!parse(bytes)) return std::nullopt;
    // Re-parse over an owned copy so the layer views point into storage that moves with the model
    // (moving a vector keeps its buffer).
    NoiseModel owned;
    owned.storage_.assign(bytes.begin(), bytes.end());
    std::optional<NoiseModel> m = parse(owned.storage_);
    // Without this move the buffer would be freed with `owned` and leave the layer views dangling.
    m->storage_ = std::move(owned.storage_);
    return m;
}

const NoiseModel& NoiseModel::builtin() {
    static const NoiseModel model = [] {
        std::optional<NoiseModel> m = parse(builtin_weights());
        require(m.has_value(), "rnnoise: the built-in weight table is not a valid network");
        return *std::move(m);
    }();
    return model;
}

// Keeps only a pointer, so the model must outlive this state and stay at the same address.
NetworkState::NetworkState(const NoiseModel& m)
    : model(&m),
      vad_state(static_cast<std::size_t>(m.vad_gru.neurons), 0.0f),
      noise_state(static_cast<std::size_t>(m.noise_gru.neurons), 0.0f),
      denoise_state(static_cast<std::size_t>(m.denoise_gru.neurons), 0.0f) {}

namespace {


}  // namespace

void compute_dense(const DenseLayer& layer, std::span<float> out, std::span<const float> input) {
    const std::size_t n = static_cast<std::size_t>(layer.neurons);
    const std::size_t m = static_cast<std::size_t>(layer.inputs);
    require(out.size() >= n && input.size() >= m, "rnnoise: dense layer buffer too small");
    // Results are gathered here and copied out last, so `out` is not written while `input` is
    // still being read.
    float sum[MAX_NEURONS];
    for (std::size_t i = 0; i < n; ++i) sum[i] = layer.bias[i];
    matvec_accumulate(sum, layer.weights.data(), n, n, input.data(), m);
    activate_layer(layer.activation, sum, n);
    std::copy_n(sum, n, out.begin());
}

void compute_gru(const GruLayer& layer, std::span<float> state, std::span<const float> input) {
    const std::size_t n = static_cast<std::size_t>(layer.neurons);
    const std::size_t m = static_cast<std::size_t>(layer.inputs);
    const std::size_t stride = 3 * n;
    require(state.size() >= n && input.size() >= m, "rnnoise: GRU layer buffer too small");
    // gates[0 .. n) update, [n .. 2n) reset, [2n .. 3n) candidate, laid out like a weight row.
    float gates[3 * MAX_NEURONS];
    float reset_state[MAX_NEURONS] = {};
    const std::int8_t* wi = layer.input_weights.data();
    const std::int8_t* wr = layer.recurrent_weights.data();

    // Per neuron: bias, then all input terms in input order, then all recurrent terms in state
    // order. A whole row of 3n weights is applied per input, which keeps that order per neuron.
    for (std::size_t c = 0; c < stride; ++c) gates[c] = layer.bias[c];
    matvec_accumulate(gates, wi, stride, stride, input.data(), m);
    // Only the update and reset columns are filled here; the candidate has to wait for the reset
    // gate. With 24 neurons that is 48 of the 72 columns.
    matvec_accumulate(gates, wr, stride, 2 * n, state.data(), n);
    float* z = gates;
    float* r = gates + n;
    float* h = gates + 2 * n;
    // These two gates are always sigmoid; layer.activation applies to the candidate alone.
    sigmoid_approx_n(gates, 2 * n, WEIGHT_SCALE);  // update and reset gates
    // The reset gate scales the old state before it enters the candidate's recurrent product.
    for (std::size_t i = 0; i < n; ++i) reset_state[i] = r[i] * state[i];
    // Starts at the candidate column but still steps by the full row of 3n weights, skipping the
    // gate columns.
    matvec_accumulate(h, wr + 2 * n, stride, n, reset_state, n);
    activate_layer(layer.activation, h, n);
    // The state is overwritten only now, after every product has read the old one. An update gate
    // near 1 keeps the old value: z = 0.75, state 0.4 and candidate 0.8 give 0.3 + 0.2 = 0.5.
    for (std::size_t i = 0; i < n; ++i) state[i] = z[i] * state[i] + (1.0f - z[i]) * h[i];
}

NetworkOutput run_network(NetworkState& state, std::span<const float> features) {
    require(features.size() == FEATURE_COUNT, "assertion failed: features.len() == FEATURE_COUNT");
    const NoiseModel& m = *state.model;
    float dense_out[MAX_NEURONS];
    float buffer[MAX_INPUTS] = {};
    NetworkOutput out{};

    compute_dense(m.input_dense, dense_out, features);
    compute_gru(m.vad_gru, state.vad_state, std::span<const float>(dense_out, static_cast<std::size_t>(m.input_dense.neurons)));
    // Passes one float as the output buffer, which suffices because parsing insists on a single
    // neuron in this layer.
    compute_dense(m.vad_output, std::span<float>(&out.vad, 1), state.vad_state);

    // Noise GRU input: [dense (24), vad state (24), features (42)].
    std::size_t at = 0;
    // Does no bounds check of its own: the total equals the next GRU's input count, at most 127 in
    // a parsed model, well within `buffer`.
    auto append = [&](std::span<const float> part) {
        std::copy(part.begin(), part.end(), buffer + at);
        at += part.size();
    };
    append(std::span<const float>(dense_out, static_cast<std::size_t>(m.input_dense.neurons)));
    append(state.vad_state);
    append(features);
    compute_gru(m.noise_gru, state.noise_state, std::span<const float>(buffer, at));

    // Denoise GRU input: [vad state (24), noise state (48), features (42)].
    at = 0;
    // Both GRU states were already updated in this step, so the denoise GRU sees current values.
    // The 114 values overwrite the noise GRU's input.
    append(state.vad_state);
    append(state.noise_state);
    append(features);
    compute_gru(m.denoise_gru, state.denoise_state, std::span<const float>(buffer, at));

    compute_dense(m.denoise_output, out.gains, state.denoise_state);
    return out;
}

}  // namespace hushwave::rnnoise
