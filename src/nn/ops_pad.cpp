// Pad: an index map with a fill value; a zero pad in front of the time axis becomes a ring of
// past frames when the network runs one frame per step.
#include <algorithm>
#include <cstring>

#include "nn/ops_index_map.h"

namespace hushwave::nn {
namespace {

// Pad's settings in one form, whichever opset they came from: pad_params fills them, plan_pad_with
// turns them into gather codes, and compile_pad edits a copy to take the time axis out.
struct PadParams {
    std::vector<std::int64_t> pads;  // begin for every axis, then end for every axis
    float value = 0.0f;
    std::string mode;
};

// Takes the settings from attributes below opset 11 and from inputs 1 and 2 otherwise. inputs[0]
// is read without a check, so it must be present; infer_moved rejects a missing one before
// planning.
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
    // Later code reads pads[k + rank] unchecked, and this test keeps that in bounds: rank 3 needs
    // six entries.
    if (p.pads.size() != 2 * inputs[0]->shape.size()) return std::unexpected(err(node, "pads do not match the input rank"));
    // Any pad longer than the largest tensor gives an invalid shape; bounding them here keeps the
    // shape arithmetic below from overflowing.
    for (std::int64_t pad : p.pads)
        if (pad < -MAX_ELEMENTS || pad > MAX_ELEMENTS) return std::unexpected(err(node, "pad " + std::to_string(pad) + " is out of range"));
    return p;
}

// Walks the output elements and maps each back to its source. Negative pads crop: an axis of 4
// with pads -1 and 2 gives 5 outputs, which read elements 1, 2, 3 and then two fills.
std::expected<GatherPlan, std::string> plan_pad_with(const Node& node, const Shape& in, const PadParams& p, bool shapes_only) {
    const std::size_t rank = in.size();
    Shape out(rank);
    for (std::size_t k = 0; k < rank; ++k) {
        out[k] = in[k] + p.pads[k] + p.pads[k + rank];
        if (out[k] < 0) return std::unexpected(err(node, "pads remove more than the axis holds"));
        if (p.mode != "constant" && in[k] == 0 && out[k] > 0) return std::unexpected(err(node, "cannot pad an empty axis"));
        // The mirror below folds an index once, which lands inside the axis only if the pad is
        // shorter than it. The last condition exempts axes without a positive pad: an empty axis
        // with zero pads meets 0 >= 0 but has nothing to mirror.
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
                std::int64_t i = idx[k] - p.pads[k];
                if (i < 0 || i >= in[k]) {
                    // One axis out of range makes the whole element fill, and src is then ignored.
                    // Edge clamps to the nearest element; in[k] - 1 is not negative, as padding an
                    // empty axis was refused above. Reflect does not repeat the border: for a b c
                    // d with pads 2 and 2, index -2 reads 2 and index 5 reads 6 - 5 = 1, giving c
                    // b a b c d c b.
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
        : in_{in}, out_(out), frame_plan_(frame), outer_(outer), inner_(inner), frames_(frames),
          state_(outer * frames * inner, 0.0f), frame_(outer * inner, 0.0f) {}
    void run() override {
        // The other axes are padded before the frame enters the history, so stored frames are
        // already in output layout.
        frame_plan_.run(in_, frame_.data());
        // Length of one outer block of the output: the past frames, then the new one.
        const std::size_t span = (frames_ + 1) * inner_;
        for (std::size_t o = 0; o < outer_; ++o) {
            float* dst = out_ + o * span;
            float* past = state_.data() + o * frames_ * inner_;
            std::memcpy(dst, past, frames_ * inner_ * sizeof(float));
            std::memcpy(dst + frames_ * inner_, frame_.data() + o * inner_, inner_ * sizeof(float));
            // Shifts the history by one frame, reading from dst because source and target would
            // overlap within past. With two frames, past f1 f2 and new f3 give dst f1 f2 f3, and
            // past becomes f2 f3. This must follow both copies above.
            std::memcpy(past, dst + inner_, frames_ * inner_ * sizeof(float));
        }
    }

    // frame_ needs no clearing, since run() rewrites it before reading it.
    void reset() override { std::fill(state_.begin(), state_.end(), 0.0f); }

private:
    std::vector<const float*> in_;  // the one operand of frame_plan_
    float* out_;
    GatherRuns frame_plan_;
    std::size_t outer_, inner_, frames_;
    // Per outer block, the last frames_ padded frames, oldest first.
    std::vector<float> state_;
    std::vector<float> frame_;
};

std::expected<std::unique_ptr<Kernel>, std::string> compile_pad(const CompileContext& ctx, std::int64_t opset) {
    std::vector<const Value*> ins(ctx.inputs.begin(), ctx.inputs.end());
    auto p = pad_params(ctx.node, ins, opset);
    if (!p) return std::unexpected(p.error());
    const Shape& in = ins[0]->shape;
    const int t = ctx.in_time_axis.empty() ? -1 : ctx.in_time_axis[0];
    const std::size_t rank = in.size();
    // Without a pad along time the kernel needs no history, so the plain gather serves. Constant
    // folding also comes this way, as analyse passes -1 for each time axis.
    if (t < 0 || (p->pads[static_cast<std::size_t>(t)] == 0 && p->pads[static_cast<std::size_t>(t) + rank] == 0))
        return compile_moved<plan_pad, first_input>(ctx, opset);

    const auto ta = static_cast<std::size_t>(t);
    const std::int64_t before = p->pads[ta], after = p->pads[ta + rank];
    // Only before > 0 with after == 0 gets past this point, so the ring holds at least one frame.
    if (!ctx.streaming || after != 0 || before < 0)
        return std::unexpected(err(ctx.node, "padding after the current frame along the time axis cannot be streamed"));
    // The ring's history starts at zero and reset() returns it to zero, which matches no other
    // fill value or mode.
    if (p->mode != "constant" || p->value != 0.0f)
        return std::unexpected(err(ctx.node, "only zero padding along the time axis can be streamed"));
    PadParams frame = *p;
    // The ring supplies the time pad, so the plan must cover the current frame alone.
    frame.pads[ta] = 0;
    auto plan = plan_pad_with(ctx.node, in, frame, false);
    if (!plan) return std::unexpected(plan.error());
    const Shape& fs = plan->shape;
    std::size_t outer = 1, inner = 1;
    // Sizes come from the padded shape, not the input's. Input {1, 2, 1, 4} with time axis 2,
    // last-axis pads 1 and 1 and before = 2 gives fs {1, 2, 1, 6}, outer 2 and inner 6: 24 floats
    // of history and 36 written per run.
    for (std::size_t k = 0; k < ta; ++k) outer *= static_cast<std::size_t>(fs[k]);
    for (std::size_t k = ta + 1; k < rank; ++k) inner *= static_cast<std::size_t>(fs[k]);
    if (fs[ta] != 1) return std::unexpected(err(ctx.node, "a time ring needs one frame per step"));
    return std::make_unique<TimeRingKernel>(ctx.in[0], ctx.out[0], std::move(*plan), outer, inner, static_cast<std::size_t>(before));
}

constexpr OpEntry PAD_OPS[] = {
    {"Pad", {infer_moved<plan_pad, first_input>, compile_pad, false}},
};

}  // namespace

std::span<const OpEntry> pad_ops() { return PAD_OPS; }

}  // namespace hushwave::nn
