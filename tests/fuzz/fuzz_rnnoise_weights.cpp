// libFuzzer target: the RNNoise weight-table parser on arbitrary bytes; a table it accepts must
// then run frames (every size it let through is one the network code relies on). A crash, a
// sanitizer report or a hang is a finding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rnnoise/features.h"
#include "rnnoise/rnn.h"

using namespace hushwave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto model = rnnoise::NoiseModel::from_bytes({data, size});
    if (!model) return 0;
    auto state = rnnoise::DenoiseState::create(*model);
    std::array<float, FRAME_SIZE> in{}, out{};
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) in[i] = static_cast<float>((i * 37) % 200) * 100.0f - 10000.0f;
    for (int frame = 0; frame < 3; ++frame) rnnoise::process_frame(*state, out, in);
    return 0;
}
