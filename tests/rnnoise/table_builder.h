#pragma once
// Builds RNNoise weight tables of chosen shapes for tests (all weights set to one value).
#include <cstdint>
#include <vector>

namespace hushwave::test {

struct LayerShape {
    int inputs;
    int neurons;
    int activation;
    bool gru;
    std::int8_t weight = 0;
    std::int8_t bias = 0;
};

inline void append_layer(std::vector<std::uint8_t>& out, const LayerShape& l) {
    out.push_back(static_cast<std::uint8_t>(l.inputs));
    out.push_back(static_cast<std::uint8_t>(l.neurons));
    out.push_back(static_cast<std::uint8_t>(l.activation));
    const int gates = l.gru ? 3 : 1;
    const auto w = static_cast<std::uint8_t>(l.weight);
    out.insert(out.end(), static_cast<std::size_t>(l.inputs * gates * l.neurons), w);
    if (l.gru) out.insert(out.end(), static_cast<std::size_t>(l.neurons * 3 * l.neurons), w);
    out.insert(out.end(), static_cast<std::size_t>(gates * l.neurons), static_cast<std::uint8_t>(l.bias));
}

// The engine's six layers with the standard sizes; `gain_neurons` and `gain_bias` vary the gain layer.
inline std::vector<std::uint8_t> standard_table(int gain_neurons = 22, std::int8_t weight = 0, std::int8_t gain_bias = 0) {
    std::vector<std::uint8_t> t;
    append_layer(t, {42, 24, 0, false, weight});
    append_layer(t, {24, 24, 2, true, weight});
    append_layer(t, {90, 48, 2, true, weight});
    append_layer(t, {114, 96, 2, true, weight});
    append_layer(t, {96, gain_neurons, 1, false, weight, gain_bias});
    append_layer(t, {24, 1, 1, false, weight});
    return t;
}

}  // namespace hushwave::test
