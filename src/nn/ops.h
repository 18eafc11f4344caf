#pragma once
// Internal interface between the executor's preparation and its operators.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nn/graph.h"
#include "nn/tensor.h"

namespace hushwave::nn {

// What preparation knows about a value: its type and shape with the time axis bound, and its
// contents when they are known before running (weights, folded subgraphs, shapes).
struct Value {
    DataType type = DataType::Float;
    Shape shape;
    std::shared_ptr<const Tensor> constant;
    bool is_constant() const { return constant != nullptr; }
};

// One prepared operation of a step: reads and writes buffers fixed at preparation. run() never
// allocates, blocks or fails.
class Kernel {
public:
    virtual ~Kernel() = default;
    virtual void run() = 0;
    // Returns what the kernel carries from one run to the next to its prepared start; allocates
    // nothing. Most kernels carry nothing.
    virtual void reset() {}
};

// What an operator is given to build its kernel.
struct CompileContext {
    const Node& node;
    std::vector<const Value*> inputs;    // nullptr for an absent optional input
    std::vector<const Value*> outputs;   // nullptr for an unused output
    std::vector<const float*> in;        // runtime input buffers, or a constant's floats
    std::vector<float*> out;             // output buffers (nullptr for unused outputs)
    std::vector<int> in_time_axis;       // time axis of each input (-1: none)
    bool streaming = false;              // keep state between runs (GRU) and turn time pads into rings
};

using Result = std::expected<std::vector<Value>, std::string>;

struct OpDef {
    // Output types and shapes; also their contents when the operator can compute them from
    // what is known (all inputs constant, or only shapes needed).
    Result (*infer)(const Node& node, std::span<const Value* const> inputs, std::int64_t opset);
    // The kernel, or nullptr for an operator whose output is its first input reinterpreted
    // (alias_output set).
    std::expected<std::unique_ptr<Kernel>, std::string> (*compile)(const CompileContext& ctx, std::int64_t opset);
    bool alias_output = false;
};

// The operator called `op_type` in the default domain, or nullptr.
const OpDef* find_op(std::string_view op_type);

// Helpers shared by the operator files.
std::string err(const Node& node, const std::string& text);
std::expected<std::int64_t, std::string> normalise_axis(const Node& node, std::int64_t axis, std::size_t rank);
// The constant input `index` as int64 values, or an error if it is not constant.
std::expected<std::vector<std::int64_t>, std::string> constant_ints(const Node& node, std::span<const Value* const> inputs,
                                                                     std::size_t index);
Value make_value(DataType type, Shape shape);
Value make_constant(Tensor t);

// Registration tables of the operator files.
struct OpEntry {
    const char* name;
    OpDef def;
};
std::span<const OpEntry> reshape_ops();
std::span<const OpEntry> index_map_ops();
std::span<const OpEntry> pad_ops();
std::span<const OpEntry> elementwise_ops();
std::span<const OpEntry> linear_ops();
std::span<const OpEntry> conv_ops();
std::span<const OpEntry> gru_ops();

}  // namespace hushwave::nn
