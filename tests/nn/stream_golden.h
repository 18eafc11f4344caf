#pragma once
// Steps a network one frame at a time over golden inputs and compares every frame of every
// output with the training framework's whole-sequence result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "nn/golden.h"
#include "nn/streaming_net.h"

namespace hushwave::test {

inline std::vector<std::byte> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> b(c.size());
    std::memcpy(b.data(), c.data(), c.size());
    return b;
}

// The network's own declared inputs, with "S" marking time.
inline std::vector<nn::InputDecl> declared_inputs(const nn::Graph& g) {
    std::vector<nn::InputDecl> decls;
    for (const nn::ValueDecl& v : g.inputs) decls.push_back({v.name, v.shape});
    return decls;
}

inline std::size_t time_axis(const std::vector<nn::Dim>& shape) {
    for (std::size_t k = 0; k < shape.size(); ++k)
        if (shape[k].symbol == "S") return k;
    return 0;
}

// Every output frame within 1e-4 of the golden, relative to max(1, |golden|); returns the worst
// such error. `min_frames` guards against a golden cut short.
inline double expect_matches_golden(const nn::Graph& graph, const std::map<std::string, GoldenTensor>& golden,
                                    const std::vector<std::string>& outputs, std::int64_t min_frames = 40) {
    const auto decls = declared_inputs(graph);
    auto net = nn::StreamingNet::prepare(graph, decls, outputs);
    EXPECT_TRUE(net) << net.error();
    if (!net) return 1.0;
    const auto frames = golden.at(decls[0].name).shape[time_axis(decls[0].shape)];
    EXPECT_GE(frames, min_frames);
    double worst = 0.0;
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::size_t i = 0; i < decls.size(); ++i) {
            const auto frame = frame_of(golden.at(decls[i].name), time_axis(decls[i].shape), t);
            EXPECT_EQ(frame.size(), net->input(i).size()) << decls[i].name;
            if (frame.size() != net->input(i).size()) return 1.0;
            std::copy(frame.begin(), frame.end(), net->input(i).begin());
        }
        net->step();
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            const auto want = frame_of(golden.at(outputs[o]), net->output_time_axis(o), t);
            const auto got = net->output(o);
            EXPECT_EQ(want.size(), got.size()) << outputs[o];
            if (want.size() != got.size()) return 1.0;
            for (std::size_t k = 0; k < want.size(); ++k) {
                const double rel = std::fabs(got[k] - want[k]) / std::max(1.0, std::fabs(static_cast<double>(want[k])));
                worst = std::max(worst, std::isnan(rel) ? 1.0 : rel);
                if (!(rel < 1e-4)) {
                    ADD_FAILURE() << outputs[o] << " frame " << t << " element " << k << ": " << got[k] << " vs " << want[k];
                    return worst;
                }
            }
        }
    }
    return worst;
}

}  // namespace hushwave::test
