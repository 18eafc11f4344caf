/*
 * Connects operator names to their definitions and supplies the checks that operator code shares.
 * find_op gathers the registration tables of the operator groups into one map on its first call
 * and answers later lookups from it. The other functions validate axes and constant inputs or
 * build Value results; a failed check comes back as text that starts with the node's label.
 */
#include "nn/ops.h"

#include <unordered_map>

namespace hushwave::nn {

std::string err(const Node& node, const std::string& text) { return node.label() + ": " + text; }

std::expected<std::int64_t, std::string> normalise_axis(const Node& node, std::int64_t axis, std::size_t rank) {
    const auto r = static_cast<std::int64_t>(rank);
    if (axis < -r || axis >= r) return std::unexpected(err(node, "axis " + std::to_string(axis) + " out of range"));
    // With rank 4, axis -1 becomes 3.
    return axis < 0 ? axis + r : axis;
}

std::expected<std::vector<std::int64_t>, std::string> constant_ints(const Node& node, std::span<const Value* const> inputs,
                                                                     std::size_t index) {
    if (index >= inputs.size() || !inputs[index]) return std::unexpected(err(node, "missing input " + std::to_string(index)));
    const Value& v = *inputs[index];
    if (!v.is_constant()) return std::unexpected(err(node, "input " + std::to_string(index) + " must be known before running"));
    std::vector<std::int64_t> out(v.constant->size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        const auto n = v.constant->as_int(k);
        if (!n) return std::unexpected(err(node, "input " + std::to_string(index) + " holds a value that is not an integer in range"));
        out[k] = *n;
    }
    return out;
}

Value make_value(DataType type, Shape shape) { return Value{type, std::move(shape), nullptr}; }

Value make_constant(Tensor t) {
    // Type and shape are copied before the tensor is moved into shared ownership, since t may be
    // left without its shape afterwards.
    Value v{t.type, t.shape, nullptr};
    v.constant = std::make_shared<const Tensor>(std::move(t));
    return v;
}

const OpDef* find_op(std::string_view op_type) {
    // The keys are views of the table names, so those must outlive the map. emplace keeps the
    // first entry if a name occurs twice.
    static const auto table = [] {
        std::unordered_map<std::string_view, const OpDef*> t;
        for (auto list : {reshape_ops(), index_map_ops(), pad_ops(), elementwise_ops(), linear_ops(), conv_ops(), gru_ops()})
            for (const OpEntry& e : list) t.emplace(e.name, &e.def);
        return t;
    }();
    auto it = table.find(op_type);
    return it == table.end() ? nullptr : it->second;
}

}  // namespace hushwave::nn
