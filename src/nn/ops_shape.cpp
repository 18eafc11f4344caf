// Operators that move or reinterpret data: shape arithmetic, copies by index map, time rings.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "nn/ops.h"

namespace hushwave::nn {
namespace {

// Cannot collide with a real code as long as operand and index are not both 0xffffffff.
constexpr std::uint64_t FILL = ~std::uint64_t{0};

// Output k of a data-movement operator: element j comes from operand (code >> 32), element
// (code & 0xffffffff), or is the fill value when code is FILL.
struct GatherPlan {
    // Size of the output. codes holds one entry per element of it in row-major order, or stays
    // empty when the planner was asked for shapes only.
    Shape shape;
    std::vector<std::uint64_t> codes;
    // Used where a code is FILL. It is kept as a float even for integer tensors, and
    // constant_outputs converts it.
    float fill = 0.0f;
};

// Packs both numbers into one word. The index has to be in 0 to 0xffffffff: a larger or negative
// one would spill into the operand half. code(1, 6) is 0x100000006, which the readers split again
// with a shift by 32 and a mask.
std::uint64_t code(std::size_t operand, std::int64_t index) {
    return (static_cast<std::uint64_t>(operand) << 32) | static_cast<std::uint64_t>(index);
}

// Calls f(output multi-index, flat output index) for every element of `shape`.
template <class F>
void for_each_index(const Shape& shape, F&& f) {
    // A shape that cannot be counted is treated as empty, so f is not called for it.
    const auto count = element_count(shape).value_or(0);
    std::vector<std::int64_t> idx(shape.size(), 0);
    for (std::int64_t flat = 0; flat < count; ++flat) {
        f(idx, flat);
        // Counts like an odometer with the last axis fastest, which keeps idx in step with flat.
        // For shape [2, 3], [0, 2] at flat 2 overflows its last axis, is reset there and carries
        // to [1, 0] at flat 3.
        for (std::size_t k = shape.size(); k-- > 0;) {
            if (++idx[k] < shape[k]) break;
            idx[k] = 0;
        }
    }
}

// Turns an uncountable shape into an error that names the node. Planners that can enlarge their
// input call it before they size codes, since two valid inputs can add up to an output over the
// limit.
std::expected<std::int64_t, std::string> checked_count(const Node& node, const Shape& shape) {
    const auto n = element_count(shape);
    if (!n) return std::unexpected(err(node, "invalid or too large output shape " + shape_text(shape)));
    return *n;
}

// Builds one output in memory for the constant case; GatherKernel does the same lookup into
// buffers while running. operands must be ordered as the planner numbered them, because the upper
// half of a code is used directly as a position in that list.
template <class T>
std::vector<T> apply_plan(const GatherPlan& plan, const std::vector<const std::vector<T>*>& operands, T fill) {
    std::vector<T> out(plan.codes.size());
    for (std::size_t j = 0; j < out.size(); ++j) {
        const std::uint64_t c = plan.codes[j];
        out[j] = c == FILL ? fill : (*operands[c >> 32])[c & 0xffffffffu];
    }
    return out;
}

// Constant outputs of a data-movement operator whose data operands are all constant.
Result constant_outputs(const Node& node, const std::vector<GatherPlan>& plans, const std::vector<const Value*>& data) {
    // Operands have to agree in type because a single set of vectors, f or i, is read through the
    // codes below.
    const DataType type = data.empty() ? DataType::Float : data[0]->type;
    for (const Value* v : data)
        if (v->type != type) return std::unexpected(err(node, "operands of different element types"));
    std::vector<Value> outs;
    for (const GatherPlan& p : plans) {
        if (type == DataType::Float) {
            std::vector<const std::vector<float>*> ops;
            for (const Value* v : data) ops.push_back(&v->constant->f);
            outs.push_back(make_constant(Tensor::floats(p.shape, apply_plan(p, ops, p.fill))));
        } else {
            std::vector<const std::vector<std::int64_t>*> ops;
            for (const Value* v : data) ops.push_back(&v->constant->i);
            // The conversion is made for each integer plan, whether or not one of its codes is
            // FILL. The planners other than Pad leave the fill at 0.
            const auto fill = to_int64(p.fill);
            if (!fill) return std::unexpected(err(node, "fill value is not an integer in range"));
            outs.push_back(make_constant(Tensor::ints(p.shape, apply_plan(p, ops, *fill))));
        }
    }
    return outs;
}

// Copies elements one by one as the codes direct. The work of finding the source of each element
// is done once, when the plan is made, so a run has no index arithmetic. The input and output
// pointers are borrowed and must stay valid as long as the kernel is run.
class GatherKernel final : public Kernel {
public:
    GatherKernel(std::vector<const float*> operands, std::vector<GatherPlan> plans, std::vector<float*> outs)
        : operands_(std::move(operands)), plans_(std::move(plans)), outs_(std::move(outs)) {}
    void run() override {
        for (std::size_t k = 0; k < plans_.size(); ++k) {
            float* out = outs_[k];
            // A null output pointer means that this output is skipped; the plans after it still
            // run, as with a Split of which only some outputs have a buffer.
            if (!out) continue;
            const auto& codes = plans_[k].codes;
            const float fill = plans_[k].fill;
            for (std::size_t j = 0; j < codes.size(); ++j) {
                const std::uint64_t c = codes[j];
                out[j] = c == FILL ? fill : operands_[c >> 32][c & 0xffffffffu];
            }
        }
    }

private:
    // Indexed by the operand half of a code, so the order is that of the DataInputsFn that
    // compile_moved used.
    std::vector<const float*> operands_;
    std::vector<GatherPlan> plans_;
    // Parallel to plans_: outs_[k] receives the elements of plans_[k] and needs room for one float
    // per code.
    std::vector<float*> outs_;
};

// A data-movement operator described by a planning function over its data operands.
using PlanFn = std::expected<std::vector<GatherPlan>, std::string> (*)(const Node&, std::span<const Value* const>, std::int64_t, bool);
// Which inputs are data (moved) rather than parameters (read at preparation).
using DataInputsFn = std::vector<std::size_t> (*)(const Node&, std::size_t input_count);

// For operators that move one tensor. Further inputs, such as the starts of Slice or the indices
// of Gather, are parameters, so they may be integers and do not count when constancy is judged.
std::vector<std::size_t> first_input(const Node&, std::size_t) { return {0}; }
// For Concat, where each input is moved and its position is also the operand number in the codes.
std::vector<std::size_t> all_inputs(const Node&, std::size_t n) {
    std::vector<std::size_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

template <PlanFn PLAN, DataInputsFn DATA>
Result infer_moved(const Node& node, std::span<const Value* const> inputs, std::int64_t opset) {
    // Checks the data inputs before PLAN runs, so the planners can read inputs[0] without a test
    // of their own. Parameter inputs are left to the planners.
    const auto data_idx = DATA(node, inputs.size());
    std::vector<const Value*> data;
    bool all_constant = true;
    for (std::size_t k : data_idx) {
        if (k >= inputs.size() || !inputs[k]) return std::unexpected(err(node, "missing input"));
        data.push_back(inputs[k]);
        all_constant = all_constant && inputs[k]->is_constant();
    }
    // GatherKernel moves floats only, so integer data is accepted only if the whole result can be
    // folded now. One running operand among constants is enough to make the operator a running
    // one.
    if (!all_constant)
        for (const Value* v : data)
            if (v->type != DataType::Float) return std::unexpected(err(node, "integer tensors computed while running are not supported"));
    // The last argument asks for shapes alone when the output is computed while running, which
    // saves building codes here that compile_moved has to build anyway. Constant operands need the
    // codes at once.
    auto plans = PLAN(node, inputs, opset, !all_constant);
    if (!plans) return std::unexpected(plans.error());
    if (all_constant) return constant_outputs(node, *plans, data);
    std::vector<Value> outs;
    // Each plan becomes one output, so Split yields several values and the other planners one.
    for (const GatherPlan& p : *plans) outs.push_back(make_value(data[0]->type, p.shape));
    return outs;
}

template <PlanFn PLAN, DataInputsFn DATA>
std::expected<std::unique_ptr<Kernel>, std::string> compile_moved(const CompileContext& ctx, std::int64_t opset) {
    std::vector<const Value*> ins(ctx.inputs.begin(), ctx.inputs.end());
    // Plans again, this time with codes. PLAN has to be the function that infer_moved used, or the
    // kernel would write a different number of elements than the inferred shape holds.
    auto plans = PLAN(ctx.node, ins, opset, false);
    if (!plans) return std::unexpected(plans.error());
    std::vector<const float*> operands;
    // Appends the buffers in the order DATA lists them, which is the numbering the codes rely on.
    for (std::size_t k : DATA(ctx.node, ctx.inputs.size())) operands.push_back(ctx.in[k]);
    return std::make_unique<GatherKernel>(std::move(operands), std::move(*plans), ctx.out);
}

// ---- Reinterpreting operators (the output shares the input's buffer) ----

template <class ShapeFn>
Result reinterpret(const Node& node, std::span<const Value* const> inputs, ShapeFn&& shape_fn) {
    if (inputs.empty() || !inputs[0]) return std::unexpected(err(node, "missing input"));
    auto shape = shape_fn(inputs[0]->shape);
    if (!shape) return std::unexpected(shape.error());
    const auto count = element_count(*shape);
    // Compares optionals, so an uncountable shape is ruled out first: two empty ones would be
    // equal. A shape of [4, 0] is countable with 0 elements and may become [0, 7].
    if (!count || count != element_count(inputs[0]->shape))
        return std::unexpected(err(node, "cannot reshape " + shape_text(inputs[0]->shape) + " to " + shape_text(*shape)));
    if (inputs[0]->is_constant()) {
        // The copy leaves the input's constant untouched, which matters because other nodes may
        // read the same value.
        Tensor t = *inputs[0]->constant;
        t.shape = *shape;
        return std::vector<Value>{make_constant(std::move(t))};
    }
    // Only type and shape are set. No data is moved for this value later either, as compile_alias
    // gives it no kernel.
    return std::vector<Value>{make_value(inputs[0]->type, *shape)};
}

Result infer_identity(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    return reinterpret(node, inputs, [](const Shape& s) -> std::expected<Shape, std::string> { return s; });
}

// The target is needed now, as a constant, because the output shape must be known before anything
// runs. Input [4, 6] with target [3, -1, 2] gives known = 6 and a middle size of 24 / 6 = 4. A
// target without -1 is left to the count check in reinterpret.
Result infer_reshape(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    auto target = constant_ints(node, inputs, 1);
    if (!target) return std::unexpected(target.error());
    // With allowzero set, a 0 stands for an axis that is really empty instead of a copy of the
    // input's size.
    const bool allow_zero = node.int_attr("allowzero", 0) != 0;
    return reinterpret(node, inputs, [&](const Shape& in) -> std::expected<Shape, std::string> {
        Shape out(target->begin(), target->end());
        std::int64_t known = 1;
        int infer_at = -1;
        for (std::size_t k = 0; k < out.size(); ++k) {
            if (out[k] == 0 && !allow_zero) {
                if (k >= in.size()) return std::unexpected(err(node, "0 in the target shape beyond the input's rank"));
                // The copied size goes on through the tests below, so it enters known just like a
                // size written in the target.
                out[k] = in[k];
            }
            if (out[k] == -1) {
                if (infer_at >= 0) return std::unexpected(err(node, "more than one -1 in the target shape"));
                infer_at = static_cast<int>(k);
            } else if (out[k] < 0) {
                return std::unexpected(err(node, "negative size in the target shape"));
            } else {
                // The test by division holds known at MAX_ELEMENTS or less before each
                // multiplication, so the product cannot overflow.
                if (out[k] != 0 && known > MAX_ELEMENTS / out[k]) return std::unexpected(err(node, "target shape too large"));
                known *= out[k];
            }
        }
        if (infer_at >= 0) {
            const auto total = element_count(in).value_or(-1);
            // With known at 0 the missing size would be undetermined and the remainder would
            // divide by zero, hence the order of the tests. An input that cannot be counted
            // arrives here as -1.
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
    if (const auto* a = node.ints_attr("axes")) {
        *present = true;
        return *a;
    }
    if (inputs.size() > 1 && inputs[1]) {
        *present = true;
        return constant_ints(node, inputs, 1);
    }
    *present = false;
    // present separates "no axes given" from "an empty list given". infer_squeeze acts differently
    // on the two.
    return std::vector<std::int64_t>{};
}

Result infer_squeeze(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    bool present = false;
    auto axes = axes_of(node, inputs, &present);
    if (!axes) return std::unexpected(axes.error());
    return reinterpret(node, inputs, [&](const Shape& in) -> std::expected<Shape, std::string> {
        std::vector<bool> drop(in.size(), false);
        if (!present) {
            // Without axes, each axis of size 1 is dropped. A list that is present but empty drops
            // nothing.
            for (std::size_t k = 0; k < in.size(); ++k) drop[k] = in[k] == 1;
        }
        for (std::int64_t a : *axes) {
            auto ax = normalise_axis(node, a, in.size());
            if (!ax) return std::unexpected(ax.error());
            // Dropping an axis of another size would change the element count, so it is refused
            // here with a message that says why.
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
        // The output rank is needed before the axes can be resolved, as they name output
        // positions. Input [5] with axes {0, 2} has rank 3 and becomes [1, 5, 1].
        const std::size_t rank = in.size() + axes->size();
        std::vector<bool> added(rank, false);
        for (std::int64_t a : *axes) {
            auto ax = normalise_axis(node, a, rank);
            if (!ax) return std::unexpected(ax.error());
            // A repeat would leave more unmarked positions than the input has sizes, and src in
            // the loop below would run past the end of in.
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
        // axis may equal the rank: [2, 3] with axis 2 becomes [6, 1]. A negative axis counts from
        // the end, so -1 on [2, 3, 4] is 2 and gives [6, 4].
        if (axis < 0 || axis > static_cast<std::int64_t>(in.size())) return std::unexpected(err(node, "axis out of range"));
        std::int64_t a = 1, b = 1;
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
        // The kernels here work on floats, so an integer result can exist only as a constant.
        if (!to_float) return std::unexpected(err(node, "integer tensors computed while running are not supported"));
        return std::vector<Value>{make_value(DataType::Float, in.shape)};
    }
    const Tensor& t = *in.constant;
    if (to_float) {
        std::vector<float> v(t.size());
        // Goes through double, so float and integer constants take the same path.
        for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>(t.as_double(k));
        return std::vector<Value>{make_constant(Tensor::floats(t.shape, std::move(v)))};
    }
    std::vector<std::int64_t> v(t.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
        // Target 9 is tested before the source type, so that 0.5 becomes 1 and is not first
        // converted to an integer.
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
    const Shape& s = inputs[0]->shape;
    const auto rank = static_cast<std::int64_t>(s.size());
    // end defaults to the rank, so without attributes the whole shape is returned.
    std::int64_t start = node.int_attr("start", 0), end = node.int_attr("end", rank);
    if (start < 0) start += rank;
    if (end < 0) end += rank;
    start = std::clamp<std::int64_t>(start, 0, rank);
    // With start as the lower bound the iterator range below cannot be reversed: start 3 and end 1
    // on a rank of 4 give an empty tensor.
    end = std::clamp<std::int64_t>(end, start, rank);
    std::vector<std::int64_t> v(s.begin() + start, s.begin() + end);
    // Taken before v is moved from in the next line.
    const auto n = static_cast<std::int64_t>(v.size());
    return std::vector<Value>{make_constant(Tensor::ints({n}, std::move(v)))};
}

// Needs no inputs. The single-value attributes give tensors of rank 0, the list attributes tensors
// of rank 1, and the first name whose kind fits decides.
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
    // Guards the allocations below, which use this count directly.
    auto n = checked_count(node, shape);
    if (!n) return std::unexpected(n.error());
    const Attribute* a = node.attribute("value");
    // The value tensor sets both type and fill: dims [2, 2] with an int64 7 give four int64
    // sevens. If it is absent or does not hold exactly one element, the result is float zeros.
    if (a && a->kind == Attribute::Kind::Tensor && a->t.size() == 1) {
        if (a->t.type == DataType::Int64)
            return std::vector<Value>{make_constant(Tensor::ints(shape, std::vector<std::int64_t>(static_cast<std::size_t>(*n), a->t.i[0])))};
        return std::vector<Value>{make_constant(Tensor::floats(shape, std::vector<float>(static_cast<std::size_t>(*n), a->t.f[0])))};
    }
    return std::vector<Value>{make_constant(Tensor::floats(shape, std::vector<float>(static_cast<std::size_t>(*n), 0.0f)))};
}

// ---- Index-map operators ----

std::expected<std::vector<GatherPlan>, std::string> plan_transpose(const Node& node, std::span<const Value* const> inputs,
                                                                   std::int64_t, bool shapes_only) {
    const Shape& in = inputs[0]->shape;
    std::vector<std::int64_t> perm(in.size());
    if (const auto* p = node.ints_attr("perm")) perm = *p;
    else for (std::size_t k = 0; k < in.size(); ++k) perm[k] = static_cast<std::int64_t>(in.size() - 1 - k);
    if (perm.size() != in.size()) return std::unexpected(err(node, "perm does not match the input rank"));
    std::vector<bool> seen(in.size(), false);
    Shape out(in.size());
    for (std::size_t k = 0; k < perm.size(); ++k) {
        // Range and repeats are checked together; with the length test above this makes perm a
        // true permutation, so each input element is used exactly once.
        if (perm[k] < 0 || perm[k] >= static_cast<std::int64_t>(in.size()) || seen[static_cast<std::size_t>(perm[k])])
            return std::unexpected(err(node, "invalid perm"));
        seen[static_cast<std::size_t>(perm[k])] = true;
        out[k] = in[static_cast<std::size_t>(perm[k])];
    }
    GatherPlan plan{out, {}, 0.0f};
    if (!shapes_only) {
        const auto st = strides_of(in);
        plan.codes.resize(static_cast<std::size_t>(element_count(out).value_or(0)));
        for_each_index(out, [&](const std::vector<std::int64_t>& idx, std::int64_t flat) {
            std::int64_t src = 0;
            // Output axis k walks along input axis perm[k], so it takes that axis's stride. Input
            // [2, 3, 4] has strides [12, 4, 1]; with perm [2, 0, 1] the output is [4, 2, 3], and
            // its index [3, 1, 2] reads 3 * 1 + 1 * 12 + 2 * 4 = 23.
            for (std::size_t k = 0; k < idx.size(); ++k) src += idx[k] * st[static_cast<std::size_t>(perm[k])];
            plan.codes[static_cast<std::size_t>(flat)] = code(0, src);
        });
    }
    return std::vector<GatherPlan>{std::move(plan)};
}

std::expected<std::vector<GatherPlan>, std::string> plan_slice(const Node& node, std::span<const Value* const> inputs,
                                                               std::int64_t opset, bool shapes_only) {
    const Shape& in = inputs[0]->shape;
    std::vector<std::int64_t> starts, ends, axes, steps;
    // Before opset 10 the bounds are attributes and there are no steps; from 10 on they are inputs
    // that must be constant. Both forms fill the same four lists, so the rest does not depend on
    // the opset.
    if (opset < 10) {
        const auto* s = node.ints_attr("starts");
        const auto* e = node.ints_attr("ends");
        if (!s || !e) return std::unexpected(err(node, "missing starts or ends"));
        starts = *s, ends = *e;
        if (const auto* a = node.ints_attr("axes")) axes = *a;
    } else {
        auto s = constant_ints(node, inputs, 1);
        auto e = constant_ints(node, inputs, 2);
        if (!s) return std::unexpected(s.error());
        if (!e) return std::unexpected(e.error());
        starts = *s, ends = *e;
        if (inputs.size() > 3 && inputs[3]) {
            auto a = constant_ints(node, inputs, 3);
            if (!a) return std::unexpected(a.error());
            axes = *a;
        }
        if (inputs.size() > 4 && inputs[4]) {
            auto st = constant_ints(node, inputs, 4);
            if (!st) return std::unexpected(st.error());
            steps = *st;
        }
    }
    // Without axes, the bounds apply to the leading axes in order, and without steps each step is
    // 1. These defaults have to be filled in before the lengths are compared.
    if (axes.empty())
        for (std::size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<std::int64_t>(k));
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
        return std::unexpected(err(node, "starts, ends, axes and steps differ in length"));
    // Axes that are not named keep begin 0, step 1 and their full size.
    std::vector<std::int64_t> begin(in.size(), 0), step(in.size(), 1);
    Shape out = in;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        auto ax = normalise_axis(node, axes[k], in.size());
        if (!ax) return std::unexpected(ax.error());
        const auto a = static_cast<std::size_t>(*ax);
        const std::int64_t dim = in[a], st = steps[k];
        if (st == 0) return std::unexpected(err(node, "step 0"));
        std::int64_t s = starts[k], e = ends[k];
        if (s < 0) s += dim;
        if (e < 0) e += dim;
        if (st > 0) {
            s = std::clamp<std::int64_t>(s, 0, dim);
            e = std::clamp<std::int64_t>(e, 0, dim);
            // Rounds up, as a partial last step still yields an element. Size 10 with start 1, end
            // 8 and step 3 gives (7 + 2) / 3 = 3 elements, at 1, 4 and 7.
            out[a] = e > s ? (e - s + st - 1) / st : 0;
        } else if (dim == 0) {
            // An empty axis is handled apart because the clamp to dim - 1 below would get an upper
            // bound under its lower one, which std::clamp does not allow.
            s = 0, e = 0, out[a] = 0;
        } else {
            s = std::clamp<std::int64_t>(s, 0, dim - 1);
            // Going backwards, end may be -1 so that element 0 can be included. Size 5 with start
            // -1, end -6 and step -2 becomes s = 4, e = -1, and (4 + 1 + 2 - 1) / 2 = 3 elements,
            // at 4, 2 and 0.
            e = std::clamp<std::int64_t>(e, -1, dim - 1);
            out[a] = s > e ? (s - e - st - 1) / -st : 0;
        }
        begin[a] = s, step[a] = st;
    }
    GatherPlan plan{out, {}, 0.0f};
    if (!shapes_only) {
        const auto st = strides_of(in);
        plan.codes.resize(static_cast<std::size_t>(element_count(out).value_or(0)));
        for_each_index(out, [&](const std::vector<std::int64_t>& idx, std::int64_t flat) {
            std::int64_t src = 0;
            // Maps each output index back to the input: begin plus index times step, where a
            // negative step walks down from begin.
            for (std::size_t k = 0; k < idx.size(); ++k) src += (begin[k] + idx[k] * step[k]) * st[k];
            plan.codes[static_cast<std::size_t>(flat)] = code(0, src);
        });
    }
    return std::vector<GatherPlan>{std::move(plan)};
}

std::expected<std::vector<GatherPlan>, std::string> plan_concat(const Node& node, std::span<const Value* const> inputs,
                                                                std::int64_t, bool shapes_only) {
    if (inputs.empty()) return std::unexpected(err(node, "no inputs"));
    const Shape& first = inputs[0]->shape;
    auto ax = normalise_axis(node, node.int_attr("axis", 0), first.size());
    if (!ax) return std::unexpected(ax.error());
    const auto a = static_cast<std::size_t>(*ax);
    Shape out = first;
    // Starts the joined axis at 0; the loop adds up the inputs, and the running sum before each
    // addition is the offset where that input begins.
    out[a] = 0;
    std::vector<std::int64_t> offsets;
    for (const Value* v : inputs) {
        if (!v) return std::unexpected(err(node, "missing input"));
        if (v->shape.size() != first.size()) return std::unexpected(err(node, "inputs of different ranks"));
        for (std::size_t k = 0; k < first.size(); ++k)
            if (k != a && v->shape[k] != first[k]) return std::unexpected(err(node, "inputs of different shapes"));
        offsets.push_back(out[a]);
        out[a] += v->shape[a];
    }
    // Each input may be within the limit while their sum is not.
    if (auto n = checked_count(node, out); !n) return std::unexpected(n.error());
    GatherPlan plan{out, {}, 0.0f};
    if (!shapes_only) {
        plan.codes.resize(static_cast<std::size_t>(element_count(out).value_or(0)));
        std::vector<std::vector<std::int64_t>> st;
        for (const Value* v : inputs) st.push_back(strides_of(v->shape));
        for_each_index(out, [&](const std::vector<std::int64_t>& idx, std::int64_t flat) {
            // Finds the input that holds this position. For sizes 2, 0 and 3 the offsets are 0, 2
            // and 2, and position 2 moves on to the last input, so an empty input is not chosen in
            // front of it.
            std::size_t op = 0;
            while (op + 1 < offsets.size() && idx[a] >= offsets[op + 1]) ++op;
            std::int64_t src = 0;
            // Only the joined axis is shifted back. Joining [2, 3] and [2, 5] on axis 1 gives
            // offsets 0 and 3; output index [1, 4] falls in the second input at [1, 1], which is
            // element 1 * 5 + 1 = 6.
            for (std::size_t k = 0; k < idx.size(); ++k) src += (k == a ? idx[k] - offsets[op] : idx[k]) * st[op][k];
            plan.codes[static_cast<std::size_t>(flat)] = code(op, src);
        });
    }
    return std::vector<GatherPlan>{std::move(plan)};
}

std::expected<std::vector<GatherPlan>, std::string> plan_split(const Node& node, std::span<const Value* const> inputs,
                                                               std::int64_t, bool shapes_only) {
    const Shape& in = inputs[0]->shape;
    auto ax = normalise_axis(node, node.int_attr("axis", 0), in.size());
    if (!ax) return std::unexpected(ax.error());
    const auto a = static_cast<std::size_t>(*ax);
    std::vector<std::int64_t> sizes;
    // Sizes come from the attribute, else from input 1, else from an even division among the
    // node's outputs: 12 into three outputs gives 4, 4, 4, while 5 into two is an error.
    if (const auto* s = node.ints_attr("split")) sizes = *s;
    else if (inputs.size() > 1 && inputs[1]) {
        auto s = constant_ints(node, inputs, 1);
        if (!s) return std::unexpected(s.error());
        sizes = *s;
    } else {
        const auto parts = static_cast<std::int64_t>(node.outputs.size());
        if (parts == 0 || in[a] % parts != 0) return std::unexpected(err(node, "axis does not split evenly"));
        sizes.assign(static_cast<std::size_t>(parts), in[a] / parts);
    }
    if (sizes.size() != node.outputs.size()) return std::unexpected(err(node, "split sizes do not match the outputs"));
    std::int64_t total = 0;
    for (std::int64_t s : sizes) {
        if (s < 0) return std::unexpected(err(node, "negative split size"));
        total += s;
    }
    // With no negative size and an exact sum, the parts cover the axis once without reading past
    // it.
    if (total != in[a]) return std::unexpected(err(node, "split sizes do not add up to the axis"));
    std::vector<GatherPlan> plans;
    const auto st = strides_of(in);
    // Start of the current part on the split axis. It advances after each plan, so sizes 3 and 7
    // give offsets 0 and 3.
    std::int64_t offset = 0;
    for (std::int64_t s : sizes) {
        Shape out = in;
        out[a] = s;
        GatherPlan plan{out, {}, 0.0f};
        if (!shapes_only) {
            plan.codes.resize(static_cast<std::size_t>(element_count(out).value_or(0)));
            for_each_index(out, [&](const std::vector<std::int64_t>& idx, std::int64_t flat) {
                std::int64_t src = 0;
                for (std::size_t k = 0; k < idx.size(); ++k) src += (k == a ? idx[k] + offset : idx[k]) * st[k];
                plan.codes[static_cast<std::size_t>(flat)] = code(0, src);
            });
        }
        plans.push_back(std::move(plan));
        offset += s;
    }
    return plans;
}

std::expected<std::vector<GatherPlan>, std::string> plan_gather(const Node& node, std::span<const Value* const> inputs,
                                                                std::int64_t, bool shapes_only) {
    if (inputs.size() < 2 || !inputs[1]) return std::unexpected(err(node, "missing indices"));
    const Shape& in = inputs[0]->shape;
    auto ax = normalise_axis(node, node.int_attr("axis", 0), in.size());
    if (!ax) return std::unexpected(ax.error());
    const auto a = static_cast<std::size_t>(*ax);
    // The indices are read at preparation and become part of the codes, so they cannot change
    // while running.
    auto indices = constant_ints(node, inputs, 1);
    if (!indices) return std::unexpected(indices.error());
    for (std::int64_t& i : *indices) {
        // Negative indices count from the end: -1 on an axis of size 4 becomes 3. The range check
        // comes after this, because the codes are used later without a bounds test.
        if (i < 0) i += in[a];
        if (i < 0 || i >= in[a]) return std::unexpected(err(node, "index out of range"));
    }
    const Shape& ishape = inputs[1]->shape;
    // The shape of the indices takes the place of the axis. Input [3, 4, 5] on axis 1 with indices
    // of shape [2, 2] gives [3, 2, 2, 5]; an index of rank 0 removes the axis and gives [3, 5].
    Shape out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(a));
    out.insert(out.end(), ishape.begin(), ishape.end());
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(a) + 1, in.end());
    if (auto n = checked_count(node, out); !n) return std::unexpected(n.error());
    GatherPlan plan{out, {}, 0.0f};
    if (!shapes_only) {
        const auto st = strides_of(in);
        const auto ist = strides_of(ishape);
        plan.codes.resize(static_cast<std::size_t>(element_count(out).value_or(0)));
        for_each_index(out, [&](const std::vector<std::int64_t>& idx, std::int64_t flat) {
            // The output index has three parts: axes before a, then the axes of the indices, then
            // the rest. The middle part is flattened to iflat to look up the position on axis a.
            std::int64_t src = 0, iflat = 0;
            for (std::size_t k = 0; k < a; ++k) src += idx[k] * st[k];
            for (std::size_t k = 0; k < ishape.size(); ++k) iflat += idx[a + k] * ist[k];
            src += (*indices)[static_cast<std::size_t>(iflat)] * st[a];
            // Later axes are moved by the rank of the indices less the one axis replaced. In the
            // [3, 2, 2, 5] example, input axis 2 is output axis 2 + 2 - 1 = 3.
            for (std::size_t k = a + 1; k < in.size(); ++k) src += idx[k + ishape.size() - 1] * st[k];
            plan.codes[static_cast<std::size_t>(flat)] = code(0, src);
        });
    }
    return std::vector<GatherPlan>{std::move(plan)};
}

struct PadParams {
    // For rank 2, pads [0, 1, 0, 2] add one element before and two after on axis 1 and leave axis
    // 0 alone. Negative entries cut elements off.
    std::vector<std::int64_t> pads;  // begin for every axis, then end for every axis
    float value = 0.0f;
    std::string mode;
};

// Reads the settings from attributes before opset 11 and from inputs after, and checks them for
// both users: plan_pad at inference and compile_pad at compilation.
std::expected<PadParams, std::string> pad_params(const Node& node, std::span<const Value* const> inputs, std::int64_t opset) {
    PadParams p;
    p.mode = node.string_attr("mode", "constant");
    if (opset < 11) {
        const auto* pads = node.ints_attr("pads");
        if (!pads) return std::unexpected(err(node, "missing pads"));
        p.pads = *pads;
        p.value = node.float_attr("value", 0.0f);
    } else {
        auto pads = constant_ints(node, inputs, 1);
        if (!pads) return std::unexpected(pads.error());
        p.pads = *pads;
        if (inputs.size() > 2 && inputs[2]) {
            if (!inputs[2]->is_constant() || inputs[2]->constant->size() != 1)
                return std::unexpected(err(node, "the pad value must be a constant scalar"));
            p.value = static_cast<float>(inputs[2]->constant->as_double(0));
        }
    }
    if (p.mode != "constant" && p.mode != "reflect" && p.mode != "edge")
        return std::unexpected(err(node, "pad mode " + p.mode + " is not supported"));
    // plan_pad_with reads pads[k + rank] without a test of its own, so the length has to be right
    // here.
    if (p.pads.size() != 2 * inputs[0]->shape.size()) return std::unexpected(err(node, "pads do not match the input rank"));
    return p;
}

// Kept apart from plan_pad so that compile_pad can pass altered settings, with the time axis left
// out.
std::expected<GatherPlan, std::string> plan_pad_with(const Node& node, const Shape& in, const PadParams& p, bool shapes_only) {
    const std::size_t rank = in.size();
    Shape out(rank);
    for (std::size_t k = 0; k < rank; ++k) {
        out[k] = in[k] + p.pads[k] + p.pads[k + rank];
        if (out[k] < 0) return std::unexpected(err(node, "pads remove more than the axis holds"));
        // The edge and reflect modes take new elements from the axis itself, so there has to be at
        // least one.
        if (p.mode != "constant" && in[k] == 0 && out[k] > 0) return std::unexpected(err(node, "cannot pad an empty axis"));
        // Reflection does not repeat the border element, so an axis of size n can supply at most n
        // - 1 elements on a side.
        if (p.mode == "reflect" && (p.pads[k] >= in[k] || p.pads[k + rank] >= in[k]) && (p.pads[k] > 0 || p.pads[k + rank] > 0))
            return std::unexpected(err(node, "reflect pads must be shorter than the axis"));
    }
    if (auto n = checked_count(node, out); !n) return std::unexpected(n.error());
    GatherPlan plan{out, {}, p.value};
    if (!shapes_only) {
        const auto st = strides_of(in);
        plan.codes.resize(static_cast<std::size_t>(element_count(out).value_or(0)));
        for_each_index(out, [&](const std::vector<std::int64_t>& idx, std::int64_t flat) {
            std::int64_t src = 0;
            bool fill = false;
            for (std::size_t k = 0; k < rank; ++k) {
                // Position in the input before any mapping; it is outside 0 to in[k] - 1 exactly
                // in the padded part.
                std::int64_t i = idx[k] - p.pads[k];
                if (i < 0 || i >= in[k]) {
                    // One axis in the padding is enough to make the whole element a fill. src may
                    // then be out of range, but it is dropped below in favour of FILL.
                    if (p.mode == "constant") fill = true;
                    else if (p.mode == "edge") i = std::clamp<std::int64_t>(i, 0, in[k] - 1);
                    else i = i < 0 ? -i : 2 * (in[k] - 1) - i;
                }
                src += i * st[k];
            }
            plan.codes[static_cast<std::size_t>(flat)] = fill ? FILL : code(0, src);
        });
    }
    return plan;
}

std::expected<std::vector<GatherPlan>, std::string> plan_pad(const Node& node, std::span<const Value* const> inputs,
                                                             std::int64_t opset, bool shapes_only) {
    auto p = pad_params(node, inputs, opset);
    if (!p) return std::unexpected(p.error());
    auto plan = plan_pad_with(node, inputs[0]->shape, *p, shapes_only);
    if (!plan) return std::unexpected(plan.error());
    return std::vector<GatherPlan>{std::move(*plan)};
}

// A zero pad of p frames before the time axis, in a stream: each run outputs the last p frames
// of its input (zero at the start) followed by the new frame, all padded along the other axes.
class TimeRingKernel final : public Kernel {
public:
    TimeRingKernel(const float* in, float* out, GatherPlan frame, std::size_t outer, std::size_t inner, std::size_t frames)
        : in_(in), out_(out), frame_plan_(std::move(frame)), outer_(outer), inner_(inner), frames_(frames),
          state_(outer * frames * inner, 0.0f), frame_(outer * inner, 0.0f) {}
    // Pads the new frame into frame_ first, then joins past and new frame for each outer block.
    // With two past frames of one element, inputs 1, 2, 3 give the outputs [0, 0, 1], [0, 1, 2]
    // and [1, 2, 3].
    void run() override {
        const auto& codes = frame_plan_.codes;
        // There is a single operand, so the upper half of the code can be masked away.
        for (std::size_t j = 0; j < codes.size(); ++j)
            frame_[j] = codes[j] == FILL ? frame_plan_.fill : in_[codes[j] & 0xffffffffu];
        const std::size_t span = (frames_ + 1) * inner_;
        for (std::size_t o = 0; o < outer_; ++o) {
            float* dst = out_ + o * span;
            float* past = state_.data() + o * frames_ * inner_;
            std::memcpy(dst, past, frames_ * inner_ * sizeof(float));
            std::memcpy(dst + frames_ * inner_, frame_.data() + o * inner_, inner_ * sizeof(float));
            // Keeps the last frames_ frames of what was just written, which drops the oldest and
            // adds the new one. It has to come after both copies into dst, since it reads them
            // back; going through dst also avoids an overlapping move inside state_.
            std::memcpy(past, dst + inner_, frames_ * inner_ * sizeof(float));
        }
    }

    // Makes the next run behave like the first. frame_ needs no clearing because each run rewrites
    // it.
    void reset() override { std::fill(state_.begin(), state_.end(), 0.0f); }

private:
    const float* in_;
    float* out_;
    GatherPlan frame_plan_;
    // Products of the padded sizes before and after the time axis, and the number of past frames
    // kept.
    std::size_t outer_, inner_, frames_;
    // Past frames laid out as outer, frames, inner, oldest first. This is what carries over from
    // one run to the next.
    std::vector<float> state_;
    std::vector<float> frame_;
};

// Chooses between a plain copy and a ring that remembers past frames. The plain copy serves when
// there is no time axis or no padding along it; otherwise the padding in front is taken as
// history, since in a stream the frames before the current one are real data.
std::expected<std::unique_ptr<Kernel>, std::string> compile_pad(const CompileContext& ctx, std::int64_t opset) {
    std::vector<const Value*> ins(ctx.inputs.begin(), ctx.inputs.end());
    auto p = pad_params(ctx.node, ins, opset);
    if (!p) return std::unexpected(p.error());
    const Shape& in = ins[0]->shape;
    const int t = ctx.in_time_axis.empty() ? -1 : ctx.in_time_axis[0];
    const std::size_t rank = in.size();
    if (t < 0 || (p->pads[static_cast<std::size_t>(t)] == 0 && p->pads[static_cast<std::size_t>(t) + rank] == 0))
        return compile_moved<plan_pad, first_input>(ctx, opset);

    const auto ta = static_cast<std::size_t>(t);
    const std::int64_t before = p->pads[ta], after = p->pads[ta + rank];
    // Padding behind the current frame would stand where later frames belong, and a negative count
    // would remove frames, neither of which a ring of past frames can give.
    if (!ctx.streaming || after != 0 || before < 0)
        return std::unexpected(err(ctx.node, "padding after the current frame along the time axis cannot be streamed"));
    // The ring starts out as zeros, so another value or mode would give wrong frames at the start.
    if (p->mode != "constant" || p->value != 0.0f)
        return std::unexpected(err(ctx.node, "only zero padding along the time axis can be streamed"));
    PadParams frame = *p;
    // The ring supplies the time padding, so the per-frame plan pads the other axes only. The
    // padding after is already known to be 0.
    frame.pads[ta] = 0;
    auto plan = plan_pad_with(ctx.node, in, frame, false);
    if (!plan) return std::unexpected(plan.error());
    const Shape& fs = plan->shape;
    std::size_t outer = 1, inner = 1;
    // Uses the padded shape fs, because the ring stores frames that are already padded. For fs [1,
    // 16, 1, 32] with time axis 2, outer is 16 and inner is 32; with 2 frames of padding the
    // output is [1, 16, 3, 32].
    for (std::size_t k = 0; k < ta; ++k) outer *= static_cast<std::size_t>(fs[k]);
    for (std::size_t k = ta + 1; k < rank; ++k) inner *= static_cast<std::size_t>(fs[k]);
    // The ring advances by one frame per run and frame_ has room for just one.
    if (fs[ta] != 1) return std::unexpected(err(ctx.node, "a time ring needs one frame per step"));
    return std::make_unique<TimeRingKernel>(ctx.in[0], ctx.out[0], std::move(*plan), outer, inner, static_cast<std::size_t>(before));
}

// The operators paired with this yield constants at inference, so a request for a kernel is an
// error.
std::expected<std::unique_ptr<Kernel>, std::string> compile_none(const CompileContext& ctx, std::int64_t) {
    return std::unexpected(err(ctx.node, "computes only constants and cannot run per frame"));
}

// Returns success without a kernel, since the output already lies in the input's buffer.
std::expected<std::unique_ptr<Kernel>, std::string> compile_alias(const CompileContext&, std::int64_t) {
    return std::unique_ptr<Kernel>{};
}

// For data-movement operators both slots have to name the same planner and data inputs, so that
// inferred shapes and codes agree. Pad compiles through its own function, yet its shape still
// comes from plan_pad with the time padding included, which matches the frames the ring writes.
constexpr OpEntry SHAPE_OPS[] = {
    {"Identity", {infer_identity, compile_alias, true}},
    {"Reshape", {infer_reshape, compile_alias, true}},
    {"Squeeze", {infer_squeeze, compile_alias, true}},
    {"Unsqueeze", {infer_unsqueeze, compile_alias, true}},
    {"Flatten", {infer_flatten, compile_alias, true}},
    {"Cast", {infer_cast, compile_alias, true}},
    {"Shape", {infer_shape, compile_none, false}},
    {"Constant", {infer_constant, compile_none, false}},
    {"ConstantOfShape", {infer_constant_of_shape, compile_none, false}},
    {"Transpose", {infer_moved<plan_transpose, first_input>, compile_moved<plan_transpose, first_input>, false}},
    {"Slice", {infer_moved<plan_slice, first_input>, compile_moved<plan_slice, first_input>, false}},
    {"Concat", {infer_moved<plan_concat, all_inputs>, compile_moved<plan_concat, all_inputs>, false}},
    {"Split", {infer_moved<plan_split, first_input>, compile_moved<plan_split, first_input>, false}},
    {"Gather", {infer_moved<plan_gather, first_input>, compile_moved<plan_gather, first_input>, false}},
    {"Pad", {infer_moved<plan_pad, first_input>, compile_pad, false}},
};

}  // namespace

// The table has static storage, so the span stays valid while the program runs.
std::span<const OpEntry> shape_ops() { return SHAPE_OPS; }

}  // namespace hushwave::nn
