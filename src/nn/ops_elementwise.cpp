// Element-wise operators with broadcasting, activations and reductions.
#include <algorithm>
#include <cmath>
#include <limits>

#include "nn/kernels.h"
#include "nn/ops.h"

namespace hushwave::nn {
namespace {

// ---- Binary operators ----

enum class BinOp { Add, Sub, Mul, Div, Pow, Max, Min };

// Integer constants (shape arithmetic) wrap around in two's complement as the usual runtimes do:
// a hostile model may overflow them, which must not be undefined behaviour. Pow saturates.
std::int64_t apply_int(BinOp op, std::int64_t a, std::int64_t b) {
    using U = std::uint64_t;
    // Sums, differences and products are formed in uint64_t, where overflow is defined to wrap,
    // and then converted back.
    switch (op) {
        case BinOp::Add: return static_cast<std::int64_t>(static_cast<U>(a) + static_cast<U>(b));
        case BinOp::Sub: return static_cast<std::int64_t>(static_cast<U>(a) - static_cast<U>(b));
        case BinOp::Mul: return static_cast<std::int64_t>(static_cast<U>(a) * static_cast<U>(b));
        case BinOp::Div:
            // Integer division by zero is undefined in C++, so it is given the result 0 here.
            if (b == 0) return 0;
            // Dividing the smallest int64 by -1 would overflow. Negating through unsigned
            // arithmetic gives that value back unchanged and is exact for the others.
            if (b == -1) return static_cast<std::int64_t>(U{0} - static_cast<U>(a));
            return a / b;
        case BinOp::Pow: {
            // The power is formed in double, so results beyond 2^53 may be rounded. 10^19 does not
            // fit an int64 and becomes the maximum; (-10)^19 becomes the minimum.
            const double p = std::pow(static_cast<double>(a), static_cast<double>(b));
            if (std::isnan(p)) return 0;
            return to_int64(p).value_or(p > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min());
        }
        case BinOp::Max: return a > b ? a : b;
        case BinOp::Min: return a < b ? a : b;
    }
    return a;
}

// Shared by constant folding and the run-time kernels, so both give an operator the same meaning.
// Integers leave through apply_int before the switch; the plain arithmetic below is reached only
// for floating point, where dividing by zero gives infinity or NaN.
template <class T>
T apply_bin(BinOp op, T a, T b) {
    if constexpr (std::is_integral_v<T>) return apply_int(op, a, b);
    switch (op) {
        case BinOp::Add: return a + b;
        case BinOp::Sub: return a - b;
        case BinOp::Mul: return a * b;
        case BinOp::Div: return a / b;
        case BinOp::Pow: return std::pow(a, b);
        case BinOp::Max: return a > b ? a : b;
        case BinOp::Min: return a < b ? a : b;
    }
    return a;
}

// Aligns both shapes at their last axis and treats missing leading axes as 1. Shapes [4, 1, 8] and
// [3, 8] give [4, 3, 8].
std::expected<Shape, std::string> broadcast(const Node& node, const Shape& a, const Shape& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank);
    for (std::size_t k = 0; k < rank; ++k) {
        // The comparison is written as a sum because the sizes are unsigned and rank - a.size() is
        // the number of missing axes; the index is formed only once k has passed them.
        const std::int64_t da = k + a.size() >= rank ? a[k + a.size() - rank] : 1;
        const std::int64_t db = k + b.size() >= rank ? b[k + b.size() - rank] : 1;
        if (da != db && da != 1 && db != 1)
            return std::unexpected(err(node, "shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast"));
        // Taking the other size when one is 1 also lets a size of 0 win, so the result is then
        // empty.
        out[k] = da == 1 ? db : da;
    }
    if (!element_count(out)) return std::unexpected(err(node, "output too large"));
    return out;
}

// Index into an operand of shape `in` for each element of the broadcast shape `out`.
std::vector<std::uint32_t> broadcast_index(const Shape& in, const Shape& out) {
    const auto n = static_cast<std::size_t>(element_count(out).value_or(0));
    std::vector<std::uint32_t> map(n);
    const auto st = strides_of(in);
    std::vector<std::int64_t> idx(out.size(), 0);
    for (std::size_t flat = 0; flat < n; ++flat) {
        std::int64_t src = 0;
        for (std::size_t k = 0; k < in.size(); ++k) {
            const std::size_t o = k + out.size() - in.size();
            // An axis of size 1 adds nothing, which is what repeats its single element along the
            // output axis.
            if (in[k] != 1) src += idx[o] * st[k];
        }
        map[flat] = static_cast<std::uint32_t>(src);
        // Advances idx like an odometer: the last axis counts fastest, and an axis that reaches
        // its size returns to 0 and carries into the one before.
        for (std::size_t k = out.size(); k-- > 0;) {
            if (++idx[k] < out[k]) break;
            idx[k] = 0;
        }
    }
    return map;
}

// Computes folded results during preparation. It uses index tables for every pair of shapes, as it
// runs once and has no need for the kernel's shortcuts.
template <class T>
std::vector<T> eval_binary(BinOp op, const std::vector<T>& a, const Shape& sa, const std::vector<T>& b, const Shape& sb, const Shape& out) {
    const auto ia = broadcast_index(sa, out), ib = broadcast_index(sb, out);
    std::vector<T> r(ia.size());
    for (std::size_t k = 0; k < r.size(); ++k) r[k] = apply_bin(op, a[ia[k]], b[ib[k]]);
    return r;
}

// Two constants are folded at once, in their own element type. Otherwise only floats are accepted,
// because the kernels read and write float buffers; integer arithmetic therefore works only on
// values known before running.
template <BinOp OP>
Result infer_binary(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    if (inputs.size() != 2 || !inputs[0] || !inputs[1]) return std::unexpected(err(node, "needs two inputs"));
    const Value& a = *inputs[0];
    const Value& b = *inputs[1];
    auto out = broadcast(node, a.shape, b.shape);
    if (!out) return std::unexpected(out.error());
    if (a.type != b.type) return std::unexpected(err(node, "operands of different element types"));
    if (a.is_constant() && b.is_constant()) {
        if (a.type == DataType::Float)
            return std::vector<Value>{make_constant(Tensor::floats(*out, eval_binary(OP, a.constant->f, a.shape, b.constant->f, b.shape, *out)))};
        return std::vector<Value>{make_constant(Tensor::ints(*out, eval_binary(OP, a.constant->i, a.shape, b.constant->i, b.shape, *out)))};
    }
    if (a.type != DataType::Float) return std::unexpected(err(node, "integer tensors computed while running are not supported"));
    return std::vector<Value>{make_value(DataType::Float, *out)};
}

// The operator is a template parameter, so its switch can be resolved at compile time and not for
// each element. The mode chosen by compile_binary decides how operands are indexed.
template <BinOp OP>
class BinaryKernel final : public Kernel {
public:
    BinaryKernel(const float* a, const float* b, float* out, std::size_t n, std::vector<std::uint32_t> ia,
                 std::vector<std::uint32_t> ib, int mode)
        : a_(a), b_(b), out_(out), n_(n), ia_(std::move(ia)), ib_(std::move(ib)), mode_(mode) {}
    void run() override {
        switch (mode_) {
            case 0:  // equal shapes
                for (std::size_t k = 0; k < n_; ++k) out_[k] = apply_bin(OP, a_[k], b_[k]);
                break;
            case 1: {  // b is one value
                // Read anew on each run, since the buffer may hold a different value then. The
                // mode is chosen only when this operand has exactly one element, so the read is
                // valid even if n_ is 0.
                const float b = b_[0];
                for (std::size_t k = 0; k < n_; ++k) out_[k] = apply_bin(OP, a_[k], b);
                break;
            }
            case 2: {  // a is one value
                const float a = a_[0];
                for (std::size_t k = 0; k < n_; ++k) out_[k] = apply_bin(OP, a, b_[k]);
                break;
            }
            // Mode 3, general broadcasting: the only mode in which the index tables are filled.
            default:
                for (std::size_t k = 0; k < n_; ++k) out_[k] = apply_bin(OP, a_[ia_[k]], b_[ib_[k]]);
        }
    }

private:
    const float* a_;
    const float* b_;
    float* out_;
    std::size_t n_;
    std::vector<std::uint32_t> ia_, ib_;
    int mode_;
};

template <BinOp OP>
std::expected<std::unique_ptr<Kernel>, std::string> compile_binary(const CompileContext& ctx, std::int64_t) {
    const Shape& sa = ctx.inputs[0]->shape;
    const Shape& sb = ctx.inputs[1]->shape;
    const Shape& so = ctx.outputs[0]->shape;
    const auto n = static_cast<std::size_t>(element_count(so).value_or(0));
    const auto na = element_count(sa).value_or(0), nb = element_count(sb).value_or(0);
    // Modes 1 and 2 compare element counts, which is enough: an operand with as many elements as
    // the output differs from it only in axes of size 1, so the flat order is the same. Shape [4,
    // 3] with [1] takes mode 1; [4, 3] with [3] has 12 and 3 elements and needs the tables of mode
    // 3.
    int mode = 3;
    if (sa == so && sb == so) mode = 0;
    else if (static_cast<std::size_t>(na) == n && nb == 1) mode = 1;
    else if (static_cast<std::size_t>(nb) == n && na == 1) mode = 2;
    std::vector<std::uint32_t> ia, ib;
    if (mode == 3) ia = broadcast_index(sa, so), ib = broadcast_index(sb, so);
    return std::make_unique<BinaryKernel<OP>>(ctx.in[0], ctx.in[1], ctx.out[0], n, std::move(ia), std::move(ib), mode);
}

// ---- Unary operators ----

enum class UnOp { Relu, Sigmoid, Tanh, Neg, Abs, Exp, Log, Sqrt, Reciprocal, Softplus, LeakyRelu, Clip, Erf };

// alpha is read by LeakyRelu, lo and hi by Clip. The infinite defaults make an absent bound have
// no effect.
struct UnParams {
    float alpha = 0.01f;
    float lo = -std::numeric_limits<float>::infinity();
    float hi = std::numeric_limits<float>::infinity();
};

// Scalar form of the operators, used for folding constants and for those operators that
// UnaryKernel computes in its own loop.
float apply_un(UnOp op, float x, const UnParams& p) {
    switch (op) {
        case UnOp::Relu: return x > 0.0f ? x : 0.0f;
        case UnOp::Sigmoid: return 1.0f / (1.0f + std::exp(-x));
        case UnOp::Tanh: return std::tanh(x);
        case UnOp::Neg: return -x;
        case UnOp::Abs: return std::fabs(x);
        case UnOp::Exp: return std::exp(x);
        case UnOp::Log: return std::log(x);
        case UnOp::Sqrt: return std::sqrt(x);
        case UnOp::Reciprocal: return 1.0f / x;
        // log(1 + e^x) = max(x, 0) + log(1 + e^-|x|): the plain form overflows to infinity
        // for x above 88.
        case UnOp::Softplus: return std::max(x, 0.0f) + std::log1p(std::exp(-std::fabs(x)));
        case UnOp::LeakyRelu: return x >= 0.0f ? x : p.alpha * x;
        // The upper bound is applied last, so it wins if lo is greater than hi.
        case UnOp::Clip: return std::min(std::max(x, p.lo), p.hi);
        case UnOp::Erf: return std::erf(x);
    }
    return x;
}

// Collects the parameters for both inference and compilation. Operators other than LeakyRelu and
// Clip get the defaults, which they do not read.
std::expected<UnParams, std::string> un_params(UnOp op, const Node& node, std::span<const Value* const> inputs) {
    UnParams p;
    if (op == UnOp::LeakyRelu) p.alpha = node.float_attr("alpha", 0.01f);
    if (op == UnOp::Clip) {
        // Clip takes its bounds from attributes or from inputs 1 and 2, without looking at the
        // opset. A given input replaces the attribute, and an absent optional input leaves it in
        // force.
        p.lo = node.float_attr("min", p.lo);
        p.hi = node.float_attr("max", p.hi);
        for (std::size_t k = 1; k < 3 && k < inputs.size(); ++k) {
            if (!inputs[k]) continue;
            // The bounds are copied into the kernel at preparation, so a bound computed while
            // running cannot be honoured and is refused.
            if (!inputs[k]->is_constant() || inputs[k]->constant->size() != 1)
                return std::unexpected(err(node, "Clip bounds must be constant scalars"));
            (k == 1 ? p.lo : p.hi) = static_cast<float>(inputs[k]->constant->as_double(0));
        }
    }
    return p;
}

template <UnOp OP>
Result infer_unary(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    if (inputs.empty() || !inputs[0]) return std::unexpected(err(node, "missing input"));
    const Value& x = *inputs[0];
    auto p = un_params(OP, node, inputs);
    if (!p) return std::unexpected(p.error());
    if (x.is_constant()) {
        const Tensor& t = *x.constant;
        if (t.type == DataType::Int64) {
            // For integers only the operators whose result is again an integer are folded.
            if (OP != UnOp::Neg && OP != UnOp::Abs && OP != UnOp::Relu)
                return std::unexpected(err(node, "integer input is not supported"));
            // Works on a copy, because the constant is shared and read-only.
            std::vector<std::int64_t> v(t.i);
            for (auto& e : v) {
                const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - static_cast<std::uint64_t>(e));  // wraps
                // For -5 the negated value is 5, so Neg and Abs give 5 and Relu gives 0. The
                // smallest int64 has no positive counterpart and stays as it is under Neg and Abs.
                e = OP == UnOp::Neg ? negated : OP == UnOp::Abs ? (e < 0 ? negated : e) : (e > 0 ? e : 0);
            }
            return std::vector<Value>{make_constant(Tensor::ints(t.shape, std::move(v)))};
        }
        std::vector<float> v(t.f);
        for (float& e : v) e = apply_un(OP, e, *p);
        return std::vector<Value>{make_constant(Tensor::floats(t.shape, std::move(v)))};
    }
    if (x.type != DataType::Float) return std::unexpected(err(node, "integer tensors computed while running are not supported"));
    return std::vector<Value>{make_value(DataType::Float, x.shape)};
}

template <UnOp OP>
class UnaryKernel final : public Kernel {
public:
    UnaryKernel(const float* in, float* out, std::size_t n, UnParams p) : in_(in), out_(out), n_(n), p_(p) {}
    void run() override {
        // These three use the routines in kernels, which work in place, so the input is copied to
        // the output first. Folded constants go through apply_un instead; a change to either form
        // has to keep the two in agreement.
        if constexpr (OP == UnOp::Relu || OP == UnOp::Sigmoid || OP == UnOp::Tanh) {
            std::copy(in_, in_ + n_, out_);
            if constexpr (OP == UnOp::Relu) kernels::relu(out_, n_);
            if constexpr (OP == UnOp::Sigmoid) kernels::sigmoid(out_, n_);
            if constexpr (OP == UnOp::Tanh) kernels::tanh(out_, n_);
        } else {
            for (std::size_t k = 0; k < n_; ++k) out_[k] = apply_un(OP, in_[k], p_);
        }
    }

private:
    const float* in_;
    float* out_;
    std::size_t n_;
    UnParams p_;
};

template <UnOp OP>
std::expected<std::unique_ptr<Kernel>, std::string> compile_unary(const CompileContext& ctx, std::int64_t) {
    std::vector<const Value*> ins(ctx.inputs.begin(), ctx.inputs.end());
    auto p = un_params(OP, ctx.node, ins);
    if (!p) return std::unexpected(p.error());
    const auto n = static_cast<std::size_t>(element_count(ctx.outputs[0]->shape).value_or(0));
    return std::make_unique<UnaryKernel<OP>>(ctx.in[0], ctx.out[0], n, *p);
}

// ---- Reductions ----

enum class RedOp { Max, Min, Sum, Mean };

// Precomputed mapping from input to output elements, so a run is one pass over the input. The
// length of count is also the number of output elements. With shapes_only, plan_reduce fills in
// nothing but the shape.
struct ReducePlan {
    Shape out;
    std::vector<std::uint32_t> target;  // output element of every input element
    std::vector<float> count;            // input elements per output element (for the mean)
};

// Finds the reduced axes, derives the output shape and, unless shapes_only is set, builds the
// tables. For an input [2, 3] reduced over axis 1, target is 0, 0, 0, 1, 1, 1 and count is 3, 3;
// the shape is [2, 1] with keepdims and [2] without.
std::expected<ReducePlan, std::string> plan_reduce(const Node& node, std::span<const Value* const> inputs, std::int64_t opset,
                                                   RedOp op, bool shapes_only) {
    if (inputs.empty() || !inputs[0]) return std::unexpected(err(node, "missing input"));
    const Shape& in = inputs[0]->shape;
    std::vector<std::int64_t> axes;
    // The attribute takes precedence; the axes input is looked at only when it is absent, and must
    // then be constant because the output shape depends on it.
    if (const auto* a = node.ints_attr("axes")) axes = *a;
    else if (inputs.size() > 1 && inputs[1]) {
        auto a = constant_ints(node, inputs, 1);
        if (!a) return std::unexpected(a.error());
        axes = *a;
    }
    (void)opset;
    (void)op;
    const bool keep = node.int_attr("keepdims", 1) != 0;
    std::vector<bool> reduced(in.size(), false);
    // No axes means all axes. A node that asks for no reduction in that case is refused.
    if (axes.empty()) {
        if (node.int_attr("noop_with_empty_axes", 0) != 0) return std::unexpected(err(node, "reduction without axes"));
        std::fill(reduced.begin(), reduced.end(), true);
    }
    for (std::int64_t a : axes) {
        auto ax = normalise_axis(node, a, in.size());
        if (!ax) return std::unexpected(ax.error());
        // Flags instead of a list make repeated axes harmless: on rank 2, axes 1 and -1 mark the
        // same entry and the axis is counted once.
        reduced[static_cast<std::size_t>(*ax)] = true;
    }
    ReducePlan plan;
    // Keeps the input's rank with 1 in the reduced places, so its strides can be indexed by input
    // axis. Dropping those axes for the output changes neither the element count nor the order, so
    // the tables hold with and without keepdims.
    Shape kept_shape(in.size());
    for (std::size_t k = 0; k < in.size(); ++k) {
        kept_shape[k] = reduced[k] ? 1 : in[k];
        if (!reduced[k] || keep) plan.out.push_back(kept_shape[k]);
    }
    // Inference without a constant input stops here and avoids tables as long as the input.
    if (shapes_only) return plan;
    const auto n_in = static_cast<std::size_t>(element_count(in).value_or(0));
    const auto n_out = static_cast<std::size_t>(element_count(kept_shape).value_or(0));
    plan.target.resize(n_in);
    plan.count.assign(n_out, 0.0f);
    const auto ost = strides_of(kept_shape);
    std::vector<std::int64_t> idx(in.size(), 0);
    for (std::size_t flat = 0; flat < n_in; ++flat) {
        std::int64_t o = 0;
        for (std::size_t k = 0; k < in.size(); ++k)
            if (!reduced[k]) o += idx[k] * ost[k];
        plan.target[flat] = static_cast<std::uint32_t>(o);
        plan.count[static_cast<std::size_t>(o)] += 1.0f;
        // Moves to the next input element, last axis first, in step with flat.
        for (std::size_t k = in.size(); k-- > 0;) {
            if (++idx[k] < in[k]) break;
            idx[k] = 0;
        }
    }
    return plan;
}

// Used for folding and at run time alike. It writes one value per entry of count and needs a plan
// built with its tables.
void run_reduce(RedOp op, const ReducePlan& plan, const float* in, float* out) {
    const std::size_t n_out = plan.count.size();
    // The start value leaves the first element unchanged when combined with it. An output that
    // receives no input keeps it, for example 0 for a sum.
    const float init = op == RedOp::Max ? -std::numeric_limits<float>::infinity()
                       : op == RedOp::Min ? std::numeric_limits<float>::infinity() : 0.0f;
    // The output is also the accumulator, so it has to be reset on every run.
    std::fill(out, out + n_out, init);
    for (std::size_t k = 0; k < plan.target.size(); ++k) {
        float& o = out[plan.target[k]];
        switch (op) {
            case RedOp::Max: o = in[k] > o ? in[k] : o; break;
            case RedOp::Min: o = in[k] < o ? in[k] : o; break;
            default: o += in[k]; break;
        }
    }
    // Mean is accumulated as a sum and divided at the end: 1, 2 and 6 give 9 / 3 = 3.
    if (op == RedOp::Mean)
        for (std::size_t k = 0; k < n_out; ++k) out[k] /= plan.count[k];
}

template <RedOp OP>
Result infer_reduce(const Node& node, std::span<const Value* const> inputs, std::int64_t opset) {
    // This runs before plan_reduce has checked the inputs, so it tests for a missing one itself.
    // Once the plan exists, inputs[0] is known to be present.
    const bool constant = !inputs.empty() && inputs[0] && inputs[0]->is_constant();
    auto plan = plan_reduce(node, inputs, opset, OP, !constant);
    if (!plan) return std::unexpected(plan.error());
    // Integer inputs are refused even when constant, because run_reduce works on floats only.
    if (inputs[0]->type != DataType::Float) return std::unexpected(err(node, "integer input is not supported"));
    if (!constant) return std::vector<Value>{make_value(DataType::Float, plan->out)};
    std::vector<float> v(plan->count.size());
    run_reduce(OP, *plan, inputs[0]->constant->f.data(), v.data());
    return std::vector<Value>{make_constant(Tensor::floats(plan->out, std::move(v)))};
}

template <RedOp OP>
class ReduceKernel final : public Kernel {
public:
    ReduceKernel(const float* in, float* out, ReducePlan plan) : in_(in), out_(out), plan_(std::move(plan)) {}
    void run() override { run_reduce(OP, plan_, in_, out_); }

private:
    const float* in_;
    float* out_;
    ReducePlan plan_;
};

// Builds the plan again, this time with its tables, and moves it into the kernel, so that a run
// has nothing left to allocate.
template <RedOp OP>
std::expected<std::unique_ptr<Kernel>, std::string> compile_reduce(const CompileContext& ctx, std::int64_t opset) {
    std::vector<const Value*> ins(ctx.inputs.begin(), ctx.inputs.end());
    auto plan = plan_reduce(ctx.node, ins, opset, OP, false);
    if (!plan) return std::unexpected(plan.error());
    return std::make_unique<ReduceKernel<OP>>(ctx.in[0], ctx.out[0], std::move(*plan));
}

// NAME serves both as the operator's registered name and as the enumerator, so the two have to be
// spelled alike.
#define BIN(NAME) {#NAME, {infer_binary<BinOp::NAME>, compile_binary<BinOp::NAME>, false}}
#define UN(NAME) {#NAME, {infer_unary<UnOp::NAME>, compile_unary<UnOp::NAME>, false}}
// Takes the name separately, since the registered names carry a Reduce prefix that the enumerators
// lack.
#define RED(NAME, OP) {NAME, {infer_reduce<RedOp::OP>, compile_reduce<RedOp::OP>, false}}

// Every entry has a kernel and leaves alias_output false. A new operator needs its enumerator, a
// case in the matching apply function and an entry here.
constexpr OpEntry ELEMENTWISE_OPS[] = {
    BIN(Add), BIN(Sub), BIN(Mul), BIN(Div), BIN(Pow), BIN(Max), BIN(Min),
    UN(Relu), UN(Sigmoid), UN(Tanh), UN(Neg), UN(Abs), UN(Exp), UN(Log), UN(Sqrt), UN(Reciprocal),
    UN(Softplus), UN(LeakyRelu), UN(Clip), UN(Erf),
    RED("ReduceMax", Max), RED("ReduceMin", Min), RED("ReduceSum", Sum), RED("ReduceMean", Mean),
};

#undef BIN
#undef UN
#undef RED

}  // namespace

std::span<const OpEntry> elementwise_ops() { return ELEMENTWISE_OPS; }

}  // namespace hushwave::nn
