// GRU (forward, one direction): gates fused per unit, weights packed once for the GEMM kernel.
// In a stream whose time axis is the sequence axis the hidden state carries over between runs.
#include <algorithm>
#include <cmath>

#include "nn/kernels.h"
#include "nn/ops.h"

namespace hushwave::nn {
namespace {

// Sizes read from the operand shapes by gru_geometry once its checks have passed. Inference and
// compilation both obtain them there, so the two accept the same shapes and attributes.
struct GruGeometry {
    std::size_t steps = 0, batch = 0, input = 0, hidden = 0;
    bool linear_before_reset = false;
};

// The first three operands are tested for null before anything is dereferenced; a null entry
// further on means an optional operand was left out.
std::expected<GruGeometry, std::string> gru_geometry(const Node& node, std::span<const Value* const> inputs) {
    if (inputs.size() < 3 || !inputs[0] || !inputs[1] || !inputs[2]) return std::unexpected(err(node, "needs X, W and R"));
    // Index 4 is skipped because sequence_lens is refused below whatever its type.
    for (std::size_t k : {0u, 1u, 2u, 3u, 5u})
        if (k < inputs.size() && inputs[k] && inputs[k]->type != DataType::Float)
            return std::unexpected(err(node, "integer operands are not supported"));
    if (node.string_attr("direction", "forward") != "forward")
        return std::unexpected(err(node, "only the forward direction is supported (the others look ahead in time)"));
    if (node.attribute("clip")) return std::unexpected(err(node, "clip is not supported"));
    if (node.int_attr("layout", 0) != 0) return std::unexpected(err(node, "layout 1 is not supported"));
    if (const Attribute* a = node.attribute("activations")) {
        if (a->kind != Attribute::Kind::Strings || a->strings.size() != 2 || a->strings[0] != "Sigmoid" || a->strings[1] != "Tanh")
            return std::unexpected(err(node, "only the default activations (Sigmoid, Tanh) are supported"));
    }
    if (inputs.size() > 4 && inputs[4]) return std::unexpected(err(node, "sequence_lens is not supported"));
    const Shape& x = inputs[0]->shape;
    const Shape& w = inputs[1]->shape;
    const Shape& r = inputs[2]->shape;
    // Without the attribute the hidden size comes from R's last axis. The rank is tested before
    // indexing, and the fallback 0 then fails the h <= 0 test below.
    const std::int64_t h = node.int_attr("hidden_size", r.size() == 3 ? r[2] : 0);
    // The ranks come first so that short-circuiting protects the indexing after them. For X {10,
    // 1, 40} and h = 64, W must be {1, 192, 40} and R {1, 192, 64}: three gate rows per hidden
    // unit.
    if (x.size() != 3 || w.size() != 3 || r.size() != 3 || h <= 0 || w[0] != 1 || r[0] != 1 || w[1] != 3 * h ||
        r[1] != 3 * h || r[2] != h || w[2] != x[2])
        return std::unexpected(err(node, "shapes X " + shape_text(x) + ", W " + shape_text(w) + ", R " + shape_text(r) + " do not fit"));
    // Two runs of 3 * h values, the W side and then the R side, so h = 64 needs 384.
    if (inputs.size() > 3 && inputs[3] && inputs[3]->shape != Shape{1, 6 * h})
        return std::unexpected(err(node, "bias " + shape_text(inputs[3]->shape) + " does not fit"));
    // The start state must be constant because the kernel copies it once, in its constructor.
    if (inputs.size() > 5 && inputs[5]) {
        if (!inputs[5]->is_constant()) return std::unexpected(err(node, "initial_h computed while running is not supported"));
        if (inputs[5]->shape != Shape{1, x[1], h}) return std::unexpected(err(node, "initial_h does not fit"));
    }
    GruGeometry g;
    g.steps = static_cast<std::size_t>(x[0]);
    g.batch = static_cast<std::size_t>(x[1]);
    g.input = static_cast<std::size_t>(x[2]);
    g.hidden = static_cast<std::size_t>(h);
    g.linear_before_reset = node.int_attr("linear_before_reset", 0) != 0;
    return g;
}

Result infer_gru(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    auto g = gru_geometry(node, inputs);
    if (!g) return std::unexpected(g.error());
    const auto t = static_cast<std::int64_t>(g->steps), b = static_cast<std::int64_t>(g->batch), h = static_cast<std::int64_t>(g->hidden);
    // The count tested uses three gate rows per unit, so it is at least as large as either output.
    if (!element_count({t, b, 3 * h})) return std::unexpected(err(node, "too large"));
    // Y keeps an axis of length 1 for the single direction; Y_h drops the step axis.
    return std::vector<Value>{make_value(DataType::Float, {t, 1, b, h}), make_value(DataType::Float, {1, b, h})};
}

// Reads W and R in place (row-major, one row per gate unit: dot products against x and h).
class GruKernel final : public Kernel {
public:
    // Bias and start state are copied, but x, w, r, y and y_h are kept as bare pointers, so those
    // buffers must outlive the kernel.
    GruKernel(const float* x, const float* w, const float* r, const float* bias, const float* h0, float* y, float* y_h,
              GruGeometry g, bool keep_state)
        : x_(x), w_(w), r_(r), y_(y), y_h_(y_h), g_(g), keep_state_(keep_state) {
        const std::size_t h3 = 3 * g_.hidden;
        wb_.assign(h3, 0.0f);
        rb_.assign(h3, 0.0f);
        if (bias) {
            std::copy(bias, bias + h3, wb_.begin());
            std::copy(bias + h3, bias + 2 * h3, rb_.begin());
        }
        h0_.assign(g_.batch * g_.hidden, 0.0f);
        if (h0) std::copy(h0, h0 + h0_.size(), h0_.begin());
        // h0_ stays untouched from here on, so that reset() and stateless runs can return to it.
        h_ = h0_;
        gx_.resize(h3);
        gh_.resize(h3);
        rh_.resize(g_.hidden);
    }

    void run() override {
        const std::size_t hd = g_.hidden, h3 = 3 * hd, b = g_.batch;
        // With keep_state_ set, h_ continues from where the previous run stopped, until reset() is
        // called.
        if (!keep_state_) std::copy(h0_.begin(), h0_.end(), h_.begin());
        for (std::size_t t = 0; t < g_.steps; ++t) {
            for (std::size_t i = 0; i < b; ++i) {
                // X is laid out as steps, batch, input. With b = 2 and an input size of 40, step 3
                // of sequence 1 starts at (3 * 2 + 1) * 40 = 280.
                const float* xt = x_ + (t * b + i) * g_.input;
                float* h = h_.data() + i * hd;
                // The products are added onto the biases, so both sums must be seeded afresh for
                // each sequence and step; otherwise the previous sums would leak in.
                std::copy(wb_.begin(), wb_.end(), gx_.begin());
                std::copy(rb_.begin(), rb_.end(), gh_.begin());
                kernels::gemv(h3, g_.input, w_, g_.input, xt, gx_.data(), true);
                // Here the reset gate does not touch h before the product, so a single call covers
                // the three blocks of rows.
                if (g_.linear_before_reset) {
                    kernels::gemv(h3, hd, r_, hd, h, gh_.data(), true);
                } else {
                    // The candidate needs R_h · (r ⊙ h): the reset gate first, from the z and r rows.
                    kernels::gemv(2 * hd, hd, r_, hd, h, gh_.data(), true);
                    // Rows are ordered z, r, candidate, so the reset gate uses entries hd to 2 *
                    // hd - 1. The scaled state goes to rh_ because h itself is still needed
                    // unscaled by gru_gates.
                    for (std::size_t u = 0; u < hd; ++u) {
                        const float rg = 1.0f / (1.0f + std::exp(-(gx_[hd + u] + gh_[hd + u])));
                        rh_[u] = rg * h[u];
                    }
                    // The candidate block starts after 2 * hd rows of hd floats. For hd = 4 that
                    // is float 32 of R, with results added to gh_[8] through gh_[11].
                    kernels::gemv(hd, hd, r_ + 2 * hd * hd, hd, rh_.data(), gh_.data() + 2 * hd, true);
                }
                // This is where h_ advances, in place, so it has to follow the products that read
                // the old state.
                kernels::gru_gates(hd, gx_.data(), gh_.data(), h, g_.linear_before_reset);
            }
            if (y_) std::copy(h_.begin(), h_.end(), y_ + t * b * hd);
        }
        // Holds the state after the last step, or the starting state if there are no steps.
        if (y_h_) std::copy(h_.begin(), h_.end(), y_h_);
    }

    void reset() override { std::copy(h0_.begin(), h0_.end(), h_.begin()); }

private:
    const float* x_;
    const float* w_;
    const float* r_;
    float* y_;
    float* y_h_;
    GruGeometry g_;
    bool keep_state_;
    // wb_, rb_, gx_ and gh_ hold 3 * hidden values, h0_ and h_ batch * hidden, rh_ hidden. The
    // scratch vectors are sized once and shared by the sequences of a batch, which therefore run
    // one after another.
    std::vector<float> wb_, rb_, h0_, h_, gx_, gh_, rh_;
};

std::expected<std::unique_ptr<Kernel>, std::string> compile_gru(const CompileContext& ctx, std::int64_t) {
    std::vector<const Value*> ins(ctx.inputs.begin(), ctx.inputs.end());
    auto g = gru_geometry(ctx.node, ins);
    if (!g) return std::unexpected(g.error());
    // gru_geometry has already ruled out null W and R, so they can be dereferenced here.
    if (!ctx.inputs[1]->is_constant() || !ctx.inputs[2]->is_constant() || (ctx.inputs.size() > 3 && ctx.inputs[3] && !ctx.inputs[3]->is_constant()))
        return std::unexpected(err(ctx.node, "weights computed while running are not supported"));
    const bool has_bias = ctx.inputs.size() > 3 && ctx.inputs[3];
    const bool has_h0 = ctx.inputs.size() > 5 && ctx.inputs[5];
    // A stream along the sequence axis carries the hidden state over; along the batch axis every
    // frame is a sequence of its own.
    const bool keep_state = ctx.streaming && !ctx.in_time_axis.empty() && ctx.in_time_axis[0] == 0;
    // A null output pointer makes run() skip that copy.
    return std::make_unique<GruKernel>(ctx.in[0], ctx.in[1], ctx.in[2], has_bias ? ctx.in[3] : nullptr, has_h0 ? ctx.in[5] : nullptr,
                                       ctx.out.empty() ? nullptr : ctx.out[0], ctx.out.size() > 1 ? ctx.out[1] : nullptr, *g, keep_state);
}

constexpr OpEntry GRU_OPS[] = {
    {"GRU", {infer_gru, compile_gru, false}},
};

}  // namespace

std::span<const OpEntry> gru_ops() { return GRU_OPS; }

}  // namespace hushwave::nn
