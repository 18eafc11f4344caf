// Matrix products: MatMul, Gemm and two-operand Einsum, all on the shared GEMM kernel.
#include <algorithm>
#include <array>
#include <cstring>

#include "nn/kernels.h"
#include "nn/ops.h"

namespace hushwave::nn {
namespace {

// ---- MatMul ----

struct MatMulPlan {
    // The shape the operator reports: the batch dimensions, then m unless A was a vector, then n
    // unless B was a vector. The products themselves are computed as full m x n matrices.
    Shape out;
    // Sizes of one product, m x k times k x n. Once batches are merged, m counts the rows of all
    // of them and no longer matches out.
    std::size_t m = 0, n = 0, k = 0;
    std::vector<std::array<std::size_t, 3>> offsets;  // (a, b, c) element offsets of each product
};

// Plans a broadcast matrix product from shapes alone, so inference and compilation share it and
// agree. Each operand is split into batch dimensions and a trailing matrix; the walk over the
// broadcast batch shape then records where each product starts in A, B and C. An empty batch
// leaves offsets empty, and the kernel then computes nothing.
std::expected<MatMulPlan, std::string> plan_matmul(const Node& node, const Shape& sa0, const Shape& sb0) {
    if (sa0.empty() || sb0.empty()) return std::unexpected(err(node, "scalar operands"));
    Shape sa = sa0, sb = sb0;
    const bool a_vec = sa.size() == 1, b_vec = sb.size() == 1;
    // A vector on the left becomes a 1 x k row and one on the right a k x 1 column, so the code
    // below sees only matrices. The added dimension is left out of the output shape: [4] times [4,
    // 5] gives [5].
    if (a_vec) sa.insert(sa.begin(), 1);
    if (b_vec) sb.push_back(1);
    const std::int64_t m = sa[sa.size() - 2], k = sa.back(), k2 = sb[sb.size() - 2], n = sb.back();
    if (k != k2) return std::unexpected(err(node, "inner dimensions " + shape_text(sa0) + " x " + shape_text(sb0) + " differ"));
    const Shape ba(sa.begin(), sa.end() - 2), bb(sb.begin(), sb.end() - 2);
    const std::size_t rank = std::max(ba.size(), bb.size());
    Shape batch(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        // Batch shapes are aligned at their last dimension, and the shorter one counts as having
        // ones in front. A batch of [2, 1] and B batch of [5] give [2, 5].
        const std::int64_t da = i + ba.size() >= rank ? ba[i + ba.size() - rank] : 1;
        const std::int64_t db = i + bb.size() >= rank ? bb[i + bb.size() - rank] : 1;
        if (da != db && da != 1 && db != 1) return std::unexpected(err(node, "batch dimensions do not broadcast"));
        batch[i] = da == 1 ? db : da;
    }
    MatMulPlan p;
    p.out = batch;
    if (!a_vec) p.out.push_back(m);
    if (!b_vec) p.out.push_back(n);
    // k does not appear in the output shape, so the operand shapes need their own check.
    if (!element_count(p.out) || !element_count(sa) || !element_count(sb)) return std::unexpected(err(node, "output too large"));
    p.m = static_cast<std::size_t>(m), p.n = static_cast<std::size_t>(n), p.k = static_cast<std::size_t>(k);
    const auto nb = static_cast<std::size_t>(element_count(batch).value_or(0));
    const auto sta = strides_of(ba), stb = strides_of(bb);
    std::vector<std::int64_t> idx(rank, 0);
    for (std::size_t flat = 0; flat < nb; ++flat) {
        // ia and ib count whole matrices. Axes of size 1 are skipped, so a broadcast operand
        // rereads the same matrix. With batches [2, 1] and [5], flat 7 is idx [1, 2], so ia = 1
        // and ib = 2; for m = 3, k = 4, n = 6 the offsets are 12, 48 and 126.
        std::size_t ia = 0, ib = 0;
        for (std::size_t i = 0; i < ba.size(); ++i)
            if (ba[i] != 1) ia += static_cast<std::size_t>(idx[i + rank - ba.size()] * sta[i]);
        for (std::size_t i = 0; i < bb.size(); ++i)
            if (bb[i] != 1) ib += static_cast<std::size_t>(idx[i + rank - bb.size()] * stb[i]);
        p.offsets.push_back({ia * p.m * p.k, ib * p.k * p.n, flat * p.m * p.n});
        // Advances idx with the last axis fastest, which keeps it in step with flat.
        for (std::size_t i = rank; i-- > 0;) {
            if (++idx[i] < batch[i]) break;
            idx[i] = 0;
        }
    }
    // One product over all rows when B has no batch and A's batches follow each other.
    if (p.offsets.size() > 1 && bb.size() == 0) {
        bool contiguous = true;
        for (std::size_t i = 0; i < p.offsets.size(); ++i) contiguous = contiguous && p.offsets[i][0] == i * p.m * p.k;
        if (contiguous) {
            // Every product reads the same B and C lies in batch order, so stacking the rows of A
            // gives the same result. A [2, 3, 4] times B [4, 5] becomes one product with 6 rows
            // instead of two with 3.
            p.m *= p.offsets.size();
            p.offsets.assign(1, {0, 0, 0});
        }
    }
    return p;
}

Result infer_matmul(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    if (inputs.size() != 2 || !inputs[0] || !inputs[1]) return std::unexpected(err(node, "needs two inputs"));
    // The kernel reads both operands as float and compile_matmul does not repeat this test.
    if (inputs[0]->type != DataType::Float || inputs[1]->type != DataType::Float)
        return std::unexpected(err(node, "integer operands are not supported"));
    auto p = plan_matmul(node, inputs[0]->shape, inputs[1]->shape);
    if (!p) return std::unexpected(p.error());
    return std::vector<Value>{make_value(DataType::Float, p->out)};
}

class MatMulKernel final : public Kernel {
public:
    // The pointers are borrowed, so the buffers must stay in place for as long as run is called.
    MatMulKernel(const float* a, const float* b, float* c, MatMulPlan p) : a_(a), b_(b), c_(c), p_(std::move(p)) {}
    void run() override {
        // The row strides k, n and n mean tightly packed rows. The final false makes each product
        // overwrite its part of C, whereas GemmKernel passes true to add to it.
        for (const auto& o : p_.offsets) kernels::gemm(p_.m, p_.n, p_.k, a_ + o[0], p_.k, b_ + o[1], p_.n, c_ + o[2], p_.n, false);
    }

private:
    const float* a_;
    const float* b_;
    float* c_;
    MatMulPlan p_;
};

std::expected<std::unique_ptr<Kernel>, std::string> compile_matmul(const CompileContext& ctx, std::int64_t) {
    auto p = plan_matmul(ctx.node, ctx.inputs[0]->shape, ctx.inputs[1]->shape);
    if (!p) return std::unexpected(p.error());
    return std::make_unique<MatMulKernel>(ctx.in[0], ctx.in[1], ctx.out[0], std::move(*p));
}

// ---- Gemm ----

Result infer_gemm(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    if (inputs.size() < 2 || !inputs[0] || !inputs[1]) return std::unexpected(err(node, "needs two inputs"));
    const Shape& a = inputs[0]->shape;
    const Shape& b = inputs[1]->shape;
    if (a.size() != 2 || b.size() != 2) return std::unexpected(err(node, "operands must be matrices"));
    const bool ta = node.int_attr("transA", 0) != 0, tb = node.int_attr("transB", 0) != 0;
    // A transposed operand swaps its two dimensions here: a 4 x 3 A with transA set counts as m =
    // 3, k = 4.
    const std::int64_t m = ta ? a[1] : a[0], k = ta ? a[0] : a[1];
    const std::int64_t k2 = tb ? b[1] : b[0], n = tb ? b[0] : b[1];
    if (k != k2) return std::unexpected(err(node, "inner dimensions differ"));
    if (inputs.size() > 2 && inputs[2]) {
        const Shape& c = inputs[2]->shape;
        if (c.size() > 2) return std::unexpected(err(node, "C must broadcast to the output"));
        // A one-dimensional C counts as a single row [1, n] and a scalar as [1, 1]. A separate
        // term for each output row therefore has to come as [m, 1].
        const std::int64_t cm = c.size() == 2 ? c[0] : 1, cn = c.empty() ? 1 : c.back();
        if ((cm != 1 && cm != m) || (cn != 1 && cn != n)) return std::unexpected(err(node, "C does not broadcast to the output"));
    }
    for (const Value* v : inputs)
        if (v && v->type != DataType::Float) return std::unexpected(err(node, "integer operands are not supported"));
    return std::vector<Value>{make_value(DataType::Float, {m, n})};
}

// Computes alpha·A·B + beta·C, with A and B transposed on request. Work on a constant B or C is
// done once in prepare_constants and the rest is repeated in each run. alpha is applied in one
// place only: in the packed B when B is constant, otherwise in the copy of A.
class GemmKernel final : public Kernel {
public:
    GemmKernel(const float* a, const float* b, const float* c, float* out, std::size_t m, std::size_t n, std::size_t k,
               bool ta, bool tb, float alpha, float beta, Shape c_shape, bool b_packed, bool c_ready)
        : a_(a), b_(b), c_(c), out_(out), m_(m), n_(n), k_(k), ta_(ta), tb_(tb), alpha_(alpha), beta_(beta),
          c_shape_(std::move(c_shape)), b_packed_(b_packed), c_ready_(c_ready), a_buf_(ta || alpha != 1.0f ? m * k : 0),
          b_buf_(b_packed ? 0 : k * n), init_(m * n, 0.0f) {}

    // Packs a constant B (transposed if needed) and folds alpha into it; precomputes beta·C.
    void prepare_constants() {
        // Has to happen before the first run: with a constant B the constructor leaves b_buf_
        // empty, and run does not fill it.
        if (b_packed_) {
            b_buf_.resize(k_ * n_);
            pack_b(alpha_);
        }
        if (c_ && c_ready_) broadcast_c();
    }

    void run() override {
        const float* a = a_;
        // A constant B already carries alpha, so scaling A as well would apply it twice.
        const bool scale_a = !b_packed_ && alpha_ != 1.0f;
        if (ta_ || scale_a) {
            // The stored form of a transposed A has rows of length m, so its element (i, p) is
            // found at p * m + i. The copy is always a packed m x k matrix.
            for (std::size_t i = 0; i < m_; ++i)
                for (std::size_t p = 0; p < k_; ++p) a_buf_[i * k_ + p] = (ta_ ? a_[p * m_ + i] : a_[i * k_ + p]) * (scale_a ? alpha_ : 1.0f);
            a = a_buf_.data();
        }
        if (!b_packed_) pack_b(1.0f);
        if (c_ && !c_ready_) broadcast_c();
        // gemm adds to the output here, so out_ must be reloaded with beta·C, or with zeros when
        // there is no C, or results would pile up from run to run.
        std::copy(init_.begin(), init_.end(), out_);
        kernels::gemm(m_, n_, k_, a, k_, b_buf_.data(), n_, out_, n_, true);
    }

private:
    // Writes B as a packed k x n matrix times scale. A transposed B is stored with rows of length
    // k, hence the index j * k + p.
    void pack_b(float scale) {
        for (std::size_t p = 0; p < k_; ++p)
            for (std::size_t j = 0; j < n_; ++j) b_buf_[p * n_ + j] = (tb_ ? b_[j * k_ + p] : b_[p * n_ + j]) * scale;
    }
    // Expands beta·C to m x n. A size of 1 pins the index on that axis to 0, and cn doubles as the
    // row stride: [m, 1] reads c_[i], [n] reads c_[j] and a scalar reads c_[0].
    void broadcast_c() {
        const std::size_t cm = c_shape_.size() == 2 ? static_cast<std::size_t>(c_shape_[0]) : 1;
        const std::size_t cn = c_shape_.empty() ? 1 : static_cast<std::size_t>(c_shape_.back());
        for (std::size_t i = 0; i < m_; ++i)
            for (std::size_t j = 0; j < n_; ++j) init_[i * n_ + j] = beta_ * c_[(cm == 1 ? 0 : i) * cn + (cn == 1 ? 0 : j)];
    }

    const float* a_;
    const float* b_;
    const float* c_;
    float* out_;
    std::size_t m_, n_, k_;
    bool ta_, tb_;
    float alpha_, beta_;
    Shape c_shape_;
    bool b_packed_, c_ready_;
    std::vector<float> a_buf_, b_buf_, init_;
};

std::expected<std::unique_ptr<Kernel>, std::string> compile_gemm(const CompileContext& ctx, std::int64_t) {
    const Node& node = ctx.node;
    const Shape& a = ctx.inputs[0]->shape;
    const bool ta = node.int_attr("transA", 0) != 0, tb = node.int_attr("transB", 0) != 0;
    const auto m = static_cast<std::size_t>(ta ? a[1] : a[0]), k = static_cast<std::size_t>(ta ? a[0] : a[1]);
    const auto n = static_cast<std::size_t>(ctx.outputs[0]->shape[1]);
    const bool has_c = ctx.inputs.size() > 2 && ctx.inputs[2];
    auto kernel = std::make_unique<GemmKernel>(ctx.in[0], ctx.in[1], has_c ? ctx.in[2] : nullptr, ctx.out[0], m, n, k, ta, tb,
                                               node.float_attr("alpha", 1.0f), node.float_attr("beta", 1.0f),
                                               has_c ? ctx.inputs[2]->shape : Shape{}, ctx.inputs[1]->is_constant(),
                                               has_c && ctx.inputs[2]->is_constant());
    // Reads constant operands right away, so their data must be in place at compile time.
    kernel->prepare_constants();
    return kernel;
}

// ---- Einsum ----

struct EinsumPlan {
    Shape out;
    // The equation is computed as g separate products of m x k by k x n. A group without
    // subscripts keeps its factor of 1.
    std::size_t g = 1, m = 1, n = 1, k = 1;
    std::vector<std::uint32_t> a_map, b_map, c_map;  // canonical position -> operand / output element; empty when identity
};

// Walks the layout given by order, last subscript fastest, and returns the matching element index
// in a tensor laid out as labels. For labels kj with k = 3, j = 2 and order jk, the strides are 1
// and 2 and the map is 0, 2, 4, 1, 3, 5. Each subscript in order must occur in labels, as the
// result of find is used unchecked.
std::vector<std::uint32_t> canonical_map(const std::string& labels, const Shape& shape, const std::string& order,
                                         const std::map<char, std::int64_t>& sizes) {
    // Element of the operand at each position of the canonical layout `order`.
    const auto st = strides_of(shape);
    Shape cshape;
    std::vector<std::int64_t> cstride;
    for (char c : order) {
        cshape.push_back(sizes.at(c));
        cstride.push_back(st[labels.find(c)]);
    }
    const auto n = static_cast<std::size_t>(element_count(cshape).value_or(0));
    std::vector<std::uint32_t> map(n);
    std::vector<std::int64_t> idx(order.size(), 0);
    bool identity = true;
    for (std::size_t flat = 0; flat < n; ++flat) {
        std::int64_t src = 0;
        for (std::size_t i = 0; i < idx.size(); ++i) src += idx[i] * cstride[i];
        map[flat] = static_cast<std::uint32_t>(src);
        identity = identity && src == static_cast<std::int64_t>(flat);
        for (std::size_t i = idx.size(); i-- > 0;) {
            if (++idx[i] < cshape[i]) break;
            idx[i] = 0;
        }
    }
    // An empty map tells EinsumKernel to use the buffer directly, without a copy.
    if (identity) map.clear();
    return map;
}

// Sorts the subscripts into four groups: batch (both operands and output), free_a, free_b, and
// contract (both operands but not the output). Ordering A as batch, free_a, contract and B as
// batch, contract, free_b turns the equation into plain matrix products. For bij,bkj->bik the
// groups are b, i, k and j, and A and the output already have the right order.
std::expected<EinsumPlan, std::string> plan_einsum(const Node& node, std::span<const Value* const> inputs) {
    std::string eq;
    for (char c : node.string_attr("equation", "")) if (c != ' ') eq += c;
    const auto arrow = eq.find("->");
    // Without an arrow, find returns npos and substr takes the whole string.
    const std::string lhs = eq.substr(0, arrow);
    const auto comma = lhs.find(',');
    if (inputs.size() != 2 || !inputs[0] || !inputs[1] || comma == std::string::npos || lhs.find(',', comma + 1) != std::string::npos)
        return std::unexpected(err(node, "only two-operand equations are supported"));
    if (eq.find('.') != std::string::npos) return std::unexpected(err(node, "ellipsis is not supported"));
    const std::string la = lhs.substr(0, comma), lb = lhs.substr(comma + 1);
    std::string lo;
    if (arrow != std::string::npos) {
        lo = eq.substr(arrow + 2);
    } else {
        // With no explicit output, the subscripts that occur once are listed in character order,
        // so ij,jk gives ik. The range also spans a few characters between Z and a, which the
        // letter check below rejects.
        for (char c = 'A'; c <= 'z'; ++c)
            if (std::count(lhs.begin(), lhs.end(), c) == 1) lo += c;
    }
    const Shape& sa = inputs[0]->shape;
    const Shape& sb = inputs[1]->shape;
    if (la.size() != sa.size() || lb.size() != sb.size()) return std::unexpected(err(node, "equation does not match the operand ranks"));
    std::map<char, std::int64_t> sizes;
    for (const auto& [labels, shape] : {std::pair{la, sa}, std::pair{lb, sb}}) {
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const char c = labels[i];
            if (!std::isalpha(static_cast<unsigned char>(c))) return std::unexpected(err(node, "invalid equation"));
            if (labels.find(c) != i) return std::unexpected(err(node, "repeated subscripts in one operand are not supported"));
            // A subscript shared by both operands must have equal sizes; a size of 1 is not
            // broadcast.
            auto [it, fresh] = sizes.try_emplace(c, shape[i]);
            if (!fresh && it->second != shape[i]) return std::unexpected(err(node, std::string("subscript ") + c + " has two sizes"));
        }
    }
    std::string batch, free_a, free_b, contract;
    for (std::size_t i = 0; i < lo.size(); ++i) {
        const char c = lo[i];
        if (lo.find(c) != i) return std::unexpected(err(node, "repeated output subscript"));
        const bool in_a = la.find(c) != std::string::npos, in_b = lb.find(c) != std::string::npos;
        if (in_a && in_b) batch += c;
        else if (in_a) free_a += c;
        else if (in_b) free_b += c;
        else return std::unexpected(err(node, "output subscript not in any operand"));
    }
    // contract follows A's order, and b_map brings B into the same order so that both operands
    // step through k alike.
    for (char c : la) {
        const bool in_b = lb.find(c) != std::string::npos, in_o = lo.find(c) != std::string::npos;
        if (!in_o && in_b) contract += c;
        else if (!in_o) return std::unexpected(err(node, "summing over one operand's own subscripts is not supported"));
    }
    for (char c : lb)
        if (lo.find(c) == std::string::npos && la.find(c) == std::string::npos)
            return std::unexpected(err(node, "summing over one operand's own subscripts is not supported"));
    EinsumPlan p;
    for (char c : lo) p.out.push_back(sizes[c]);
    if (!element_count(p.out)) return std::unexpected(err(node, "output too large"));
    for (char c : batch) p.g *= static_cast<std::size_t>(sizes[c]);
    for (char c : free_a) p.m *= static_cast<std::size_t>(sizes[c]);
    for (char c : free_b) p.n *= static_cast<std::size_t>(sizes[c]);
    for (char c : contract) p.k *= static_cast<std::size_t>(sizes[c]);
    p.a_map = canonical_map(la, sa, batch + free_a + contract, sizes);
    p.b_map = canonical_map(lb, sb, batch + contract + free_b, sizes);
    // This map is used in the other direction: it tells where each computed element goes in the
    // output.
    p.c_map = canonical_map(lo, p.out, batch + free_a + free_b, sizes);
    return p;
}

Result infer_einsum(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    auto p = plan_einsum(node, inputs);
    if (!p) return std::unexpected(p.error());
    for (const Value* v : inputs)
        if (v->type != DataType::Float) return std::unexpected(err(node, "integer operands are not supported"));
    return std::vector<Value>{make_value(DataType::Float, p->out)};
}

class EinsumKernel final : public Kernel {
public:
    EinsumKernel(const float* a, const float* b, float* out, EinsumPlan p, bool b_constant)
        : a_(a), b_(b), out_(out), p_(std::move(p)), b_constant_(b_constant) {
        // Only operands that need reordering get a buffer.
        if (!p_.a_map.empty()) a_buf_.resize(p_.a_map.size());
        if (!p_.b_map.empty()) b_buf_.resize(p_.b_map.size());
        if (!p_.c_map.empty()) c_buf_.resize(p_.c_map.size());
        // A constant B is reordered once, during construction, so its data must be readable by
        // then.
        if (b_constant_ && !p_.b_map.empty()) gather(b_, p_.b_map, b_buf_.data());
    }
    void run() override {
        const float* a = a_;
        if (!p_.a_map.empty()) gather(a_, p_.a_map, a_buf_.data()), a = a_buf_.data();
        const float* b = b_;
        if (!p_.b_map.empty()) {
            if (!b_constant_) gather(b_, p_.b_map, b_buf_.data());
            b = b_buf_.data();
        }
        float* c = p_.c_map.empty() ? out_ : c_buf_.data();
        // Batch subscripts come first in all three layouts, so each group is one contiguous block.
        for (std::size_t g = 0; g < p_.g; ++g)
            kernels::gemm(p_.m, p_.n, p_.k, a + g * p_.m * p_.k, p_.k, b + g * p_.k * p_.n, p_.n, c + g * p_.m * p_.n, p_.n, false);
        // The canonical order holds the same subscripts as the output, only rearranged, so this
        // writes each output element exactly once.
        if (!p_.c_map.empty())
            for (std::size_t j = 0; j < p_.c_map.size(); ++j) out_[p_.c_map[j]] = c_buf_[j];
    }

private:
    static void gather(const float* src, const std::vector<std::uint32_t>& map, float* dst) {
        for (std::size_t j = 0; j < map.size(); ++j) dst[j] = src[map[j]];
    }
    const float* a_;
    const float* b_;
    float* out_;
    EinsumPlan p_;
    bool b_constant_;
    std::vector<float> a_buf_, b_buf_, c_buf_;
};

std::expected<std::unique_ptr<Kernel>, std::string> compile_einsum(const CompileContext& ctx, std::int64_t) {
    std::vector<const Value*> ins(ctx.inputs.begin(), ctx.inputs.end());
    auto p = plan_einsum(ctx.node, ins);
    if (!p) return std::unexpected(p.error());
    return std::make_unique<EinsumKernel>(ctx.in[0], ctx.in[1], ctx.out[0], std::move(*p), ctx.inputs[1]->is_constant());
}

constexpr OpEntry LINEAR_OPS[] = {
    {"MatMul", {infer_matmul, compile_matmul, false}},
    {"Gemm", {infer_gemm, compile_gemm, false}},
    {"Einsum", {infer_einsum, compile_einsum, false}},
};

}  // namespace

// The table has static storage, so the returned span stays valid.
std::span<const OpEntry> linear_ops() { return LINEAR_OPS; }

}  // namespace hushwave::nn
