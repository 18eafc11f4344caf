#include "rnnoise/rnn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "rnnoise/table_builder.h"
#include "support/test_data.h"

namespace hushwave::rnnoise {

TEST(NoiseModel, BuiltinTableParses) {
    const auto bytes = builtin_weights();
    ASSERT_EQ(bytes.size(), BUILTIN_WEIGHTS_SIZE);
    EXPECT_EQ(bytes[0], 42);
    EXPECT_EQ(bytes[1], 24);
    EXPECT_EQ(bytes[2], 0);
    const NoiseModel& m = NoiseModel::builtin();
    EXPECT_EQ(m.denoise_gru.neurons, 96);
    EXPECT_EQ(m.denoise_output.activation, Activation::Sigmoid);
    EXPECT_TRUE(NoiseModel::from_bytes(bytes).has_value());
}

TEST(NoiseModel, FromBytesRejectsMalformedTables) {
    const std::vector<std::uint8_t> valid = test::standard_table();
    ASSERT_EQ(valid.size(), BUILTIN_WEIGHTS_SIZE);
    ASSERT_TRUE(NoiseModel::from_bytes(valid).has_value());

    struct Case { const char* name; std::vector<std::uint8_t> bytes; };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"header only", {42, 24, 0}});
    auto big_count = valid;
    big_count[1] = 200;
    cases.push_back({"count byte >= 128", big_count});
    auto bad_activation = valid;
    bad_activation[2] = 3;
    cases.push_back({"activation 3", bad_activation});
    cases.push_back({"one byte short", {valid.begin(), valid.end() - 1}});
    auto extra = valid;
    extra.push_back(0);
    cases.push_back({"one extra byte", extra});
    cases.push_back({"gain layer with 21 neurons", test::standard_table(21)});
    auto wrong_inputs = valid;
    wrong_inputs[0] = 41;  // the input layer must take 42 features (the sizes then no longer fit either)
    cases.push_back({"input layer with 41 inputs", wrong_inputs});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(NoiseModel::from_bytes(c.bytes).has_value());
    }
}

// Golden sequence from the training code's quantised reference network (train/rnnoise):
// u32 table size, table, u32 frames, frames×42 features, frames×23 outputs (22 gains, vad).
TEST(Network, MatchesTheReferenceOverASequence) {
    std::ifstream in(test::data_path("rnnoise/data/network_golden.bin"), std::ios::binary);
    ASSERT_TRUE(in) << "missing fixture tests/rnnoise/data/network_golden.bin";
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    auto read_u32 = [&] {
        std::uint32_t v;
        std::memcpy(&v, raw.data() + at, 4);
        at += 4;
        return v;
    };
    const std::uint32_t table_size = read_u32();
    std::vector<std::uint8_t> table(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + table_size));
    at += table_size;
    const std::uint32_t frames = read_u32();
    ASSERT_EQ(raw.size(), at + frames * (42 + 23) * 4u);
    std::vector<float> features(frames * 42), expected(frames * 23);
    std::memcpy(features.data(), raw.data() + at, features.size() * 4);
    std::memcpy(expected.data(), raw.data() + at + features.size() * 4, expected.size() * 4);

    std::optional<NoiseModel> model = NoiseModel::from_bytes(table);
    ASSERT_TRUE(model.has_value());
    NetworkState state(*model);
    float worst = 0.0f;
    for (std::uint32_t f = 0; f < frames; ++f) {
        const NetworkOutput out = run_network(state, std::span<const float>(features.data() + f * 42, 42));
        for (std::size_t i = 0; i < 22; ++i) worst = std::max(worst, std::fabs(out.gains[i] - expected[f * 23 + i]));
        worst = std::max(worst, std::fabs(out.vad - expected[f * 23 + 22]));
    }
    EXPECT_LT(worst, 1e-5f);
}

// The shipped table, run by the training framework's network on real engine features
// (train/rnnoise/make_parity.py): u8 sha256 of the table [32], u32 frames, frames×42 features,
// frames×23 outputs. The engine's table-based activations may differ from exact tanh and sigmoid
// by a few 1e-6 per step; 1e-4 bounds that over the whole stream.
TEST(Network, BuiltinTableMatchesTheTrainingFramework) {
    std::ifstream in(test::data_path("rnnoise/data/builtin_parity.bin"), std::ios::binary);
    ASSERT_TRUE(in) << "missing fixture tests/rnnoise/data/builtin_parity.bin";
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(raw.size(), 36u);
    std::uint32_t frames;
    std::memcpy(&frames, raw.data() + 32, 4);
    ASSERT_EQ(raw.size(), 36 + frames * (42 + 23) * 4u);
    std::vector<float> features(frames * 42), expected(frames * 23);
    std::memcpy(features.data(), raw.data() + 36, features.size() * 4);
    std::memcpy(expected.data(), raw.data() + 36 + features.size() * 4, expected.size() * 4);

    NetworkState state(NoiseModel::builtin());
    float worst = 0.0f;
    float gain_spread = 0.0f;  // the fixture must exercise the network, not sit at one value
    for (std::uint32_t f = 0; f < frames; ++f) {
        const NetworkOutput out = run_network(state, std::span<const float>(features.data() + f * 42, 42));
        for (std::size_t i = 0; i < 22; ++i) {
            worst = std::max(worst, std::fabs(out.gains[i] - expected[f * 23 + i]));
            gain_spread = std::max(gain_spread, std::fabs(out.gains[i] - expected[i]));
        }
        worst = std::max(worst, std::fabs(out.vad - expected[f * 23 + 22]));
    }
    EXPECT_LT(worst, 1e-4f);
    EXPECT_GT(gain_spread, 0.1f);
}

}  // namespace hushwave::rnnoise
