#pragma once
// The executor's editable form of an ONNX model: nodes, attributes, initializers, declared inputs/outputs.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "nn/tensor.h"

namespace hushwave::nn {

struct Attribute {
    enum class Kind : std::uint8_t { Float, Int, String, Tensor, Floats, Ints, Strings, Other };
    Kind kind = Kind::Other;
    float f = 0.0f;
    std::int64_t i = 0;
    std::string s;
    nn::Tensor t;
    std::vector<float> floats;
    std::vector<std::int64_t> ints;
    std::vector<std::string> strings;
};

struct Node {
    std::string name;
    std::string op_type;
    std::string domain;
    std::vector<std::string> inputs;   // "" marks an absent optional input
    std::vector<std::string> outputs;  // "" marks an unused optional output
    std::map<std::string, Attribute, std::less<>> attributes;

    const Attribute* attribute(std::string_view key) const;
    std::int64_t int_attr(std::string_view key, std::int64_t fallback) const;
    float float_attr(std::string_view key, float fallback) const;
    std::string string_attr(std::string_view key, std::string fallback) const;
    // The ints of an INTS attribute, or nullopt when absent.
    const std::vector<std::int64_t>* ints_attr(std::string_view key) const;
    // "node 'name' (Op)" for error texts.
    std::string label() const;
};

// One dimension of a declared shape: a fixed size, or a named symbol such as "S".
struct Dim {
    std::int64_t value = -1;  // size when symbol is empty; -1: unknown
    std::string symbol;
    static Dim fixed(std::int64_t v) { return {v, {}}; }
    static Dim named(std::string s) { return {-1, std::move(s)}; }
};

struct ValueDecl {
    std::string name;
    int elem_type = 0;        // ONNX TensorProto data type; 1 is float
    bool has_shape = false;
    std::vector<Dim> shape;
};

struct Graph {
    std::int64_t opset = 0;                 // version of the default operator set
    std::vector<Node> nodes;                // in topological order
    std::map<std::string, Tensor> initializers;
    std::vector<ValueDecl> inputs;          // graph inputs that are not initializers
    std::vector<ValueDecl> outputs;
};

// Parses a serialised ONNX ModelProto. Unreadable bytes, tensors whose data does not match their
// shape, external data and unknown element types are errors naming the part at fault.
std::expected<Graph, std::string> load_model(std::span<const std::byte> bytes);

}  // namespace hushwave::nn
