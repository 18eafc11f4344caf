// libFuzzer target: the ONNX loader and the streaming preparation on arbitrary bytes, then a few
// steps of whatever prepares. Errors are values; a crash, a sanitizer report or a hang is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nn/graph.h"
#include "nn/streaming_net.h"

using namespace hushwave::nn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto graph = load_model({reinterpret_cast<const std::byte*>(data), size});
    if (!graph) return 0;
    // Declare the network's own inputs with small sizes; the first symbolic axis is time.
    std::vector<InputDecl> decls;
    for (const ValueDecl& v : graph->inputs) {
        InputDecl d{v.name, {}};
        bool has_time = false;
        for (const Dim& dim : v.shape) {
            if (!dim.symbol.empty() && (dim.symbol == "S" || !has_time) && !has_time) {
                d.shape.push_back(Dim::named("S"));
                has_time = true;
            } else {
                d.shape.push_back(Dim::fixed(std::clamp<std::int64_t>(dim.value, 1, 64)));
            }
        }
        if (!has_time) d.shape.insert(d.shape.begin(), Dim::named("S"));
        decls.push_back(std::move(d));
    }
    std::vector<std::string> outputs;
    for (const ValueDecl& v : graph->outputs) outputs.push_back(v.name);
    auto net = StreamingNet::prepare(std::move(*graph), decls, outputs);
    if (!net) return 0;
    for (int step = 0; step < 3; ++step) {
        for (std::size_t i = 0; i < net->input_count(); ++i) {
            auto in = net->input(i);
            for (std::size_t k = 0; k < in.size(); ++k) in[k] = static_cast<float>((k * 7 + step) % 13) * 0.1f - 0.6f;
        }
        net->step();
    }
    return 0;
}
