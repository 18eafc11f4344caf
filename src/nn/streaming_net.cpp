#include "nn/streaming_net.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "nn/ops.h"

namespace hushwave::nn {
namespace {

// Elements (64 MiB of f32) the preparation may fold into constants and plan as buffers before it
// gives up; the shipped networks use about 110 000.
constexpr std::int64_t PREPARE_BUDGET = std::int64_t{1} << 24;
// Arithmetic (multiply-adds, or elements touched) that folding constants may take, and that one
// step may take. Checked from the shapes before anything is computed or allocated, so a small file
// that asks for a huge product fails at once instead of taking seconds and gigabytes. The shipped
// networks need 1.0 to 1.3 million per step each, 2 % of the step budget.
constexpr std::int64_t FOLD_WORK_BUDGET = std::int64_t{1} << 28;
constexpr std::int64_t STEP_WORK_BUDGET = std::int64_t{1} << 26;
constexpr std::size_t ALIGN_FLOATS = 16;

using Values = std::unordered_map<std::string, Value>;

// The graph reduced to what the requested outputs need, with the initializers shared between passes.
struct Selection {
    std::vector<const Node*> nodes;
    std::unordered_map<std::string, std::shared_ptr<const Tensor>> constants;
};

std::expected<Selection, std::string> select(Graph& graph, std::span<const std::string> outputs) {
    std::unordered_map<std::string, std::size_t> producer;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i)
        for (const std::string& o : graph.nodes[i].outputs) {
            if (o.empty()) continue;
            if (!producer.emplace(o, i).second) return std::unexpected(graph.nodes[i].label() + ": output '" + o + "' is produced twice");
        }
    std::vector<bool> needed(graph.nodes.size(), false);
    std::vector<std::string> wanted(outputs.begin(), outputs.end());
    std::unordered_map<std::string, bool> seen;
    while (!wanted.empty()) {
        const std::string name = std::move(wanted.back());
        wanted.pop_back();
        if (name.empty() || seen[name]) continue;
        seen[name] = true;
        auto it = producer.find(name);
        if (it == producer.end()) continue;
        needed[it->second] = true;
        for (const std::string& in : graph.nodes[it->second].inputs) wanted.push_back(in);
    }
    Selection s;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        if (!needed[i]) continue;
        // An output nobody reads is left out, as an omitted optional output would be: a GRU's
        // last state (Y_h), exported beside its sequence, has no time axis and would otherwise
        // make the network look unstreamable.
        for (std::string& o : graph.nodes[i].outputs)
            if (!seen.contains(o)) o.clear();
        s.nodes.push_back(&graph.nodes[i]);
    }
    for (auto& [name, t] : graph.initializers)
        if (seen.contains(name)) s.constants.emplace(name, std::make_shared<const Tensor>(std::move(t)));
    return s;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    if (a <= 0 || b <= 0) return 0;
    return a > MAX / b ? MAX : a * b;
}

std::int64_t elements(const Value* v) { return v ? element_count(v->shape).value_or(0) : 0; }

// What running `node` once costs, from its shapes: multiply-adds for the products (a matrix
// product, a convolution, a GRU), elements read and written for everything else. An estimate
// that is exact in order of magnitude, which is all a budget needs.
std::int64_t operation_work(const Node& node, const std::vector<const Value*>& ins, const std::vector<Value>& outs) {
    std::int64_t out_elements = 0;
    for (const Value& v : outs) out_elements = std::max(out_elements, element_count(v.shape).value_or(0));
    const auto input = [&](std::size_t k) -> const Value* { return k < ins.size() ? ins[k] : nullptr; };
    const std::string& op = node.op_type;
    if ((op == "MatMul" || op == "Gemm") && input(0) && !input(0)->shape.empty()) {
        const Shape& a = input(0)->shape;
        std::int64_t inner = a.back();
        if (op == "Gemm" && node.int_attr("transA", 0) != 0) inner = a.front();
        return saturating_mul(out_elements, std::max<std::int64_t>(inner, 1));
    }
    if ((op == "Conv" || op == "ConvTranspose") && input(1) && !input(1)->shape.empty() && input(1)->shape[0] > 0) {
        const std::int64_t per_output = elements(input(1)) / input(1)->shape[0];
        return saturating_mul(op == "Conv" ? out_elements : elements(input(0)), std::max<std::int64_t>(per_output, 1));
    }
    if (op == "Einsum") {
        // The product of the sizes of every index the equation names (each combination is one
        // multiply-add); an operand with an ellipsis counts with its whole size.
        const std::string eq = node.string_attr("equation", "");
        const std::string lhs = eq.substr(0, eq.find("->"));
        std::map<char, std::int64_t> sizes;
        std::int64_t rest = 1;
        std::size_t k = 0, axis = 0;
        bool ellipsis = false;
        for (char c : lhs) {
            if (c == ',') {
                ++k, axis = 0, ellipsis = false;
            } else if (c == '.') {
                if (!ellipsis && input(k)) rest = saturating_mul(rest, elements(input(k)));
                ellipsis = true;
            } else if (c != ' ' && !ellipsis && input(k) && axis < input(k)->shape.size()) {
                sizes[c] = std::max(sizes[c], input(k)->shape[axis]);
                ++axis;
            }
        }
        for (const auto& [c, size] : sizes) rest = saturating_mul(rest, std::max<std::int64_t>(size, 1));
        return std::max(rest, out_elements);
    }
    if (op == "GRU" && input(0) && input(0)->shape.size() == 3) {
        const std::int64_t rows = saturating_mul(input(0)->shape[0], input(0)->shape[1]);
        return saturating_mul(rows, elements(input(1)) + elements(input(2)));
    }
    std::int64_t touched = out_elements;
    for (const Value* v : ins) touched = std::min(touched + elements(v), std::numeric_limits<std::int64_t>::max() / 2);
    return touched;
}

std::expected<std::unique_ptr<Kernel>, std::string> compile(const OpDef& def, const Node& node, const std::vector<const Value*>& ins,
                                                            const std::vector<const Value*>& outs, std::vector<const float*> in_ptrs,
                                                            std::vector<float*> out_ptrs, std::vector<int> time_axes,
                                                            bool streaming, std::int64_t opset) {
    CompileContext ctx{node, ins, outs, std::move(in_ptrs), std::move(out_ptrs), std::move(time_axes), streaming};
    return def.compile(ctx, opset);
}

// Shapes and constants of every selected value with the time axis bound to `frames`.
std::expected<Values, std::string> analyse(const Selection& sel, std::span<const InputDecl> inputs, std::int64_t frames,
                                           std::string_view time_symbol, std::int64_t opset) {
    Values values;
    for (const auto& [name, t] : sel.constants) values[name] = Value{t->type, t->shape, t};
    for (const InputDecl& d : inputs) {
        Shape s;
        for (const Dim& dim : d.shape) s.push_back(dim.symbol == time_symbol ? frames : dim.value);
        values[d.name] = make_value(DataType::Float, s);
    }
    std::int64_t budget = PREPARE_BUDGET;
    std::int64_t fold_work = FOLD_WORK_BUDGET, step_work = saturating_mul(STEP_WORK_BUDGET, frames);
    for (const Node* node : sel.nodes) {
        const OpDef* def = node->domain.empty() || node->domain == "ai.onnx" ? find_op(node->op_type) : nullptr;
        if (!def) return std::unexpected(node->label() + ": unsupported operator " + (node->domain.empty() ? "" : node->domain + ".") + node->op_type);
        std::vector<const Value*> ins;
        bool all_constant = true;
        for (const std::string& name : node->inputs) {
            if (name.empty()) {
                ins.push_back(nullptr);
                continue;
            }
            auto it = values.find(name);
            if (it == values.end()) return std::unexpected(node->label() + ": input '" + name + "' is not defined before it is used");
            ins.push_back(&it->second);
            all_constant = all_constant && it->second.is_constant();
        }
        auto outs = def->infer(*node, ins, opset);
        if (!outs) return std::unexpected(outs.error());
        // Outputs the operator does not compute may be named only if left empty (optional ones).
        const std::size_t produced = std::min(outs->size(), node->outputs.size());
        for (std::size_t k = produced; k < node->outputs.size(); ++k)
            if (!node->outputs[k].empty()) return std::unexpected(node->label() + ": output " + std::to_string(k) + " is not supported");
        bool needs_eval = false;
        for (std::size_t k = 0; k < produced; ++k) {
            const auto n = element_count((*outs)[k].shape);
            if (!n) return std::unexpected(node->label() + ": invalid output shape " + shape_text((*outs)[k].shape));
            budget -= *n;
            if (budget < 0)
                return std::unexpected(node->label() + ": network too large to prepare (more than " + std::to_string(PREPARE_BUDGET) +
                                       " values)");
            needs_eval = needs_eval || !(*outs)[k].is_constant();
        }
        const std::int64_t work = operation_work(*node, ins, *outs);
        if (all_constant && needs_eval) {
            fold_work -= work;
            if (fold_work < 0)
                return std::unexpected(node->label() + ": folding the network's constants would take more than " +
                                       std::to_string(FOLD_WORK_BUDGET) + " operations");
        } else if (needs_eval) {
            step_work -= work;
            if (step_work < 0)
                return std::unexpected(node->label() + ": one step of the network would take more than " +
                                       std::to_string(STEP_WORK_BUDGET) + " operations per frame");
        }
        if (all_constant && needs_eval) {
            // A computing operator over constants only: run its kernel once now.
            std::vector<std::vector<float>> results;
            std::vector<const Value*> out_values;
            std::vector<float*> out_ptrs;
            results.reserve(outs->size());
            for (const Value& v : *outs) {
                results.emplace_back(static_cast<std::size_t>(element_count(v.shape).value_or(0)));
                out_values.push_back(&v);
                out_ptrs.push_back(results.back().data());
            }
            std::vector<const float*> in_ptrs;
            for (const Value* v : ins) in_ptrs.push_back(v && v->type == DataType::Float ? v->constant->f.data() : nullptr);
            auto kernel = compile(*def, *node, ins, out_values, std::move(in_ptrs), out_ptrs, std::vector<int>(ins.size(), -1), false, opset);
            if (!kernel) return std::unexpected(kernel.error());
            if (*kernel) (*kernel)->run();
            for (std::size_t k = 0; k < outs->size(); ++k) (*outs)[k] = make_constant(Tensor::floats((*outs)[k].shape, std::move(results[k])));
        }
        for (std::size_t k = 0; k < produced; ++k)
            if (!node->outputs[k].empty()) values[node->outputs[k]] = std::move((*outs)[k]);
    }
    return values;
}

// Time axis of a value computed while running: the one axis whose length follows the number of frames.
struct TimeAxis {
    int axis = -1;
    std::int64_t past = 0;  // > 0: the value also holds this many past frames (a time ring)
};
using TimeAxes = std::unordered_map<std::string, TimeAxis>;

// The accessors run in the per-frame path: a bad index is a programming error that stops the
// program, never an exception.
void require(bool ok, const char* message) {
    if (!ok) [[unlikely]] {
        std::fputs(message, stderr);
        std::fputc('\n', stderr);
        std::abort();
    }
}

// The caller's input declarations against the graph's own: every graph input declared once, in
// f32, with the time symbol exactly once and where the graph has its time axis.
std::expected<void, std::string> check_declared_inputs(const Graph& graph, std::span<const InputDecl> decls,
                                                       std::string_view time_symbol) {
    for (std::size_t i = 0; i < decls.size(); ++i) {
        const InputDecl& d = decls[i];
        for (std::size_t j = 0; j < i; ++j)
            if (decls[j].name == d.name) return std::unexpected("input '" + d.name + "' declared twice");
        const auto it = std::find_if(graph.inputs.begin(), graph.inputs.end(), [&](const ValueDecl& v) { return v.name == d.name; });
        if (it == graph.inputs.end()) return std::unexpected("input '" + d.name + "' is not an input of the network");
        if (it->elem_type != 0 && it->elem_type != 1) return std::unexpected("input '" + d.name + "' is not f32 in the network");
        std::size_t symbols = 0;
        for (const Dim& dim : d.shape) {
            if (dim.symbol == time_symbol) ++symbols;
            else if (!dim.symbol.empty() || dim.value < 0) return std::unexpected("input '" + d.name + "': declared dimensions must be sizes or the time symbol");
        }
        if (symbols != 1) return std::unexpected("input '" + d.name + "': the declared shape needs the time symbol exactly once");
        if (it->has_shape) {
            if (it->shape.size() != d.shape.size())
                return std::unexpected("input '" + d.name + "': declared rank " + std::to_string(d.shape.size()) + ", network rank " +
                                       std::to_string(it->shape.size()));
            // The declaration replaces the network's own sizes (a network exported for one channel
            // serves several), but the time axis must be where the network has it.
            for (std::size_t k = 0; k < d.shape.size(); ++k) {
                const Dim& g = it->shape[k];
                const bool want_time = d.shape[k].symbol == time_symbol;
                const bool ok = g.symbol == time_symbol ? want_time : !(want_time && g.symbol.empty() && g.value >= 0);
                if (!ok) return std::unexpected("input '" + d.name + "': the time axis is not where the network has it (axis " + std::to_string(k) + ")");
            }
        }
    }
    for (const ValueDecl& v : graph.inputs)
        if (std::none_of(decls.begin(), decls.end(), [&](const InputDecl& d) { return d.name == v.name; }))
            return std::unexpected("network input '" + v.name + "' is not declared");
    return {};
}

// The time axis of every value computed while running, from its shapes at one frame and at two:
// the one axis that grows by one frame. An axis that grows from a longer start holds past frames.
std::expected<TimeAxes, std::string> find_time_axes(const Selection& sel, std::span<const InputDecl> decls, const Values& one,
                                                    const Values& two) {
    auto classify = [&](const std::string& name, const Node* node) -> std::expected<TimeAxis, std::string> {
        const Value& a = one.at(name);
        const Value& b = two.at(name);
        const std::string where = node ? node->label() + ": output '" + name + "'" : "input '" + name + "'";
        if (a.shape.size() != b.shape.size()) return std::unexpected(where + " changes rank with the number of frames");
        TimeAxis t;
        for (std::size_t k = 0; k < a.shape.size(); ++k) {
            if (a.shape[k] == b.shape[k]) continue;
            if (t.axis >= 0 || b.shape[k] != a.shape[k] + 1)
                return std::unexpected(where + " mixes the time axis with others and cannot be streamed");
            t.axis = static_cast<int>(k);
            t.past = a.shape[k] - 1;
        }
        if (t.axis < 0) return std::unexpected(where + " does not follow the time axis (it combines frames) and cannot be streamed");
        return t;
    };
    TimeAxes time;
    for (const InputDecl& d : decls) {
        auto t = classify(d.name, nullptr);
        if (!t) return std::unexpected(t.error());
        time[d.name] = *t;
    }
    for (const Node* node : sel.nodes)
        for (const std::string& o : node->outputs) {
            if (o.empty() || one.at(o).is_constant()) continue;
            auto t = classify(o, node);
            if (!t) return std::unexpected(t.error());
            if (t->past > 0 && node->op_type != "Pad")
                return std::unexpected(node->label() + ": output '" + o + "' holds past frames but is not a pad in front of a convolution");
            time[o] = *t;
        }
    return time;
}

// Past frames may only be held by a zero pad that feeds a convolution directly (it becomes a ring),
// and every requested output must be a function of the inputs, one frame long.
std::expected<void, std::string> check_streamable(const Selection& sel, const TimeAxes& time, const Values& one,
                                                  std::span<const std::string> output_names) {
    for (const Node* node : sel.nodes)
        for (std::size_t k = 0; k < node->inputs.size(); ++k) {
            auto it = time.find(node->inputs[k]);
            if (it != time.end() && it->second.past > 0 && (node->op_type != "Conv" || k != 0))
                return std::unexpected(node->label() + ": a zero pad along time must feed a convolution directly");
        }
    for (const std::string& o : output_names) {
        if (!one.contains(o)) return std::unexpected("output '" + o + "' is not computed by the network");
        if (one.at(o).is_constant()) return std::unexpected("output '" + o + "' is a constant, not a function of the inputs");
        if (time.at(o).past > 0) return std::unexpected("output '" + o + "' holds past frames");
    }
    return {};
}

// Where every value computed while running lives in the stream's one arena, in floats.
struct BufferPlan {
    std::unordered_map<std::string, std::size_t> offset;  // every runtime value, views included
    std::size_t arena_size = 0;
};

// One slot per live value, reused once its last reader has run; a value that is a view of another
// (an aliasing operator's output) shares its slot. Inputs and outputs keep theirs for the whole step.
std::expected<BufferPlan, std::string> plan_buffers(const Selection& sel, std::span<const InputDecl> decls, const Values& one,
                                                    std::span<const std::string> output_names) {
    const std::size_t end_of_step = sel.nodes.size() + 1;
    std::unordered_map<std::string, std::string> root;  // value -> value that owns its buffer
    std::unordered_map<std::string, std::size_t> last_use;
    auto root_of = [&](const std::string& n) { auto it = root.find(n); return it == root.end() ? n : it->second; };
    for (const InputDecl& d : decls) last_use[d.name] = end_of_step;
    for (std::size_t i = 0; i < sel.nodes.size(); ++i) {
        const Node* node = sel.nodes[i];
        const OpDef* def = find_op(node->op_type);
        if (def->alias_output && !node->outputs.empty() && !node->outputs[0].empty() && !one.at(node->outputs[0]).is_constant())
            root[node->outputs[0]] = root_of(node->inputs[0]);
        for (const std::string& in : node->inputs)
            if (!in.empty() && !one.at(in).is_constant()) last_use[root_of(in)] = std::max(last_use[root_of(in)], i + 1);
    }
    for (const std::string& o : output_names) last_use[root_of(o)] = end_of_step;

    struct Slot {
        std::size_t size = 0;
        std::size_t free_after = 0;  // step position after which the slot may be reused
        std::size_t offset = 0;
    };
    std::vector<Slot> slots;
    std::unordered_map<std::string, std::size_t> slot_of;
    std::int64_t planned = 0;
    // The free slot that fits best: one large enough and as small as possible, else the largest.
    auto assign = [&](const std::string& name, std::size_t position) -> std::expected<void, std::string> {
        const auto size = static_cast<std::size_t>(element_count(one.at(name).shape).value_or(0));
        planned += static_cast<std::int64_t>(size);
        if (planned > PREPARE_BUDGET)
            return std::unexpected("network too large to prepare (buffers of more than " + std::to_string(PREPARE_BUDGET) + " values)");
        const std::size_t until = last_use.contains(name) ? last_use[name] : position;
        std::size_t best = slots.size();
        for (std::size_t s = 0; s < slots.size(); ++s) {
            if (slots[s].free_after >= position || slots[s].free_after == end_of_step) continue;
            if (best == slots.size() || (slots[s].size >= size) > (slots[best].size >= size) ||
                ((slots[s].size >= size) == (slots[best].size >= size) &&
                 (slots[s].size >= size ? slots[s].size < slots[best].size : slots[s].size > slots[best].size)))
                best = s;
        }
        if (best == slots.size()) slots.push_back({});
        slots[best].size = std::max(slots[best].size, size);
        slots[best].free_after = std::max<std::size_t>(until, position);
        slot_of[name] = best;
        return {};
    };
    for (const InputDecl& d : decls) {
        if (auto ok = assign(d.name, 0); !ok) return std::unexpected(ok.error());
        slots[slot_of[d.name]].free_after = end_of_step;
    }
    for (std::size_t i = 0; i < sel.nodes.size(); ++i)
        for (const std::string& o : sel.nodes[i]->outputs)
            if (!o.empty() && !one.at(o).is_constant() && root_of(o) == o)
                if (auto ok = assign(o, i + 1); !ok) return std::unexpected(ok.error());
    for (const std::string& o : output_names)
        if (slot_of.contains(root_of(o))) slots[slot_of[root_of(o)]].free_after = end_of_step;

    BufferPlan plan;
    for (Slot& s : slots) {
        s.offset = plan.arena_size;
        plan.arena_size += (s.size + ALIGN_FLOATS - 1) / ALIGN_FLOATS * ALIGN_FLOATS;
    }
    plan.arena_size = std::max<std::size_t>(plan.arena_size, ALIGN_FLOATS);
    for (const auto& [name, value] : one)
        if (!value.is_constant() && slot_of.contains(root_of(name))) plan.offset[name] = slots[slot_of.at(root_of(name))].offset;
    return plan;
}

constexpr std::size_t NO_BUFFER = static_cast<std::size_t>(-1);

// One operation of the step as preparation left it: everything a stream needs to build its kernel.
struct Operation {
    Node node;
    const OpDef* def = nullptr;
    std::vector<const Value*> inputs;   // nullptr for an absent optional input
    std::vector<const Value*> outputs;  // nullptr for an unused output
    std::vector<std::size_t> in_offset;  // arena offset of a runtime input, NO_BUFFER otherwise
    std::vector<std::size_t> out_offset; // arena offset of a used output, NO_BUFFER otherwise
    std::vector<int> in_time_axis;       // -1 for constants and absent inputs
};

}  // namespace

struct PreparedNet::Plan {
    std::int64_t opset = 0;
    Values values;  // every value at one frame; Operation points into it (node addresses are stable)
    std::vector<Operation> operations;
    std::size_t arena_size = 0;
    std::vector<std::size_t> input_offset, output_offset;
    std::vector<std::size_t> input_size, output_size;
    std::vector<Shape> input_shapes, output_shapes;
    std::vector<std::size_t> output_axes;
};

struct StreamingNet::Impl {
    std::shared_ptr<const PreparedNet> net;
    float* arena = nullptr;
    std::size_t arena_size = 0;
    std::vector<std::unique_ptr<Kernel>> kernels;
    std::vector<std::string> kernel_ops;    // operator type of each kernel, for StepProfile
    std::vector<std::string> kernel_nodes;  // "Op name" of each kernel's node

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { ::operator delete[](arena, std::align_val_t(64)); }
};

// Builds the Plan: the named steps of preparation, in order.
struct PlanBuilder {
    static std::expected<std::shared_ptr<const PreparedNet>, std::string> build(Graph graph, std::span<const InputDecl> decls,
                                                                                std::span<const std::string> output_names,
                                                                                std::string_view time_symbol) {
        if (auto ok = check_declared_inputs(graph, decls, time_symbol); !ok) return std::unexpected(ok.error());
        if (output_names.empty()) return std::unexpected(std::string("no outputs requested"));

        // Shapes and constants at one frame and at two; their difference marks the time axes.
        auto sel = select(graph, output_names);
        if (!sel) return std::unexpected(sel.error());
        auto one = analyse(*sel, decls, 1, time_symbol, graph.opset);
        if (!one) return std::unexpected(one.error());
        auto two = analyse(*sel, decls, 2, time_symbol, graph.opset);
        if (!two) return std::unexpected(two.error());
        auto time = find_time_axes(*sel, decls, *one, *two);
        if (!time) return std::unexpected(time.error());
        if (auto ok = check_streamable(*sel, *time, *one, output_names); !ok) return std::unexpected(ok.error());
        auto buffers = plan_buffers(*sel, decls, *one, output_names);
        if (!buffers) return std::unexpected(buffers.error());

        auto plan = std::make_unique<PreparedNet::Plan>();
        plan->opset = graph.opset;
        plan->values = std::move(*one);
        plan->arena_size = buffers->arena_size;
        record_operations(*plan, *sel, *time, *buffers);
        record_bindings(*plan, decls, output_names, *time, *buffers);
        keep_only_used_values(*plan);
        return std::shared_ptr<const PreparedNet>(new PreparedNet(std::move(plan)));
    }

    // The operations that run in each step, in graph order: those with an output computed while
    // running. What depends on constants only has been folded away.
    static void record_operations(PreparedNet::Plan& plan, const Selection& sel, const TimeAxes& time, const BufferPlan& buffers) {
        for (const Node* node : sel.nodes) {
            bool runtime = false;
            for (const std::string& o : node->outputs) runtime = runtime || (!o.empty() && !plan.values.at(o).is_constant());
            if (!runtime) continue;
            Operation op;
            op.node = *node;
            op.def = find_op(node->op_type);
            for (const std::string& in : node->inputs) {
                const Value* v = in.empty() ? nullptr : &plan.values.at(in);
                const bool buffered = v && !v->is_constant();
                op.inputs.push_back(v);
                op.in_offset.push_back(buffered ? buffers.offset.at(in) : NO_BUFFER);
                op.in_time_axis.push_back(buffered ? time.at(in).axis : -1);
            }
            for (const std::string& o : node->outputs) {
                op.outputs.push_back(o.empty() ? nullptr : &plan.values.at(o));
                const auto it = o.empty() ? buffers.offset.end() : buffers.offset.find(o);
                op.out_offset.push_back(it == buffers.offset.end() ? NO_BUFFER : it->second);
            }
            plan.operations.push_back(std::move(op));
        }
    }

    // The plan lives as long as any stream: it keeps only the values the operations read or
    // write, not the folded constants that fed only other constants (a weight before its
    // transposition, shape arithmetic).
    static void keep_only_used_values(PreparedNet::Plan& plan) {
        std::unordered_set<const Value*> used;
        for (const Operation& op : plan.operations) {
            for (const Value* v : op.inputs) used.insert(v);
            for (const Value* v : op.outputs) used.insert(v);
        }
        std::erase_if(plan.values, [&](const auto& entry) { return !used.contains(&entry.second); });
    }

    // Where the caller writes each input and reads each output.
    static void record_bindings(PreparedNet::Plan& plan, std::span<const InputDecl> decls, std::span<const std::string> output_names,
                                const TimeAxes& time, const BufferPlan& buffers) {
        for (const InputDecl& d : decls) {
            const Shape& s = plan.values.at(d.name).shape;
            plan.input_offset.push_back(buffers.offset.at(d.name));
            plan.input_size.push_back(static_cast<std::size_t>(element_count(s).value_or(0)));
            plan.input_shapes.push_back(s);
        }
        for (const std::string& o : output_names) {
            const Shape& s = plan.values.at(o).shape;
            plan.output_offset.push_back(buffers.offset.at(o));
            plan.output_size.push_back(static_cast<std::size_t>(element_count(s).value_or(0)));
            plan.output_shapes.push_back(s);
            plan.output_axes.push_back(static_cast<std::size_t>(time.at(o).axis));
        }
    }

    // A stream of the plan: a zeroed arena and one kernel per operation on it. Kernels read the
    // weights and folded constants where the plan holds them.
    static std::expected<std::unique_ptr<StreamingNet::Impl>, std::string> instantiate(std::shared_ptr<const PreparedNet> net) {
        const PreparedNet::Plan& plan = net->plan();
        auto impl = std::make_unique<StreamingNet::Impl>();
        impl->net = std::move(net);
        impl->arena_size = plan.arena_size;
        impl->arena = static_cast<float*>(::operator new[](impl->arena_size * sizeof(float), std::align_val_t(64)));
        std::fill(impl->arena, impl->arena + impl->arena_size, 0.0f);
        for (const Operation& op : plan.operations) {
            std::vector<const float*> in_ptrs;
            for (std::size_t k = 0; k < op.inputs.size(); ++k) {
                const Value* v = op.inputs[k];
                if (op.in_offset[k] != NO_BUFFER) in_ptrs.push_back(impl->arena + op.in_offset[k]);
                else in_ptrs.push_back(v && v->type == DataType::Float ? v->constant->f.data() : nullptr);
            }
            std::vector<float*> out_ptrs;
            for (std::size_t offset : op.out_offset) out_ptrs.push_back(offset == NO_BUFFER ? nullptr : impl->arena + offset);
            auto kernel = compile(*op.def, op.node, op.inputs, op.outputs, std::move(in_ptrs), std::move(out_ptrs), op.in_time_axis, true,
                                  plan.opset);
            if (!kernel) return std::unexpected(kernel.error());
            if (*kernel) {
                impl->kernels.push_back(std::move(*kernel));
                impl->kernel_ops.push_back(op.node.op_type);
                impl->kernel_nodes.push_back(op.node.op_type + " " + op.node.name);
            }
        }
        return impl;
    }
};

PreparedNet::PreparedNet(std::unique_ptr<const Plan> plan) : plan_(std::move(plan)) {}
PreparedNet::~PreparedNet() = default;

std::expected<std::shared_ptr<const PreparedNet>, std::string> PreparedNet::prepare(Graph graph, std::span<const InputDecl> inputs,
                                                                                   std::span<const std::string> outputs,
                                                                                   std::string_view time_symbol) {
    auto net = PlanBuilder::build(std::move(graph), inputs, outputs, time_symbol);
    if (!net) return std::unexpected(net.error());
    // The operators check what they need while building their kernels: one stream built here
    // makes every later one certain to build.
    if (auto probe = PlanBuilder::instantiate(*net); !probe) return std::unexpected(probe.error());
    return net;
}

std::size_t PreparedNet::input_count() const { return plan_->input_shapes.size(); }
const Shape& PreparedNet::input_shape(std::size_t i) const {
    require(i < plan_->input_shapes.size(), "index out of range: PreparedNet::input_shape");
    return plan_->input_shapes[i];
}
std::size_t PreparedNet::output_count() const { return plan_->output_shapes.size(); }
const Shape& PreparedNet::output_shape(std::size_t i) const {
    require(i < plan_->output_shapes.size(), "index out of range: PreparedNet::output_shape");
    return plan_->output_shapes[i];
}
std::size_t PreparedNet::output_time_axis(std::size_t i) const {
    require(i < plan_->output_axes.size(), "index out of range: PreparedNet::output_time_axis");
    return plan_->output_axes[i];
}

StreamingNet::StreamingNet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamingNet::StreamingNet(std::shared_ptr<const PreparedNet> net) {
    require(net != nullptr, "StreamingNet: no prepared network");
    auto impl = PlanBuilder::instantiate(std::move(net));
    // Preparation built a stream of this plan already; the same kernels cannot fail now.
    require(impl.has_value(), "StreamingNet: a prepared network failed to build a stream");
    impl_ = std::move(*impl);
}

std::expected<StreamingNet, std::string> StreamingNet::prepare(Graph graph, std::span<const InputDecl> inputs,
                                                               std::span<const std::string> outputs, std::string_view time_symbol) {
    auto net = PlanBuilder::build(std::move(graph), inputs, outputs, time_symbol);
    if (!net) return std::unexpected(net.error());
    auto impl = PlanBuilder::instantiate(std::move(*net));
    if (!impl) return std::unexpected(impl.error());
    return StreamingNet(std::move(*impl));
}

StreamingNet::StreamingNet(StreamingNet&&) noexcept = default;
StreamingNet& StreamingNet::operator=(StreamingNet&&) noexcept = default;
StreamingNet::~StreamingNet() = default;

const std::shared_ptr<const PreparedNet>& StreamingNet::prepared() const { return impl_->net; }

std::span<float> StreamingNet::input(std::size_t i) {
    const PreparedNet::Plan& plan = impl_->net->plan();
    require(i < plan.input_offset.size(), "index out of range: StreamingNet::input");
    return {impl_->arena + plan.input_offset[i], plan.input_size[i]};
}
const Shape& StreamingNet::input_shape(std::size_t i) const {
    require(i < impl_->net->plan().input_shapes.size(), "index out of range: StreamingNet::input_shape");
    return impl_->net->plan().input_shapes[i];
}
std::size_t StreamingNet::input_count() const { return impl_->net->plan().input_offset.size(); }
std::span<const float> StreamingNet::output(std::size_t i) const {
    const PreparedNet::Plan& plan = impl_->net->plan();
    require(i < plan.output_offset.size(), "index out of range: StreamingNet::output");
    return {impl_->arena + plan.output_offset[i], plan.output_size[i]};
}
const Shape& StreamingNet::output_shape(std::size_t i) const {
    require(i < impl_->net->plan().output_shapes.size(), "index out of range: StreamingNet::output_shape");
    return impl_->net->plan().output_shapes[i];
}
std::size_t StreamingNet::output_time_axis(std::size_t i) const {
    require(i < impl_->net->plan().output_axes.size(), "index out of range: StreamingNet::output_time_axis");
    return impl_->net->plan().output_axes[i];
}
std::size_t StreamingNet::output_count() const { return impl_->net->plan().output_offset.size(); }

namespace {
StepProfile* step_profile = nullptr;
}  // namespace

void set_step_profile(StepProfile* profile) { step_profile = profile; }

void StreamingNet::step() {
    if (step_profile == nullptr) [[likely]] {
        for (auto& k : impl_->kernels) k->run();
        return;
    }
    for (std::size_t i = 0; i < impl_->kernels.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        impl_->kernels[i]->run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        for (auto* e : {&step_profile->by_op[impl_->kernel_ops[i]], &step_profile->by_node[impl_->kernel_nodes[i]]}) {
            e->seconds += took.count();
            ++e->calls;
        }
    }
}

void StreamingNet::reset() {
    std::fill(impl_->arena, impl_->arena + impl_->arena_size, 0.0f);
    for (auto& k : impl_->kernels) k->reset();
}

}  // namespace hushwave::nn
