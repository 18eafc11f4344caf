/*
 * Checks a network that is run one frame at a time, from three sides. Model files, small and
 * shipped, are loaded and stepped against golden tensors through the shared golden helper. Graphs
 * put together by hand from a common base go straight to prepare, where a test expects either the
 * exact error text or the output shape left after all constants are folded. These hand-built
 * networks are never stepped, so their weights matter for their shapes, not their values. The last
 * test feeds damaged bytes to the model loader.
 */
#include "nn/streaming_net.h"

#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <fstream>
#include <iterator>

#include "deepfilter/model_bundle.h"
#include "nn/stream_golden.h"
#include "support/test_data.h"

namespace hushwave::nn {
namespace {

// File names are appended directly to this prefix, so it has to end in a separator.
const std::string DATA = test::data_path("nn/data/");

using test::read_bytes;

// The comparison raises its own test failures; the value it returns is only recorded in the test
// report, so drift towards the limit shows while the test still passes. Inputs and outputs are
// both looked up in the golden by tensor name, and a missing name throws.
void expect_golden(const Graph& graph, const std::map<std::string, test::GoldenTensor>& golden,
                           const std::vector<std::string>& outputs) {
    ::testing::Test::RecordProperty("worst_relative_error", std::to_string(test::expect_matches_golden(graph, golden, outputs)));
}

// Each case name is the common stem of a model file and its golden file, and the listed outputs
// must exist under the same names in both.
TEST(StreamingNet, SmallNetworksMatchTheTrainingFrameworkFrameByFrame) {
    struct Case {
        const char* name;
        std::vector<std::string> outputs;
    };
    for (const Case& c : {Case{"conv_stack", {"y", "down", "taps"}}, Case{"recurrent", {"o", "v", "z"}}}) {
        SCOPED_TRACE(c.name);
        auto graph = load_model(read_bytes(DATA + c.name + ".onnx"));
        // A model that fails to load ends the whole test here, while a mismatch inside
        // expect_golden lets the next network still be compared.
        ASSERT_TRUE(graph) << graph.error();
        expect_golden(*graph, test::read_golden(DATA + c.name + "_golden.bin"), c.outputs);
    }
}

// One golden file serves all three networks. Each takes its inputs from that file and not from the
// network before it, so an error in one cannot carry over into the comparison of the next.
TEST(StreamingNet, ShippedNetworksMatchTheTrainingFrameworkFrameByFrame) {
    const auto bundle = deepfilter::load_builtin_bundle();
    const auto golden = test::read_golden(DATA + "deepfilter_golden.bin");
    struct Case {
        const char* name;
        // Points into the bundle above, which has to outlive the cases.
        const std::vector<std::byte>* bytes;
        std::vector<std::string> outputs;
    };
    for (const Case& c : {Case{"enc", &bundle.enc, {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}},
                          Case{"erb_dec", &bundle.erb_dec, {"m"}}, Case{"df_dec", &bundle.df_dec, {"coefs", "df_alpha"}}}) {
        SCOPED_TRACE(c.name);
        auto graph = load_model(*c.bytes);
        ASSERT_TRUE(graph) << graph.error();
        expect_golden(*graph, golden, c.outputs);
    }
}

// ---- Graphs that cannot be streamed or run ----

Node node(std::string op, std::vector<std::string> in, std::vector<std::string> out, std::map<std::string, Attribute, std::less<>> attrs = {}) {
    Node n;
    // Must come before the moves below, which empty op and out. The first output becomes the
    // node's name, and the expected messages rely on it: a Conv that writes y is reported as "node
    // 'y' (Conv)".
    n.name = out.empty() ? op : out[0];
    n.op_type = std::move(op);
    n.inputs = std::move(in);
    n.outputs = std::move(out);
    n.attributes = std::move(attrs);
    return n;
}

Attribute ints(std::vector<std::int64_t> v) {
    Attribute a;
    // The kind has to be set along with the values, since it tells which field of the attribute is
    // in use.
    a.kind = Attribute::Kind::Ints;
    a.ints = std::move(v);
    return a;
}

// x [1, 2, S, 4] and a 3 x 3 convolution weight 2 -> 2.
Graph base_graph() {
    Graph g;
    g.opset = 12;
    g.inputs.push_back({"x", 1, true, {Dim::fixed(1), Dim::fixed(2), Dim::named("S"), Dim::fixed(4)}});
    // 2 x 2 x 3 x 3 = 36 values. The kernel spans 3 frames, so streaming it takes the current
    // frame and 2 past ones.
    g.initializers["w"] = Tensor::floats({2, 2, 3, 3}, std::vector<float>(36, 0.1f));
    g.initializers["w1"] = Tensor::floats({2, 2, 1, 1}, std::vector<float>(4, 0.5f));
    return g;
}

// The graph prepared with its input x as declared and the given outputs.
std::expected<StreamingNet, std::string> prepare_x(const Graph& g, std::vector<std::string> outputs = {"y"}) {
    // Declares x exactly as the network does, so a failure can only come from the nodes or
    // constants under test, not from the declaration.
    const std::vector<InputDecl> decls = {{"x", g.inputs[0].shape}};
    return StreamingNet::prepare(g, decls, outputs);
}

TEST(StreamingNet, UnstreamableOrUnsupportedGraphsAreErrorsNamingTheNode) {
    struct Case {
        const char* what;
        std::vector<Node> nodes;
        // Constants added to those of the base graph; one with the same name would replace the
        // base's.
        std::map<std::string, Tensor> extra;
        std::string expected;
    };
    // A Pad lists the starts of all axes, then the ends. For x [1, 2, S, 4], entry 2 is in front
    // of time and entry 6 behind it: a 2 at entry 6 asks for two future frames, a 2 at entry 2 for
    // two past ones. Conv pads cover only the last two axes, so {1, 1, 1, 1} reaches one frame
    // ahead. Messages show the time axis as 1, the length of a step. The two pads of 2^62 add up
    // to 2^63, one more than int64 holds.
    const std::vector<Case> cases = {
        {"unknown operator", {node("Foo", {"x"}, {"y"})}, {}, "node 'y' (Foo): unsupported operator Foo"},
        {"padding after the frame",
         {node("Pad", {"x", "pads"}, {"p"}), node("Conv", {"p", "w"}, {"y"}, {{"pads", ints({0, 1, 0, 1})}})},
         {{"pads", Tensor::ints({8}, {0, 0, 0, 0, 0, 0, 2, 0})}},
         "node 'p' (Pad): padding after the current frame along the time axis cannot be streamed"},
        {"convolution that looks ahead",
         {node("Conv", {"x", "w"}, {"y"}, {{"pads", ints({1, 1, 1, 1})}})}, {},
         "node 'y' (Conv): convolution along the time axis needs a zero pad of its kernel's past frames in front"},
        {"time pad feeding something else",
         {node("Pad", {"x", "pads"}, {"p"}), node("Relu", {"p"}, {"r"}), node("Conv", {"r", "w"}, {"y"})},
         {{"pads", Tensor::ints({8}, {0, 0, 2, 0, 0, 0, 0, 0})}},
         "node 'r' (Relu): output 'r' holds past frames but is not a pad in front of a convolution"},
        {"reduction over time", {node("ReduceMean", {"x"}, {"y"}, {{"axes", ints({2})}})}, {},
         "node 'y' (ReduceMean): output 'y' does not follow the time axis (it combines frames) and cannot be streamed"},
        {"concatenation along time", {node("Concat", {"x", "x"}, {"y"}, {{"axis", [] { Attribute a; a.kind = Attribute::Kind::Int; a.i = 2; return a; }()}})}, {},
         "node 'y' (Concat): output 'y' mixes the time axis with others and cannot be streamed"},
        {"weights that do not fit the input", {node("Conv", {"x", "w1x"}, {"y"})}, {{"w1x", Tensor::floats({2, 3, 1, 1}, std::vector<float>(6, 1.0f))}},
         "node 'y' (Conv): weights [2, 3, 1, 1] do not fit input [1, 2, 1, 4]"},
        {"output never computed", {node("Relu", {"x"}, {"r"})}, {}, "output 'y' is not computed by the network"},
        // Float constants where integers are read: NaN and values beyond int64 have no integer.
        {"pads that are NaN", {node("Pad", {"x", "pads"}, {"y"})},
         {{"pads", Tensor::floats({8}, std::vector<float>(8, std::numeric_limits<float>::quiet_NaN()))}},
         "node 'y' (Pad): input 1 holds a value that is not an integer in range"},
        {"pads beyond any tensor", {node("Pad", {"x", "pads"}, {"y"})},
         {{"pads", Tensor::ints({8}, {0, 0, 0, std::int64_t{1} << 62, 0, 0, 0, std::int64_t{1} << 62})}},
         "node 'y' (Pad): pad 4611686018427387904 is out of range"},
        {"a shape beyond int64", {node("Reshape", {"x", "shape"}, {"y"})}, {{"shape", Tensor::floats({2}, {1e30f, -1.0f})}},
         "node 'y' (Reshape): input 1 holds a value that is not an integer in range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built afresh for each case, so constants of one case cannot reach the next.
        Graph g = base_graph();
        g.nodes = c.nodes;
        for (const auto& [name, t] : c.extra) g.initializers[name] = t;
        auto net = prepare_x(g);
        // Has to stop the test here, because reading error() from a result that holds a network is
        // undefined.
        ASSERT_FALSE(net);
        EXPECT_EQ(net.error(), c.expected);
    }
}

// Shape arithmetic on integer constants that overflows wraps around (two's complement), as other
// runtimes compute it, instead of being undefined behaviour (the sanitizer runs catch that); the
// wrapped result here is the target shape [1, 2, 0, 4] of a Reshape, read back from its output.
TEST(StreamingNet, IntegerConstantArithmeticWrapsAround) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    // One value per axis of the target shape, so a single constant tests four different overflows.
    const auto four = [](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
        return Tensor::ints({4}, {a, b, c, d});
    };
    // MIN - these = [1, 2, 0, 4]
    const Tensor from_min = four(MAX, MAX - 1, MIN, MAX - 3);
    struct Case {
        const char* what;
        std::vector<Node> nodes;  // compute "shape"
        std::map<std::string, Tensor> consts;
    };
    // Worked modulo 2^64. Add: MIN + (MIN + 1) = -2^64 + 1, which wraps to 1. Mul: MAX * -2 =
    // -2^64 + 2 gives 2, and (2^62 + 1) * 4 = 2^64 + 4 gives 4. Div, Neg and Abs turn MIN into
    // 2^63, which wraps back to MIN before from_min is subtracted. Pow is the exception: 2^64,
    // 3^99, 10^30 and 7^1000 all stop at MAX, and MAX + (MIN + 2) = 1.
    const std::vector<Case> cases = {
        {"Add", {node("Add", {"a", "b"}, {"shape"})}, {{"a", four(MIN, MIN, MIN, MIN)}, {"b", four(MIN + 1, MIN + 2, MIN, MIN + 4)}}},
        {"Sub", {node("Sub", {"a", "b"}, {"shape"})}, {{"a", four(MIN, MIN, MIN, MIN)}, {"b", from_min}}},
        {"Mul", {node("Mul", {"a", "b"}, {"shape"})}, {{"a", four(MAX, MAX, MIN, (std::int64_t{1} << 62) + 1)}, {"b", four(MAX, -2, MIN, 4)}}},
        {"Div of MIN by -1", {node("Div", {"a", "b"}, {"m"}), node("Sub", {"m", "c"}, {"shape"})},
         {{"a", four(MIN, MIN, MIN, MIN)}, {"b", four(-1, -1, -1, -1)}, {"c", from_min}}},
        {"Neg of MIN", {node("Neg", {"a"}, {"m"}), node("Sub", {"m", "c"}, {"shape"})}, {{"a", four(MIN, MIN, MIN, MIN)}, {"c", from_min}}},
        {"Abs of MIN", {node("Abs", {"a"}, {"m"}), node("Sub", {"m", "c"}, {"shape"})}, {{"a", four(MIN, MIN, MIN, MIN)}, {"c", from_min}}},
        {"Pow saturates", {node("Pow", {"a", "b"}, {"m"}), node("Add", {"m", "c"}, {"shape"})},
         {{"a", four(2, 3, 10, 7)}, {"b", four(64, 99, 30, 1000)}, {"c", four(MIN + 2, MIN + 3, MIN + 1, MIN + 5)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Graph g = base_graph();
        g.nodes = c.nodes;
        // The common last step turns the computed constant into something visible. A 0 in a
        // Reshape target keeps the input's size on that axis, which here is time.
        g.nodes.push_back(node("Reshape", {"x", "shape"}, {"y"}));
        for (const auto& [name, t] : c.consts) g.initializers[name] = t;
        auto net = prepare_x(g);
        ASSERT_TRUE(net) << net.error();
        // The kept time axis is 1 long in a single step, hence 1 where the target has 0.
        EXPECT_EQ(net->output_shape(0), (Shape{1, 2, 1, 4}));
    }
}

// A node may name more outputs than its operator computes: unread ones are dropped, a read one is
// an error (the fuzzer found the unread case read past the computed outputs).
TEST(StreamingNet, OutputsBeyondWhatTheOperatorComputes) {
    Graph g = base_graph();
    // Relu computes one value, so "extra" has nothing behind it.
    g.nodes = {node("Relu", {"x"}, {"y", "extra"})};
    auto net = prepare_x(g);
    ASSERT_TRUE(net) << net.error();
    EXPECT_EQ(net->output_shape(0), (Shape{1, 2, 1, 4}));
    // Asking for "extra" as a network output counts as reading it. The message counts outputs from
    // 0, so "output 1" is the second.
    auto both = prepare_x(g, {"y", "extra"});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(), "node 'y' (Relu): output 1 is not supported");
}

// Extreme constants that once overflowed the shape arithmetic (the fuzzer's findings): a slice step
// beyond the axis takes one element either way.
TEST(StreamingNet, SliceStepsBeyondTheAxisTakeOneElement) {
    for (const std::int64_t step : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(step);
        Graph g = base_graph();
        g.opset = 13;
        g.nodes = {node("Slice", {"x", "starts", "ends", "axes", "steps"}, {"y"})};
        const bool forward = step > 0;
        // A backward slice starts at the last element, a forward one at the first. The ends below
        // lie far outside the axis and are clamped to it, so only the step limits what is taken.
        g.initializers["starts"] = Tensor::ints({1}, {forward ? 0 : -1});
        g.initializers["ends"] = Tensor::ints({1}, {forward ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min()});
        // Axis 3 has 4 elements and is not the time axis, so the slice itself can be streamed.
        g.initializers["axes"] = Tensor::ints({1}, {3});
        g.initializers["steps"] = Tensor::ints({1}, {step});
        auto net = prepare_x(g);
        ASSERT_TRUE(net) << net.error();
        EXPECT_EQ(net->output_shape(0), (Shape{1, 2, 1, 1}));
    }
}

// What a network asks for is bounded from its shapes before anything is computed: a few bytes of
// graph can describe a constant of gigabytes, a product of constants that takes minutes to fold,
// or a step of billions of multiply-adds (the loader's fuzzer found a 15 KB model that took 13 s
// and 400 MB for three steps).
TEST(StreamingNet, NetworksThatAskForTooMuchMemoryOrWorkAreRefusedBeforePreparing) {
    // The node reads its shape from the constant named after its output plus "_shape", so each
    // case must supply that name. Two integers are enough to describe millions of values.
    const auto filled = [](const char* out) { return node("ConstantOfShape", {std::string(out) + "_shape"}, {out}); };
    struct Case {
        const char* what;
        std::vector<Node> nodes;
        std::map<std::string, Tensor> shapes;  // of the ConstantOfShape nodes
        std::int64_t rows;                      // of the input a [S, rows, 8192]
        std::string expected;
    };
    // Each case passes the other bounds and breaks one. First: c and d hold 8192 * 1024 = 8388608
    // values each, together exactly the 16777216 allowed, so e is the node refused. Second: 2048^3
    // = 8589934592 operations, 32 times the folding limit, with only about 12.6 million values.
    // Third: 64 * 8192 * 1024 = 536870912 operations per frame, 8 times the step limit; a is an
    // input, so this product cannot be folded beforehand.
    const std::vector<Case> cases = {
        {"constants of 25 million values",
         {filled("c"), filled("d"), node("Add", {"c", "d"}, {"e"}), node("MatMul", {"a", "e"}, {"y"})},
         {{"c_shape", Tensor::ints({2}, {8192, 1024})}, {"d_shape", Tensor::ints({2}, {8192, 1024})}}, 1,
         "node 'e' (Add): network too large to prepare (more than 16777216 values)"},
        {"a product of constants of 8.6 billion multiply-adds",
         {filled("c"), filled("d"), node("MatMul", {"c", "d"}, {"e"}), node("Add", {"a", "e"}, {"y"})},
         {{"c_shape", Tensor::ints({2}, {2048, 2048})}, {"d_shape", Tensor::ints({2}, {2048, 2048})}}, 1,
         "node 'e' (MatMul): folding the network's constants would take more than 268435456 operations"},
        {"a step of 537 million multiply-adds", {filled("c"), node("MatMul", {"a", "c"}, {"y"})},
         {{"c_shape", Tensor::ints({2}, {8192, 1024})}}, 64, "node 'y' (MatMul): one step of the network would take more than 67108864 operations per frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Graph g;
        g.opset = 13;
        g.inputs.push_back({"a", 1, true, {Dim::named("S"), Dim::fixed(c.rows), Dim::fixed(8192)}});
        g.nodes = c.nodes;
        for (const auto& [name, t] : c.shapes) g.initializers[name] = t;
        const std::vector<InputDecl> decls = {{"a", g.inputs[0].shape}};
        auto net = StreamingNet::prepare(g, decls, std::vector<std::string>{"y"});
        ASSERT_FALSE(net);
        EXPECT_EQ(net.error(), c.expected);
    }
    // Within the bounds the same kind of network prepares and runs.
    Graph g;
    g.opset = 13;
    g.inputs.push_back({"a", 1, true, {Dim::named("S"), Dim::fixed(4), Dim::fixed(8192)}});
    // 4 rows take 4 * 8192 * 1024 = 33554432 operations per frame, half the limit.
    g.nodes = {filled("c"), node("MatMul", {"a", "c"}, {"y"})};
    g.initializers["c_shape"] = Tensor::ints({2}, {8192, 1024});
    auto net = StreamingNet::prepare(g, std::vector<InputDecl>{{"a", g.inputs[0].shape}}, std::vector<std::string>{"y"});
    ASSERT_TRUE(net) << net.error();
    EXPECT_EQ(net->output_shape(0), (Shape{1, 4, 1024}));
}

// The graph stays the same and the declarations vary, so prepare is called directly; prepare_x
// would always declare x correctly.
TEST(StreamingNet, DeclaredInputsMustFitTheNetwork) {
    Graph g = base_graph();
    g.nodes = {node("Relu", {"x"}, {"y"})};
    const std::vector<std::string> out = {"y"};
    struct Case {
        std::vector<InputDecl> decls;
        const char* expected;
    };
    // In order: S moved to the last axis, no S at all, one axis too few, an unknown name, and
    // nothing declared. The case with z also leaves x undeclared, yet the message is about z:
    // unknown names are reported before missing ones.
    const std::vector<Case> cases = {
        {{{"x", {Dim::fixed(1), Dim::fixed(2), Dim::fixed(4), Dim::named("S")}}}, "input 'x': the time axis is not where the network has it (axis 2)"},
        {{{"x", {Dim::fixed(1), Dim::fixed(2), Dim::fixed(1), Dim::fixed(4)}}}, "input 'x': the declared shape needs the time symbol exactly once"},
        {{{"x", {Dim::fixed(1), Dim::fixed(2), Dim::named("S")}}}, "input 'x': declared rank 3, network rank 4"},
        {{{"z", {Dim::fixed(1), Dim::named("S")}}}, "input 'z' is not an input of the network"},
        {{}, "network input 'x' is not declared"},
    };
    for (const Case& c : cases) {
        auto net = StreamingNet::prepare(g, c.decls, out);
        ASSERT_FALSE(net);
        EXPECT_EQ(net.error(), c.expected);
    }
}

TEST(LoadModel, UnreadableBytesAreAnError) {
    const auto good = read_bytes(DATA + "conv_stack.onnx");
    // Shows that the whole file loads, so the failure of its first half below is due to the cut.
    ASSERT_TRUE(load_model(good));
    std::vector<std::byte> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    // No bytes at all, bytes that form no valid message, and a real model that ends halfway.
    for (const auto& bytes : {std::vector<std::byte>{}, std::vector<std::byte>(100, std::byte{0xff}), cut}) {
        auto g = load_model(bytes);
        ASSERT_FALSE(g);
        // Only the prefix is compared; the rest of the message may differ between the three
        // inputs.
        EXPECT_TRUE(g.error().starts_with("model: ")) << g.error();
    }
}

}  // namespace
}  // namespace hushwave::nn
