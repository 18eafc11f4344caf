// Every operator of the executor, numerically: one small network per group of operators
// (train/deepfilter/make_op_goldens.py), stepped one frame at a time against PyTorch's
// whole-sequence outputs.
#include <gtest/gtest.h>

#include <set>

#include "deepfilter/model_bundle.h"
#include "nn/ops.h"
#include "nn/stream_golden.h"
#include "support/test_data.h"

namespace hushwave::nn {
namespace {

const std::string DATA = test::data_path("nn/data/");
const char* const GROUPS[] = {"elementwise", "shape", "shape13", "linear", "conv", "recurrent"};

std::vector<std::string> output_names(const Graph& g) {
    std::vector<std::string> names;
    for (const ValueDecl& v : g.outputs) names.push_back(v.name);
    return names;
}

}  // namespace

TEST(Operators, EachGroupMatchesPyTorchFrameByFrame) {
    for (const char* group : GROUPS) {
        SCOPED_TRACE(group);
        const std::string stem = DATA + "ops_" + group;
        auto graph = load_model(test::read_bytes(stem + ".onnx"));
        ASSERT_TRUE(graph) << graph.error();
        const double worst = test::expect_matches_golden(*graph, test::read_golden(stem + "_golden.bin"), output_names(*graph), 12);
        ::testing::Test::RecordProperty(std::string("worst_relative_error_") + group, std::to_string(worst));
    }
}

// A golden network must exercise each operator the executor accepts: an operator added without
// one fails here.
TEST(Operators, EveryRegisteredOperatorHasAGoldenNetwork) {
    std::set<std::string> covered;
    auto add = [&](const std::vector<std::byte>& bytes) {
        auto g = load_model(bytes);
        ASSERT_TRUE(g) << g.error();
        for (const Node& n : g->nodes) covered.insert(n.op_type);
    };
    for (const char* group : GROUPS) add(test::read_bytes(DATA + "ops_" + group + ".onnx"));
    for (const char* net : {"conv_stack", "recurrent"}) add(test::read_bytes(DATA + net + ".onnx"));
    std::size_t registered = 0;
    for (auto list : {reshape_ops(), index_map_ops(), pad_ops(), elementwise_ops(), linear_ops(), conv_ops(), gru_ops()})
        for (const OpEntry& e : list) {
            ++registered;
            EXPECT_TRUE(covered.contains(e.name)) << e.name << " has no golden network";
        }
    ::testing::Test::RecordProperty("registered_operators", static_cast<int>(registered));
}

}  // namespace hushwave::nn
