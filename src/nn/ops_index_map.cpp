// Operators that copy data by an index map: Transpose, Slice, Split (strided views), Concat and
// Gather. Folded into constants when their data is constant, else one copy per step.
#include <algorithm>

#include "nn/ops_index_map.h"

namespace hushwave::nn {

namespace {

// A code holds the operand number in its upper 32 bits and the flat element index in its lower 32:
// (1 << 32) | 5 reads element 5 of operand 1. FILL is tested first because it is a marker and not
// an address. The result has one element per code, so the plan must have been built with
// shapes_only off.
template <class T>
std::vector<T> apply_plan(const GatherPlan& plan, const std::vector<const std::vector<T>*>& operands, T fill) {
    std::vector<T> out(plan.codes.size());
    for (std::size_t j = 0; j < out.size(); ++j) {
        const std::uint64_t c = plan.codes[j];
        out[j] = c == FILL ? fill : (*operands[c >> 32])[c & 0xffffffffu];
    }
    return out;
}

}  // namespace

// Produces one constant per plan. Entries of data must be non-null and hold constants, since both
// are dereferenced unchecked. The first operand sets the element type, and mixed types are refused
// because a plan may draw one output from several operands.
Result constant_outputs(const Node& node, const std::vector<GatherPlan>& plans, const std::vector<const Value*>& data) {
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
            // The plan keeps its fill value as a float, so integer data needs a conversion, which
            // can fail.
            const auto fill = to_int64(p.fill);
            if (!fill) return std::unexpected(err(node, "fill value is not an integer in range"));
            outs.push_back(make_constant(Tensor::ints(p.shape, apply_plan(p, ops, *fill))));
        }
    }
    return outs;
}

// Output element idx reads flat source position base + sum of idx[k] * strides[k], in operand 0.
// strides needs an entry for each axis of out, and an entry may be negative. The caller must
// choose base and strides so that the positions stay inside the source.
GatherPlan strided_view(Shape out, std::int64_t base, const std::vector<std::int64_t>& strides, bool shapes_only) {
    GatherPlan plan{std::move(out), {}, 0.0f};
    // Shape inference needs no codes, so it stops before allocating one per element.
    if (shapes_only) return plan;
    plan.codes.resize(static_cast<std::size_t>(element_count(plan.shape).value_or(0)));
    for_each_index(plan.shape, [&](const std::vector<std::int64_t>& idx, std::int64_t flat) {
        std::int64_t src = base;
        for (std::size_t k = 0; k < idx.size(); ++k) src += idx[k] * strides[k];
        plan.codes[static_cast<std::size_t>(flat)] = code(0, src);
    });
    return plan;
}

namespace {

// Permuting the axes comes down to permuting the strides. An input {2, 3} has strides {3, 1};
// reversed, the output is {3, 2} with strides {1, 3}, and its element {2, 1} reads 2 * 1 + 1 * 3 =
// 5, the last one.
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
        // The range test must come first, since seen is indexed with the value. With the lengths
        // equal, no repeats and no value out of range, perm is a true permutation.
        if (perm[k] < 0 || perm[k] >= static_cast<std::int64_t>(in.size()) || seen[static_cast<std::size_t>(perm[k])])
            return std::unexpected(err(node, "invalid perm"));
        seen[static_cast<std::size_t>(perm[k])] = true;
        out[k] = in[static_cast<std::size_t>(perm[k])];
    }
    const auto st = strides_of(in);
    std::vector<std::int64_t> strides(in.size());
    for (std::size_t k = 0; k < perm.size(); ++k) strides[k] = st[static_cast<std::size_t>(perm[k])];
    return std::vector<GatherPlan>{strided_view(std::move(out), 0, strides, shapes_only)};
}

// Reduces each cut to a first element and a step, then folds these into one base offset and one
// stride per axis for strided_view. Before opset 10 the bounds are attributes; from 10 on they are
// constant inputs, with axes and steps optional.
std::expected<std::vector<GatherPlan>, std::string> plan_slice(const Node& node, std::span<const Value* const> inputs,
                                                               std::int64_t opset, bool shapes_only) {
    const Shape& in = inputs[0]->shape;
    std::vector<std::int64_t> starts, ends, axes, steps;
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
    // Without axes the cuts apply to the leading axes in order.
    if (axes.empty())
        for (std::size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<std::int64_t>(k));
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
        return std::unexpected(err(node, "starts, ends, axes and steps differ in length"));
    struct Cut {
        std::int64_t begin = 0, step = 1;
    };
    // Axes that are not named keep begin 0, step 1 and their full length.
    std::vector<Cut> cuts(in.size());
    Shape out = in;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        auto ax = normalise_axis(node, axes[k], in.size());
        if (!ax) return std::unexpected(ax.error());
        const auto a = static_cast<std::size_t>(*ax);
        const std::int64_t dim = in[a];
        if (steps[k] == 0) return std::unexpected(err(node, "step 0"));
        // A step longer than the axis takes one element, as one of the axis's length does; bounding
        // it keeps the arithmetic below from overflowing.
        const std::int64_t st = std::clamp<std::int64_t>(steps[k], -std::max<std::int64_t>(dim, 1), std::max<std::int64_t>(dim, 1));
        // Negative bounds count from the end: on an axis of 10, start -3 becomes 7. Clamping then
        // absorbs bounds far outside the axis, such as a huge end meaning "to the end".
        std::int64_t s = starts[k], e = ends[k];
        if (s < 0) s += dim;
        if (e < 0) e += dim;
        if (st > 0) {
            s = std::clamp<std::int64_t>(s, 0, dim);
            e = std::clamp<std::int64_t>(e, 0, dim);
            // Rounds up, so a partial last step still yields its element: s = 1, e = 10, st = 4
            // gives (9 + 3) / 4 = 3, the elements 1, 5 and 9.
            out[a] = e > s ? (e - s + st - 1) / st : 0;
        } else if (dim == 0) {
            // An empty axis needs its own case: the clamp below would get an upper limit of -1
            // under a lower limit of 0, which std::clamp does not allow.
            s = 0, e = 0, out[a] = 0;
        } else {
            s = std::clamp<std::int64_t>(s, 0, dim - 1);
            // Walking backwards, the exclusive end must be able to reach -1 or element 0 could not
            // be taken. On an axis of 10 an end of -11 arrives here as -1, whereas -1 has already
            // become 9.
            e = std::clamp<std::int64_t>(e, -1, dim - 1);
            // The same rounding up with the signs turned: s = 9, e = -1, st = -4 gives 13 / 4 = 3,
            // the elements 9, 5 and 1.
            out[a] = s > e ? (s - e - st - 1) / -st : 0;
        }
        cuts[a] = Cut{s, st};
    }
    const auto st = strides_of(in);
    std::int64_t base = 0;
    std::vector<std::int64_t> strides(in.size());
    for (std::size_t k = 0; k < in.size(); ++k) {
        // For an input {4, 10} cut on axis 1 from 7 with step -2, the strides {10, 1} turn into
        // base 7 and strides {10, -2}. An empty cut may begin one past the axis, which is harmless
        // because no element is then read.
        base += cuts[k].begin * st[k];
        strides[k] = cuts[k].step * st[k];
    }
    return std::vector<GatherPlan>{strided_view(std::move(out), base, strides, shapes_only)};
}

// Records where each input begins along the joined axis, so that an output index can be traced
// back to an input and a position inside it.
std::expected<std::vector<GatherPlan>, std::string> plan_concat(const Node& node, std::span<const Value* const> inputs,
                                                                std::int64_t, bool shapes_only) {
    if (inputs.empty()) return std::unexpected(err(node, "no inputs"));
    const Shape& first = inputs[0]->shape;
    auto ax = normalise_axis(node, node.int_attr("axis", 0), first.size());
    if (!ax) return std::unexpected(ax.error());
    const auto a = static_cast<std::size_t>(*ax);
    Shape out = first;
    // The joined axis restarts at 0 and grows by each input's length; its running value is that
    // input's offset.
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
    // The joined length can exceed that of any single input, so the element count is checked
    // before codes are allocated.
    if (auto n = checked_count(node, out); !n) return std::unexpected(n.error());
    GatherPlan plan{out, {}, 0.0f};
    if (!shapes_only) {
        plan.codes.resize(static_cast<std::size_t>(element_count(out).value_or(0)));
        std::vector<std::vector<std::int64_t>> st;
        for (const Value* v : inputs) st.push_back(strides_of(v->shape));
        for_each_index(out, [&](const std::vector<std::int64_t>& idx, std::int64_t flat) {
            // Finds the last input whose offset is not beyond the index. Lengths 2, 0, 3 give
            // offsets 0, 2, 2, so index 2 moves past the empty input to the third.
            std::size_t op = 0;
            while (op + 1 < offsets.size() && idx[a] >= offsets[op + 1]) ++op;
            std::int64_t src = 0;
            // On the joined axis the index is made relative to the chosen input, and that input's
            // own strides apply because its length there may differ from the others'.
            for (std::size_t k = 0; k < idx.size(); ++k) src += (k == a ? idx[k] - offsets[op] : idx[k]) * st[op][k];
            plan.codes[static_cast<std::size_t>(flat)] = code(op, src);
        });
    }
    return std::vector<GatherPlan>{std::move(plan)};
}

// Each output is a view with the input's own strides; what differs is the base and the length
// along the axis. Sizes come from the attribute if present, else from the second input, else as
// equal shares.
std::expected<std::vector<GatherPlan>, std::string> plan_split(const Node& node, std::span<const Value* const> inputs,
                                                               std::int64_t, bool shapes_only) {
    const Shape& in = inputs[0]->shape;
    auto ax = normalise_axis(node, node.int_attr("axis", 0), in.size());
    if (!ax) return std::unexpected(ax.error());
    const auto a = static_cast<std::size_t>(*ax);
    std::vector<std::int64_t> sizes;
    if (const auto* s = node.ints_attr("split")) sizes = *s;
    else if (inputs.size() > 1 && inputs[1]) {
        auto s = constant_ints(node, inputs, 1);
        if (!s) return std::unexpected(s.error());
        sizes = *s;
    } else {
        const auto parts = static_cast<std::int64_t>(node.outputs.size());
        // The zero test guards the remainder and the division after it.
        if (parts == 0 || in[a] % parts != 0) return std::unexpected(err(node, "axis does not split evenly"));
        sizes.assign(static_cast<std::size_t>(parts), in[a] / parts);
    }
    if (sizes.size() != node.outputs.size()) return std::unexpected(err(node, "split sizes do not match the outputs"));
    std::int64_t total = 0;
    for (std::int64_t s : sizes) {
        if (s < 0) return std::unexpected(err(node, "negative split size"));
        if (s > in[a]) return std::unexpected(err(node, "split sizes do not add up to the axis"));
        total += s;  // at most outputs x axis length: no overflow
    }
    // An exact total makes the views cover the axis without gaps and keeps them inside the input.
    if (total != in[a]) return std::unexpected(err(node, "split sizes do not add up to the axis"));
    std::vector<GatherPlan> plans;
    const auto st = strides_of(in);
    std::int64_t offset = 0;
    for (std::int64_t s : sizes) {
        Shape out = in;
        out[a] = s;
        // Splitting {2, 6} on axis 1 into 2 and 4 gives bases 0 and 2 with strides {6, 1}. Element
        // {1, 3} of the second output reads 2 + 6 + 3 = 11, the input's last.
        plans.push_back(strided_view(std::move(out), offset * st[a], st, shapes_only));
        offset += s;
    }
    return plans;
}

// The indices must be constant because their values are worked into the codes. In the output
// shape, the gathered axis is replaced by the whole shape of the indices: input {5, 4}, axis 0 and
// indices {2, 3} give {2, 3, 4}, while a scalar index drops the axis.
std::expected<std::vector<GatherPlan>, std::string> plan_gather(const Node& node, std::span<const Value* const> inputs,
                                                                std::int64_t, bool shapes_only) {
    if (inputs.size() < 2 || !inputs[1]) return std::unexpected(err(node, "missing indices"));
    const Shape& in = inputs[0]->shape;
    auto ax = normalise_axis(node, node.int_attr("axis", 0), in.size());
    if (!ax) return std::unexpected(ax.error());
    const auto a = static_cast<std::size_t>(*ax);
    auto indices = constant_ints(node, inputs, 1);
    if (!indices) return std::unexpected(indices.error());
    for (std::int64_t& i : *indices) {
        // On an axis of 5, index -1 becomes 4. The range is tested after this shift, so the codes
        // built below cannot point outside the axis.
        if (i < 0) i += in[a];
        if (i < 0 || i >= in[a]) return std::unexpected(err(node, "index out of range"));
    }
    const Shape& ishape = inputs[1]->shape;
    Shape out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(a));
    out.insert(out.end(), ishape.begin(), ishape.end());
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(a) + 1, in.end());
    // Repeated indices can make the output far larger than the input, hence the check before
    // allocating.
    if (auto n = checked_count(node, out); !n) return std::unexpected(n.error());
    GatherPlan plan{out, {}, 0.0f};
    if (!shapes_only) {
        const auto st = strides_of(in);
        const auto ist = strides_of(ishape);
        plan.codes.resize(static_cast<std::size_t>(element_count(out).value_or(0)));
        for_each_index(out, [&](const std::vector<std::int64_t>& idx, std::int64_t flat) {
            // An output index has three runs: the input axes before a, the axes of the indices,
            // then the input axes after a. The middle run gives iflat, the position of the index
            // value to look up.
            std::int64_t src = 0, iflat = 0;
            for (std::size_t k = 0; k < a; ++k) src += idx[k] * st[k];
            for (std::size_t k = 0; k < ishape.size(); ++k) iflat += idx[a + k] * ist[k];
            src += (*indices)[static_cast<std::size_t>(iflat)] * st[a];
            // Input axis k sits at k + rank of indices - 1 in the output, since one axis was
            // swapped for that many. With input {5, 4}, axis 0 and indices {2, 3}, input axis 1 is
            // output axis 2.
            for (std::size_t k = a + 1; k < in.size(); ++k) src += idx[k + ishape.size() - 1] * st[k];
            plan.codes[static_cast<std::size_t>(flat)] = code(0, src);
        });
    }
    return std::vector<GatherPlan>{std::move(plan)};
}

// Inference and compilation use the same planner, so shapes and codes follow one set of rules.
// Concat alone takes data from all its inputs; for the others, further inputs are parameters that
// the planner has already read.
constexpr OpEntry INDEX_MAP_OPS[] = {
    {"Transpose", {infer_moved<plan_transpose, first_input>, compile_moved<plan_transpose, first_input>, false}},
    {"Slice", {infer_moved<plan_slice, first_input>, compile_moved<plan_slice, first_input>, false}},
    {"Concat", {infer_moved<plan_concat, all_inputs>, compile_moved<plan_concat, all_inputs>, false}},
    {"Split", {infer_moved<plan_split, first_input>, compile_moved<plan_split, first_input>, false}},
    {"Gather", {infer_moved<plan_gather, first_input>, compile_moved<plan_gather, first_input>, false}},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run of the program.
std::span<const OpEntry> index_map_ops() { return INDEX_MAP_OPS; }

}  // namespace hushwave::nn
