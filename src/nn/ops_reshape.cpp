// Operators that only reinterpret their input (the output shares its buffer) and operators whose
// outputs are known at preparation (Shape, Constant, ConstantOfShape).
#include <algorithm>

#include "nn/ops_index_map.h"

namespace hushwave::nn {
namespace {

// ---- Reinterpreting operators ----

template <class ShapeFn>
Result reinterpret(const Node& node, std::span<const Value* const> inputs, ShapeFn&& shape_fn) {
    if (inputs.empty() || !inputs[0]) return std::unexpected(err(node, "missing input"));
    // The caller supplies just the rule from input shape to output shape. The missing input, the
    // element count and constants are handled here, so a shape_fn can rely on an input being
    // there.
    auto shape = shape_fn(inputs[0]->shape);
    if (!shape) return std::unexpected(shape.error());
    const auto count = element_count(*shape);
    // Sharing a buffer needs equal element counts: [2, 6] to [3, 4] passes with 12 on each side,
    // [2, 6] to [5, 2] fails. count is also tested alone because two empty optionals compare
    // equal, so two uncountable shapes would otherwise pass.
    if (!count || count != element_count(inputs[0]->shape))
        return std::unexpected(err(node, "cannot reshape " + shape_text(inputs[0]->shape) + " to " + shape_text(*shape)));
    if (inputs[0]->is_constant()) {
        // A constant is folded now. The tensor is copied, so the input value keeps its own shape.
        Tensor t = *inputs[0]->constant;
        t.shape = *shape;
        return std::vector<Value>{make_constant(std::move(t))};
    }
    return std::vector<Value>{make_value(inputs[0]->type, *shape)};
}

Result infer_identity(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    return reinterpret(node, inputs, [](const Shape& s) -> std::expected<Shape, std::string> { return s; });
}

// Resolves the target sizes in one pass and fills in the one marked -1 afterwards. For input [2,
// 3, 4] and target [0, -1], the 0 copies 2 from the input, known becomes 2, and the -1 becomes 24
// / 2 = 12, giving [2, 12].
Result infer_reshape(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    auto target = constant_ints(node, inputs, 1);
    if (!target) return std::unexpected(target.error());
    const bool allow_zero = node.int_attr("allowzero", 0) != 0;
    return reinterpret(node, inputs, [&](const Shape& in) -> std::expected<Shape, std::string> {
        Shape out(target->begin(), target->end());
        std::int64_t known = 1;
        int infer_at = -1;
        for (std::size_t k = 0; k < out.size(); ++k) {
            if (out[k] == 0 && !allow_zero) {
                if (k >= in.size()) return std::unexpected(err(node, "0 in the target shape beyond the input's rank"));
                out[k] = in[k];
            }
            if (out[k] == -1) {
                if (infer_at >= 0) return std::unexpected(err(node, "more than one -1 in the target shape"));
                infer_at = static_cast<int>(k);
            } else if (out[k] < 0) {
                return std::unexpected(err(node, "negative size in the target shape"));
            } else {
                // Dividing MAX_ELEMENTS instead of multiplying first keeps known from overflowing;
                // a size of 0 is exempt because it would be the divisor.
                if (out[k] != 0 && known > MAX_ELEMENTS / out[k]) return std::unexpected(err(node, "target shape too large"));
                known *= out[k];
            }
        }
        if (infer_at >= 0) {
            const auto total = element_count(in).value_or(-1);
            // known == 0 has to be tested first, as it would be the divisor of the remainder. A
            // remainder means that no whole size fits, as with 10 elements and target [4, -1].
            if (known == 0 || total < 0 || total % known != 0)
                return std::unexpected(err(node, "cannot reshape " + shape_text(in) + " to " + shape_text(Shape(target->begin(), target->end()))));
            out[static_cast<std::size_t>(infer_at)] = total / known;
        }
        return out;
    });
}

// Squeeze and Unsqueeze take their axes from an attribute up to opset 12 and from input 1 after.
std::expected<std::vector<std::int64_t>, std::string> axes_of(const Node& node, std::span<const Value* const> inputs,
                                                              bool* present) {
    // The attribute wins if a node has both forms; the opset number is not consulted.
    if (const auto* a = node.ints_attr("axes")) {
        *present = true;
        return *a;
    }
    if (inputs.size() > 1 && inputs[1]) {
        *present = true;
        return constant_ints(node, inputs, 1);
    }
    *present = false;
    return std::vector<std::int64_t>{};
}

// Marks the axes to drop first and builds the shape afterwards, so axes keep referring to the
// input's numbering and a repeated axis changes nothing. [1, 3, 1] becomes [3] without axes and
// [3, 1] with axes {0}.
Result infer_squeeze(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    bool present = false;
    auto axes = axes_of(node, inputs, &present);
    if (!axes) return std::unexpected(axes.error());
    return reinterpret(node, inputs, [&](const Shape& in) -> std::expected<Shape, std::string> {
        std::vector<bool> drop(in.size(), false);
        if (!present) {
            for (std::size_t k = 0; k < in.size(); ++k) drop[k] = in[k] == 1;
        }
        for (std::int64_t a : *axes) {
            auto ax = normalise_axis(node, a, in.size());
            if (!ax) return std::unexpected(ax.error());
            if (in[static_cast<std::size_t>(*ax)] != 1) return std::unexpected(err(node, "squeezed axis is not of size 1"));
            drop[static_cast<std::size_t>(*ax)] = true;
        }
        Shape out;
        for (std::size_t k = 0; k < in.size(); ++k)
            if (!drop[k]) out.push_back(in[k]);
        return out;
    });
}

Result infer_unsqueeze(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    bool present = false;
    auto axes = axes_of(node, inputs, &present);
    if (!axes) return std::unexpected(axes.error());
    return reinterpret(node, inputs, [&](const Shape& in) -> std::expected<Shape, std::string> {
        // Axes number positions in the output, so they are checked against the output rank. Input
        // [3, 4] with axes {0, 3} has output rank 4 and becomes [1, 3, 4, 1].
        const std::size_t rank = in.size() + axes->size();
        std::vector<bool> added(rank, false);
        for (std::int64_t a : *axes) {
            auto ax = normalise_axis(node, a, rank);
            if (!ax) return std::unexpected(ax.error());
            // Distinct axes leave exactly in.size() positions unmarked, which is what keeps src
            // below within the input shape.
            if (added[static_cast<std::size_t>(*ax)]) return std::unexpected(err(node, "repeated axis"));
            added[static_cast<std::size_t>(*ax)] = true;
        }
        Shape out;
        std::size_t src = 0;
        for (std::size_t k = 0; k < rank; ++k) out.push_back(added[k] ? 1 : in[src++]);
        return out;
    });
}

Result infer_flatten(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    return reinterpret(node, inputs, [&](const Shape& in) -> std::expected<Shape, std::string> {
        std::int64_t axis = node.int_attr("axis", 1);
        if (axis < 0) axis += static_cast<std::int64_t>(in.size());
        if (axis < 0 || axis > static_cast<std::int64_t>(in.size())) return std::unexpected(err(node, "axis out of range"));
        std::int64_t a = 1, b = 1;
        // Sizes before axis multiply into a, the rest into b: [2, 3, 4] gives [2, 12] for axis 1
        // and [1, 24] for axis 0, where a stays at the empty product 1.
        for (std::size_t k = 0; k < in.size(); ++k) (static_cast<std::int64_t>(k) < axis ? a : b) *= in[k];
        return Shape{a, b};
    });
}

Result infer_cast(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    if (inputs.empty() || !inputs[0]) return std::unexpected(err(node, "missing input"));
    const std::int64_t to = node.int_attr("to", 0);
    const bool to_float = to == 1 || to == 10 || to == 11 || to == 16;  // float, float16, double, bfloat16
    const bool to_int = to == 2 || to == 3 || to == 4 || to == 5 || to == 6 || to == 7 || to == 9 || to == 12 || to == 13;
    if (!to_float && !to_int) return std::unexpected(err(node, "cast to element type " + std::to_string(to) + " is not supported"));
    const Value& in = *inputs[0];
    if (!in.is_constant()) {
        // Values computed while running are kept as floats, so a cast to one of the float types
        // leaves the data as it is and needs no kernel.
        if (!to_float) return std::unexpected(err(node, "integer tensors computed while running are not supported"));
        return std::vector<Value>{make_value(DataType::Float, in.shape)};
    }
    const Tensor& t = *in.constant;
    if (to_float) {
        std::vector<float> v(t.size());
        for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>(t.as_double(k));
        return std::vector<Value>{make_constant(Tensor::floats(t.shape, std::move(v)))};
    }
    // The integer targets share int64 storage. Code 9 turns nonzero into 1; the other codes
    // convert floats through to_int64, with 0 where it gives no result, and take integers over
    // directly.
    std::vector<std::int64_t> v(t.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
        if (to == 9) v[k] = t.as_double(k) != 0.0 ? 1 : 0;
        else if (t.type == DataType::Float) {
            v[k] = to_int64(t.as_double(k)).value_or(0);
        } else v[k] = t.i[k];
    }
    return std::vector<Value>{make_constant(Tensor::ints(t.shape, std::move(v)))};
}

// ---- Operators whose outputs are known at preparation ----

Result infer_shape(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    if (inputs.empty() || !inputs[0]) return std::unexpected(err(node, "missing input"));
    // Only the shape is read, so the result is a constant even when the input's data is computed
    // while running.
    const Shape& s = inputs[0]->shape;
    const auto rank = static_cast<std::int64_t>(s.size());
    std::int64_t start = node.int_attr("start", 0), end = node.int_attr("end", rank);
    if (start < 0) start += rank;
    if (end < 0) end += rank;
    start = std::clamp<std::int64_t>(start, 0, rank);
    // Clamping end from start upwards makes a reversed range empty instead of negative in length.
    // For shape [2, 3, 4, 5], start 1 and end -1, end becomes 3 and the output is [3, 4].
    end = std::clamp<std::int64_t>(end, start, rank);
    std::vector<std::int64_t> v(s.begin() + start, s.begin() + end);
    const auto n = static_cast<std::int64_t>(v.size());
    return std::vector<Value>{make_constant(Tensor::ints({n}, std::move(v)))};
}

// Tries the attribute names in turn and takes the first whose kind fits; an attribute of another
// kind is passed over.
Result infer_constant(const Node& node, std::span<const Value* const>, std::int64_t) {
    if (const Attribute* a = node.attribute("value"); a && a->kind == Attribute::Kind::Tensor)
        return std::vector<Value>{make_constant(a->t)};
    if (const Attribute* a = node.attribute("value_float"); a && a->kind == Attribute::Kind::Float)
        return std::vector<Value>{make_constant(Tensor::floats({}, {a->f}))};
    if (const Attribute* a = node.attribute("value_floats"); a && a->kind == Attribute::Kind::Floats)
        return std::vector<Value>{make_constant(Tensor::floats({static_cast<std::int64_t>(a->floats.size())}, a->floats))};
    if (const Attribute* a = node.attribute("value_int"); a && a->kind == Attribute::Kind::Int)
        return std::vector<Value>{make_constant(Tensor::ints({}, {a->i}))};
    if (const Attribute* a = node.attribute("value_ints"); a && a->kind == Attribute::Kind::Ints)
        return std::vector<Value>{make_constant(Tensor::ints({static_cast<std::int64_t>(a->ints.size())}, a->ints))};
    return std::unexpected(err(node, "no supported value attribute"));
}

Result infer_constant_of_shape(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    auto dims = constant_ints(node, inputs, 0);
    if (!dims) return std::unexpected(dims.error());
    Shape shape(dims->begin(), dims->end());
    // The count is checked before the vectors below are sized with it, so a bad shape ends in an
    // error and not in a huge allocation.
    auto n = checked_count(node, shape);
    if (!n) return std::unexpected(n.error());
    const Attribute* a = node.attribute("value");
    if (a && a->kind == Attribute::Kind::Tensor && a->t.size() == 1) {
        if (a->t.type == DataType::Int64)
            return std::vector<Value>{make_constant(Tensor::ints(shape, std::vector<std::int64_t>(static_cast<std::size_t>(*n), a->t.i[0])))};
        return std::vector<Value>{make_constant(Tensor::floats(shape, std::vector<float>(static_cast<std::size_t>(*n), a->t.f[0])))};
    }
    return std::vector<Value>{make_constant(Tensor::floats(shape, std::vector<float>(static_cast<std::size_t>(*n), 0.0f)))};
}

std::expected<std::unique_ptr<Kernel>, std::string> compile_none(const CompileContext& ctx, std::int64_t) {
    return std::unexpected(err(ctx.node, "computes only constants and cannot run per frame"));
}

// A null kernel means success here: the output shares the input's buffer, so there is nothing to
// run.
std::expected<std::unique_ptr<Kernel>, std::string> compile_alias(const CompileContext&, std::int64_t) {
    return std::unique_ptr<Kernel>{};
}

// The flag is true for exactly the entries paired with compile_alias. The two have to stay in
// step, because no kernel writes the output of those operators.
constexpr OpEntry RESHAPE_OPS[] = {
    {"Identity", {infer_identity, compile_alias, true}},
    {"Reshape", {infer_reshape, compile_alias, true}},
    {"Squeeze", {infer_squeeze, compile_alias, true}},
    {"Unsqueeze", {infer_unsqueeze, compile_alias, true}},
    {"Flatten", {infer_flatten, compile_alias, true}},
    {"Cast", {infer_cast, compile_alias, true}},
    {"Shape", {infer_shape, compile_none, false}},
    {"Constant", {infer_constant, compile_none, false}},
    {"ConstantOfShape", {infer_constant_of_shape, compile_none, false}},
};

}  // namespace

std::span<const OpEntry> reshape_ops() { return RESHAPE_OPS; }

}  // namespace hushwave::nn
