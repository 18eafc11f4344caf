#pragma once
// Data-movement operators as index maps: each output element is copied from an element of one of
// the operands, or is a fill value. Shared by the operator files that move data (ops_index_map.cpp,
// ops_pad.cpp); internal to the executor.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "nn/ops.h"

namespace hushwave::nn {

inline constexpr std::uint64_t FILL = ~std::uint64_t{0};

// Output k of a data-movement operator: element j comes from operand (code >> 32), element
// (code & 0xffffffff), or is the fill value when code is FILL.
struct GatherPlan {
    Shape shape;
    std::vector<std::uint64_t> codes;
    float fill = 0.0f;
};

inline std::uint64_t code(std::size_t operand, std::int64_t index) {
    return (static_cast<std::uint64_t>(operand) << 32) | static_cast<std::uint64_t>(index);
}

// Calls f(output multi-index, flat output index) for every element of `shape`.
template <class F>
void for_each_index(const Shape& shape, F&& f) {
    const auto count = element_count(shape).value_or(0);
    std::vector<std::int64_t> idx(shape.size(), 0);
    for (std::int64_t flat = 0; flat < count; ++flat) {
        f(idx, flat);
        for (std::size_t k = shape.size(); k-- > 0;) {
            if (++idx[k] < shape[k]) break;
            idx[k] = 0;
        }
    }
}

inline std::expected<std::int64_t, std::string> checked_count(const Node& node, const Shape& shape) {
    const auto n = element_count(shape);
    if (!n) return std::unexpected(err(node, "invalid or too large output shape " + shape_text(shape)));
    return *n;
}

// Constant outputs of a data-movement operator whose data operands are all constant.
Result constant_outputs(const Node& node, const std::vector<GatherPlan>& plans, const std::vector<const Value*>& data);

// The plan of a strided view of one operand: output element idx reads input element
// base + Σ idx[k] · strides[k]. Transpose, Slice and Split are such views. With `shapes_only`
// only the shape is filled in.
GatherPlan strided_view(Shape out, std::int64_t base, const std::vector<std::int64_t>& strides, bool shapes_only);

// A GatherPlan compiled into runs for the step: a stretch of outputs that reads one operand at a
// constant stride (a copy when the stride is 1) or holds the fill value. Transposes, slices,
// concatenations and pads are a few long runs, so a step copies rows instead of decoding one
// 8-byte code per element. A plan that falls into many short runs keeps its codes.
class GatherRuns {
public:
    GatherRuns() = default;
    explicit GatherRuns(const GatherPlan& plan) : fill_(plan.fill) {
        const auto& codes = plan.codes;
        for (std::size_t j = 0; j < codes.size();) {
            Run r{j, 1, NO_OPERAND, 0, 1};
            if (codes[j] == FILL) {
                while (j + r.len < codes.size() && codes[j + r.len] == FILL) ++r.len;
            } else {
                r.operand = static_cast<std::uint32_t>(codes[j] >> 32);
                r.in = static_cast<std::int64_t>(codes[j] & 0xffffffffu);
                if (j + 1 < codes.size() && codes[j + 1] != FILL && (codes[j + 1] >> 32) == r.operand) {
                    r.stride = static_cast<std::int64_t>(codes[j + 1] & 0xffffffffu) - r.in;
                    while (j + r.len < codes.size() &&
                           codes[j + r.len] == code(r.operand, r.in + static_cast<std::int64_t>(r.len) * r.stride))
                        ++r.len;
                }
            }
            runs_.push_back(r);
            j += r.len;
        }
        if (runs_.size() * 8 > codes.size() + 8) {  // short runs: the codes are cheaper
            runs_.clear();
            codes_ = codes;
        }
    }
    void run(const std::vector<const float*>& operands, float* out) const {
        if (!codes_.empty()) {
            for (std::size_t j = 0; j < codes_.size(); ++j) {
                const std::uint64_t c = codes_[j];
                out[j] = c == FILL ? fill_ : operands[c >> 32][c & 0xffffffffu];
            }
            return;
        }
        for (const Run& r : runs_) {
            float* dst = out + r.out;
            if (r.operand == NO_OPERAND) {
                std::fill_n(dst, r.len, fill_);
                continue;
            }
            const float* src = operands[r.operand] + r.in;
            if (r.stride == 1) {
                std::copy_n(src, r.len, dst);
            } else {
                for (std::size_t i = 0; i < r.len; ++i) dst[i] = src[static_cast<std::int64_t>(i) * r.stride];
            }
        }
    }

private:
    static constexpr std::uint32_t NO_OPERAND = ~std::uint32_t{0};
    struct Run {
        std::size_t out;
        std::size_t len;
        std::uint32_t operand;  // NO_OPERAND: the fill value
        std::int64_t in;
        std::int64_t stride;
    };
    std::vector<Run> runs_;
    std::vector<std::uint64_t> codes_;
    float fill_ = 0.0f;
};

class GatherKernel final : public Kernel {
public:
    GatherKernel(std::vector<const float*> operands, std::vector<GatherPlan> plans, std::vector<float*> outs)
        : operands_(std::move(operands)), outs_(std::move(outs)) {
        for (const GatherPlan& p : plans) runs_.emplace_back(p);
    }
    void run() override {
        for (std::size_t k = 0; k < runs_.size(); ++k)
            if (outs_[k]) runs_[k].run(operands_, outs_[k]);
    }

private:
    std::vector<const float*> operands_;
    std::vector<GatherRuns> runs_;
    std::vector<float*> outs_;
};

// A data-movement operator described by a planning function over its data operands.
using PlanFn = std::expected<std::vector<GatherPlan>, std::string> (*)(const Node&, std::span<const Value* const>, std::int64_t, bool);
// Which inputs are data (moved) rather than parameters (read at preparation).
using DataInputsFn = std::vector<std::size_t> (*)(const Node&, std::size_t input_count);

inline std::vector<std::size_t> first_input(const Node&, std::size_t) { return {0}; }
inline std::vector<std::size_t> all_inputs(const Node&, std::size_t n) {
    std::vector<std::size_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

template <PlanFn PLAN, DataInputsFn DATA>
Result infer_moved(const Node& node, std::span<const Value* const> inputs, std::int64_t opset) {
    const auto data_idx = DATA(node, inputs.size());
    std::vector<const Value*> data;
    bool all_constant = true;
    for (std::size_t k : data_idx) {
        if (k >= inputs.size() || !inputs[k]) return std::unexpected(err(node, "missing input"));
        data.push_back(inputs[k]);
        all_constant = all_constant && inputs[k]->is_constant();
    }
    if (!all_constant)
        for (const Value* v : data)
            if (v->type != DataType::Float) return std::unexpected(err(node, "integer tensors computed while running are not supported"));
    auto plans = PLAN(node, inputs, opset, !all_constant);
    if (!plans) return std::unexpected(plans.error());
    if (all_constant) return constant_outputs(node, *plans, data);
    std::vector<Value> outs;
    for (const GatherPlan& p : *plans) outs.push_back(make_value(data[0]->type, p.shape));
    return outs;
}

template <PlanFn PLAN, DataInputsFn DATA>
std::expected<std::unique_ptr<Kernel>, std::string> compile_moved(const CompileContext& ctx, std::int64_t opset) {
    std::vector<const Value*> ins(ctx.inputs.begin(), ctx.inputs.end());
    auto plans = PLAN(ctx.node, ins, opset, false);
    if (!plans) return std::unexpected(plans.error());
    std::vector<const float*> operands;
    for (std::size_t k : DATA(ctx.node, ctx.inputs.size())) operands.push_back(ctx.in[k]);
    return std::make_unique<GatherKernel>(std::move(operands), std::move(*plans), ctx.out);
}

}  // namespace hushwave::nn
