// Convolutions over one or two spatial axes: Conv (im2col + GEMM per group) and ConvTranspose.
#include <algorithm>

#include "nn/kernels.h"
#include "nn/ops.h"

namespace hushwave::nn {
namespace {

// Geometry of a convolution with its spatial axes widened to two (a 1-D one gets height 1).
struct ConvGeometry {
    // Batch size, input channels, output channels and groups. The constructor defaults of 1 for
    // the height fields below are what turns a 1-D convolution into a 2-D one of height 1.
    std::size_t n = 0, c = 0, m = 0, group = 1;
    std::size_t ih = 1, iw = 1, oh = 1, ow = 1, kh = 1, kw = 1;
    // Strides, dilations, the pads at top, left, bottom and right, and the extra output size of a
    // transposed convolution, for height and width. They are signed because the kernels compute
    // positions that can fall before the start of the input or output.
    std::int64_t sh = 1, sw = 1, dh = 1, dw = 1, pt = 0, pl = 0, pb = 0, pr = 0, oph = 0, opw = 0;
    // Output shape in the rank of the node's input, so a 1-D convolution has three dimensions here
    // and not four.
    Shape out;
};

// Reads a per-axis integer list, or makes one of count copies of the fallback when the attribute
// is absent. A list of another length is an error, which lets callers index the result without
// checking its size.
std::expected<std::vector<std::int64_t>, std::string> spatial_attr(const Node& node, const char* key, std::size_t count,
                                                                   std::int64_t fallback) {
    const auto* v = node.ints_attr(key);
    if (!v) return std::vector<std::int64_t>(count, fallback);
    if (v->size() != count) return std::unexpected(err(node, std::string(key) + " does not match the spatial rank"));
    return *v;
}

// Validates the node against its input and weight shapes and derives everything the kernels need.
// Inference and compilation both call it, so the output buffer sized from the first result matches
// the loops set up from the second. The kernels do no checks of their own and rely on the ones
// made here.
std::expected<ConvGeometry, std::string> conv_geometry(const Node& node, std::span<const Value* const> inputs, bool transposed) {
    if (inputs.size() < 2 || !inputs[0] || !inputs[1]) return std::unexpected(err(node, "needs an input and weights"));
    for (const Value* v : inputs)
        if (v && v->type != DataType::Float) return std::unexpected(err(node, "integer operands are not supported"));
    const Shape& x = inputs[0]->shape;
    const Shape& w = inputs[1]->shape;
    if (x.size() != 3 && x.size() != 4) return std::unexpected(err(node, "only 1-D and 2-D convolutions are supported"));
    if (w.size() != x.size()) return std::unexpected(err(node, "weights of rank " + std::to_string(w.size())));
    const std::size_t sp = x.size() - 2;
    const std::int64_t group = node.int_attr("group", 1);
    // The test for group < 1 has to come first, as it keeps the remainder from dividing by zero.
    if (group < 1 || x[1] % group != 0) return std::unexpected(err(node, "channels do not divide into the groups"));
    ConvGeometry g;
    g.group = static_cast<std::size_t>(group);
    g.n = static_cast<std::size_t>(x[0]);
    g.c = static_cast<std::size_t>(x[1]);
    if (!transposed) {
        // Conv weights are laid out as [m, c / group, kernel...]. With 4 input channels and 2
        // groups, weights [6, 2, ...] fit because 2 * 2 = 4 and 6 divides by 2, giving 6 output
        // channels.
        if (w[1] * group != x[1] || w[0] % group != 0) return std::unexpected(err(node, "weights " + shape_text(w) + " do not fit input " + shape_text(x)));
        g.m = static_cast<std::size_t>(w[0]);
    } else {
        // Transposed weights swap the two roles: [c, m / group, kernel...]. With 4 input channels
        // and 2 groups, weights [4, 3, ...] give 3 * 2 = 6 output channels.
        if (w[0] != x[1]) return std::unexpected(err(node, "weights " + shape_text(w) + " do not fit input " + shape_text(x)));
        g.m = static_cast<std::size_t>(w[1] * group);
    }
    // The fallback 0 marks a kernel_shape that was not given; the size then comes from the weights
    // alone, which are used for the geometry in either case.
    auto ks = spatial_attr(node, "kernel_shape", sp, 0);
    auto strides = spatial_attr(node, "strides", sp, 1);
    auto dil = spatial_attr(node, "dilations", sp, 1);
    // Pads hold the begins of all spatial axes first and then the ends, so axis i has its pair at
    // i and i + sp.
    auto pads = spatial_attr(node, "pads", 2 * sp, 0);
    auto opad = spatial_attr(node, "output_padding", sp, 0);
    if (!ks) return std::unexpected(ks.error());
    if (!strides) return std::unexpected(strides.error());
    if (!dil) return std::unexpected(dil.error());
    if (!pads) return std::unexpected(pads.error());
    if (!opad) return std::unexpected(opad.error());
    for (std::size_t i = 0; i < sp; ++i) {
        if ((*ks)[i] != 0 && (*ks)[i] != w[2 + i]) return std::unexpected(err(node, "kernel_shape does not match the weights"));
        if ((*strides)[i] < 1 || (*dil)[i] < 1) return std::unexpected(err(node, "strides and dilations must be positive"));
        if ((*pads)[i] < 0 || (*pads)[i + sp] < 0 || (*opad)[i] < 0) return std::unexpected(err(node, "negative padding"));
        if (w[2 + i] < 1) return std::unexpected(err(node, "empty kernel"));
    }
    const std::string auto_pad = node.string_attr("auto_pad", "NOTSET");
    std::vector<std::int64_t> out_sp(sp);
    for (std::size_t i = 0; i < sp; ++i) {
        const std::int64_t in = x[2 + i], k = w[2 + i], s = (*strides)[i], d = (*dil)[i];
        // Input positions covered by one dilated kernel: 3 taps with dilation 2 reach over 2 * 2 +
        // 1 = 5.
        const std::int64_t extent = d * (k - 1) + 1;
        // These are references into the pads list, so pads derived from auto_pad or output_shape
        // replace the attribute's values and reach the geometry below.
        std::int64_t& pb = (*pads)[i];
        std::int64_t& pe = (*pads)[i + sp];
        if (!transposed) {
            if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
                // SAME pads until the output has ceil(in / s) positions. With in = 6, s = 2 and
                // extent 3, o is 3 and total is 2 * 2 + 3 - 6 = 1. SAME_UPPER puts the odd element
                // at the end (0, 1), SAME_LOWER at the beginning (1, 0).
                const std::int64_t o = (in + s - 1) / s;
                const std::int64_t total = std::max<std::int64_t>(0, (o - 1) * s + extent - in);
                pb = auto_pad == "SAME_UPPER" ? total / 2 : total - total / 2;
                pe = total - pb;
            } else if (auto_pad == "VALID") {
                pb = pe = 0;
            } else if (auto_pad != "NOTSET") {
                return std::unexpected(err(node, "auto_pad " + auto_pad + " is not supported"));
            }
            // The last valid start position of the kernel. It must be checked for being negative
            // before the division, which truncates toward zero and would turn -1 / 2 + 1 into an
            // output of 1.
            const std::int64_t span = in + pb + pe - extent;
            if (span < 0) return std::unexpected(err(node, "kernel larger than the padded input " + shape_text(x)));
            out_sp[i] = span / s + 1;
        } else {
            if (auto_pad != "NOTSET") return std::unexpected(err(node, "auto_pad " + auto_pad + " is not supported"));
            // Output size before cropping: each input step advances s and the last one adds a
            // whole extent. For in = 4, s = 2, extent 3 and output padding 1 this is 6 + 1 + 3 =
            // 10; pads of 1 and 1 leave 8.
            const std::int64_t full = s * (in - 1) + (*opad)[i] + extent;
            if (const auto* os = node.ints_attr("output_shape")) {
                if (os->size() != sp) return std::unexpected(err(node, "output_shape does not match the spatial rank"));
                // An explicit output_shape overrides the pads: what exceeds it is cropped, with
                // the odd element taken from the beginning. A full size of 10 and a requested 7
                // give pads 2 and 1.
                const std::int64_t total = full - (*os)[i];
                if (total < 0) return std::unexpected(err(node, "output_shape too large"));
                pb = total - total / 2;
                pe = total / 2;
            }
            out_sp[i] = full - pb - pe;
            if (out_sp[i] < 0) return std::unexpected(err(node, "padding larger than the output"));
        }
    }
    // The kernels read one bias value per output channel, so the count must match exactly.
    if (inputs.size() > 2 && inputs[2] && element_count(inputs[2]->shape) != static_cast<std::int64_t>(g.m))
        return std::unexpected(err(node, "bias does not match the output channels"));
    const std::size_t h = sp == 2 ? 0 : 1;  // index shift: a 1-D convolution has no height
    // With two spatial axes, axis 1 is element 1 of a list; with one, the shift of 1 makes it
    // element 0.
    auto at = [&](const std::vector<std::int64_t>& v, std::size_t axis) { return v[axis - h]; };
    if (sp == 2) {
        g.ih = static_cast<std::size_t>(x[2]), g.kh = static_cast<std::size_t>(w[2]), g.oh = static_cast<std::size_t>(out_sp[0]);
        g.sh = (*strides)[0], g.dh = (*dil)[0], g.pt = (*pads)[0], g.pb = (*pads)[2], g.oph = (*opad)[0];
    }
    g.iw = static_cast<std::size_t>(x.back()), g.kw = static_cast<std::size_t>(w.back()), g.ow = static_cast<std::size_t>(out_sp.back());
    // The left pad is the last of the begins and the right pad the last of the ends: elements 1
    // and 3 of four, or 0 and 1 of two.
    g.sw = at(*strides, 1), g.dw = at(*dil, 1), g.pl = (*pads)[sp - 1], g.pr = (*pads)[2 * sp - 1], g.opw = at(*opad, 1);
    g.out = {x[0], static_cast<std::int64_t>(g.m)};
    g.out.insert(g.out.end(), out_sp.begin(), out_sp.end());
    if (!element_count(g.out)) return std::unexpected(err(node, "output too large"));
    // The column buffer of im2col must stay within the executor's tensor limit too.
    if (!transposed && !element_count({static_cast<std::int64_t>(g.c / g.group), static_cast<std::int64_t>(g.kh * g.kw),
                                       static_cast<std::int64_t>(g.oh * g.ow)}))
        return std::unexpected(err(node, "convolution too large"));
    return g;
}

// Along the time axis a streamed convolution must see exactly its kernel's frames and emit one.
std::expected<void, std::string> check_time_axis(const CompileContext& ctx, const ConvGeometry& g, bool transposed) {
    // Only the time axis of the data input matters. Below 2 it is absent, the batch or the
    // channels, and the spatial geometry needs no check.
    const int t = ctx.in_time_axis.empty() ? -1 : ctx.in_time_axis[0];
    if (t < 2) return {};
    const bool height = ctx.inputs[0]->shape.size() == 4 && t == 2;
    const std::size_t in = height ? g.ih : g.iw, k = height ? g.kh : g.kw;
    const std::int64_t s = height ? g.sh : g.sw, d = height ? g.dh : g.dw;
    const std::int64_t p0 = height ? g.pt : g.pl, p1 = height ? g.pb : g.pr, op = height ? g.oph : g.opw;
    // A kernel of 3 frames with dilation 2 needs an input of exactly 5 frames; without padding and
    // with stride 1 it then yields one output frame. A transposed convolution spreads each frame
    // over its kernel, so there only a single tap is accepted, which by the same test means a
    // single input frame.
    const std::size_t extent = static_cast<std::size_t>(d) * (k - 1) + 1;
    if (s != 1 || p0 != 0 || p1 != 0 || op != 0 || extent != in || (transposed && k != 1))
        return std::unexpected(err(ctx.node, "convolution along the time axis needs a zero pad of its kernel's past frames in front"));
    return {};
}

// Reports only type and shape. Constant operands do not lead to a folded result here; the
// convolution still gets a kernel.
Result infer_conv(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    auto g = conv_geometry(node, inputs, false);
    if (!g) return std::unexpected(g.error());
    return std::vector<Value>{make_value(DataType::Float, g->out)};
}

Result infer_conv_transpose(const Node& node, std::span<const Value* const> inputs, std::int64_t) {
    auto g = conv_geometry(node, inputs, true);
    if (!g) return std::unexpected(g.error());
    return std::vector<Value>{make_value(DataType::Float, g->out)};
}

// Conv as one GEMM per group over an im2col matrix [cg·kh·kw][oh·ow]. When that matrix is the
// input itself (1 × 1 kernels, and a time kernel spanning the whole ring of frames) no copy is
// made; depthwise convolutions run directly.
class ConvKernel final : public Kernel {
public:
    // Does all the sizing, so run() works without allocating. The body reads g_ and not g, which
    // has been moved from.
    ConvKernel(const float* x, const float* w, const float* bias, float* y, ConvGeometry g)
        : x_(x), w_(w), bias_(bias), y_(y), g_(std::move(g)) {
        cg_ = g_.c / g_.group;
        mg_ = g_.m / g_.group;
        kdim_ = cg_ * g_.kh * g_.kw;
        pixels_ = g_.oh * g_.ow;
        // Each output column must be the input column of the same index for the input to serve as
        // the matrix.
        const bool width_direct = g_.kw == 1 && g_.sw == 1 && g_.pl == 0 && g_.pr == 0 && g_.ow == g_.iw;
        // Either the rows map one to one, or the kernel covers the full height and gives one row.
        // In the second case a channel's input rows lie in memory just as the matrix rows for its
        // taps do. Dilation needs no test: with kh equal to ih and no pads, a larger dilation
        // would already have failed as a kernel larger than the input.
        const bool height_direct = g_.pt == 0 && g_.pb == 0 && g_.sh == 1 &&
                                   ((g_.kh == 1 && g_.oh == g_.ih) || (g_.kh == g_.ih && g_.oh == 1));
        identity_ = width_direct && height_direct;
        // One input and one output channel per group. The identity case comes first because it
        // leaves cols_ empty and goes through the GEMM.
        depthwise_ = !identity_ && cg_ == 1 && mg_ == 1;
        if (identity_) return;
        // One segment per im2col row and output row: which input row it copies (or none) and the
        // range of output columns that fall inside the input.
        for (std::size_t c = 0; c < cg_; ++c)
            for (std::size_t a = 0; a < g_.kh; ++a)
                for (std::size_t b = 0; b < g_.kw; ++b)
                    for (std::size_t oy = 0; oy < g_.oh; ++oy) {
                        Segment seg;
                        // Input row that tap a reads for output row oy. Outside the input the
                        // segment keeps lo = hi = 0, and fill_columns writes the full row as
                        // zeros.
                        const std::int64_t iy = static_cast<std::int64_t>(oy) * g_.sh - g_.pt + static_cast<std::int64_t>(a) * g_.dh;
                        const std::int64_t shift = static_cast<std::int64_t>(b) * g_.dw - g_.pl;  // ix = ox * sw + shift
                        if (iy >= 0 && iy < static_cast<std::int64_t>(g_.ih)) {
                            // Narrows the columns to those whose source lies in the input. With iw
                            // = ow = 5, stride 1 and left pad 1, tap 0 has shift -1 and keeps
                            // columns 1 to 4, reading inputs 0 to 3; tap 2 has shift 1 and keeps
                            // columns 0 to 3, reading inputs 1 to 4.
                            std::int64_t lo = 0, hi = static_cast<std::int64_t>(g_.ow);
                            while (lo < hi && lo * g_.sw + shift < 0) ++lo;
                            while (hi > lo && (hi - 1) * g_.sw + shift >= static_cast<std::int64_t>(g_.iw)) --hi;
                            seg.lo = static_cast<std::size_t>(lo), seg.hi = static_cast<std::size_t>(hi);
                            // Relative to the group's first channel, so one segment list serves
                            // every batch and group. The sum is signed because shift may be
                            // negative; adding lo * sw brings it back into the row.
                            if (lo < hi) seg.src = static_cast<std::size_t>(static_cast<std::int64_t>((c * g_.ih + static_cast<std::size_t>(iy)) * g_.iw) + shift + lo * g_.sw);
                        }
                        // fill_columns finds its destination by advancing one output row per
                        // segment, so a segment is pushed even when it is empty, and the loop
                        // order above is the matrix layout.
                        segments_.push_back(seg);
                    }
        // One buffer for a single group, refilled for each group and batch.
        cols_.resize(kdim_ * pixels_);
    }

    void run() override {
        const std::size_t in_plane = g_.ih * g_.iw;
        for (std::size_t n = 0; n < g_.n; ++n) {
            for (std::size_t grp = 0; grp < g_.group; ++grp) {
                const float* xg = x_ + (n * g_.c + grp * cg_) * in_plane;
                float* yg = y_ + (n * g_.m + grp * mg_) * pixels_;
                const float* cols = identity_ ? xg : fill_columns(xg);
                if (depthwise_) {
                    run_depthwise(cols, grp, yg);
                    continue;
                }
                // The output rows have to hold the bias, or zero, before the product is
                // accumulated onto them; otherwise values from the previous run would remain.
                for (std::size_t m = 0; m < mg_; ++m) std::fill(yg + m * pixels_, yg + (m + 1) * pixels_, bias_ ? bias_[grp * mg_ + m] : 0.0f);
                kernels::gemm(mg_, pixels_, kdim_, w_ + grp * mg_ * kdim_, kdim_, cols, pixels_, yg, pixels_, true);
            }
        }
    }

private:
    struct Segment {
        std::size_t src = 0;  // input element of output column lo
        std::size_t lo = 0, hi = 0;
    };

    // Rebuilds the im2col matrix for one group: zeros up to lo, input values up to hi, zeros to
    // the end of the row. The zero parts are rewritten as well, so nothing of the previous group
    // survives.
    const float* fill_columns(const float* xg) {
        float* dst = cols_.data();
        for (const Segment& s : segments_) {
            std::fill(dst, dst + s.lo, 0.0f);
            const float* src = xg + s.src;
            if (g_.sw == 1) std::copy(src, src + (s.hi - s.lo), dst + s.lo);
            else for (std::size_t ox = s.lo; ox < s.hi; ++ox) dst[ox] = src[(ox - s.lo) * static_cast<std::size_t>(g_.sw)];
            std::fill(dst + s.hi, dst + g_.ow, 0.0f);
            dst += g_.ow;
        }
        return cols_.data();
    }

    // With one channel in and out, kdim_ is just the number of kernel taps. Each tap's matrix row
    // is scaled by its weight and added to the whole output plane, which first receives the bias.
    void run_depthwise(const float* cols, std::size_t grp, float* yg) {
        const float* w = w_ + grp * kdim_;
        const float b = bias_ ? bias_[grp] : 0.0f;
        for (std::size_t j = 0; j < pixels_; ++j) yg[j] = b;
        for (std::size_t t = 0; t < kdim_; ++t) kernels::axpy(pixels_, w[t], cols + t * pixels_, yg);
    }

    // The buffers are borrowed: the kernel keeps their addresses and never frees them, so they
    // must stay in place as long as it runs.
    const float* x_;
    const float* w_;
    const float* bias_;
    float* y_;
    ConvGeometry g_;
    std::size_t cg_ = 0, mg_ = 0, kdim_ = 0, pixels_ = 0;
    bool identity_ = false, depthwise_ = false;
    std::vector<Segment> segments_;
    std::vector<float> cols_;
};

std::expected<std::unique_ptr<Kernel>, std::string> compile_conv(const CompileContext& ctx, std::int64_t) {
    std::vector<const Value*> ins(ctx.inputs.begin(), ctx.inputs.end());
    auto g = conv_geometry(ctx.node, ins, false);
    if (!g) return std::unexpected(g.error());
    // The time axis is checked before the geometry is moved into the kernel.
    if (auto ok = check_time_axis(ctx, *g, false); !ok) return std::unexpected(ok.error());
    const bool has_bias = ctx.inputs.size() > 2 && ctx.inputs[2];
    return std::make_unique<ConvKernel>(ctx.in[0], ctx.in[1], has_bias ? ctx.in[2] : nullptr, ctx.out[0], std::move(*g));
}

// Scatters instead of gathering: each input element adds its product with the kernel to the output
// positions it reaches. It needs no column buffer, and overlapping contributions sum up in place.
class ConvTransposeKernel final : public Kernel {
public:
    ConvTransposeKernel(const float* x, const float* w, const float* bias, float* y, ConvGeometry g)
        : x_(x), w_(w), bias_(bias), y_(y), g_(std::move(g)) {}
    void run() override {
        const std::size_t cg = g_.c / g_.group, mg = g_.m / g_.group;
        const std::size_t out_plane = g_.oh * g_.ow, in_plane = g_.ih * g_.iw;
        for (std::size_t n = 0; n < g_.n; ++n) {
            float* yn = y_ + n * g_.m * out_plane;
            // Every contribution is added with +=, so the plane must start from the bias or zero
            // on each run.
            for (std::size_t m = 0; m < g_.m; ++m) std::fill(yn + m * out_plane, yn + (m + 1) * out_plane, bias_ ? bias_[m] : 0.0f);
            for (std::size_t grp = 0; grp < g_.group; ++grp)
                for (std::size_t c = 0; c < cg; ++c) {
                    const std::size_t ci = grp * cg + c;
                    const float* xc = x_ + (n * g_.c + ci) * in_plane;
                    for (std::size_t m = 0; m < mg; ++m) {
                        float* ym = yn + (grp * mg + m) * out_plane;
                        // Weights are indexed by input channel over all groups, then by output
                        // channel within the group, matching the [c, m / group, kh, kw] layout
                        // checked in conv_geometry.
                        const float* wk = w_ + (ci * mg + m) * g_.kh * g_.kw;
                        for (std::size_t iy = 0; iy < g_.ih; ++iy)
                            for (std::size_t a = 0; a < g_.kh; ++a) {
                                // Output row reached by tap a from input row iy. The top pad
                                // shifts it up, so with stride 2 and pad 1 the first tap of row 0
                                // lands at -1 and is cropped, while that of row 1 lands at 1.
                                const std::int64_t oy = static_cast<std::int64_t>(iy) * g_.sh - g_.pt + static_cast<std::int64_t>(a) * g_.dh;
                                if (oy < 0 || oy >= static_cast<std::int64_t>(g_.oh)) continue;
                                for (std::size_t ix = 0; ix < g_.iw; ++ix) {
                                    const float v = xc[iy * g_.iw + ix];
                                    for (std::size_t b = 0; b < g_.kw; ++b) {
                                        const std::int64_t ox = static_cast<std::int64_t>(ix) * g_.sw - g_.pl + static_cast<std::int64_t>(b) * g_.dw;
                                        if (ox < 0 || ox >= static_cast<std::int64_t>(g_.ow)) continue;
                                        ym[static_cast<std::size_t>(oy) * g_.ow + static_cast<std::size_t>(ox)] += v * wk[a * g_.kw + b];
                                    }
                                }
                            }
                    }
                }
        }
    }

private:
    const float* x_;
    const float* w_;
    const float* bias_;
    float* y_;
    ConvGeometry g_;
};

std::expected<std::unique_ptr<Kernel>, std::string> compile_conv_transpose(const CompileContext& ctx, std::int64_t) {
    std::vector<const Value*> ins(ctx.inputs.begin(), ctx.inputs.end());
    auto g = conv_geometry(ctx.node, ins, true);
    if (!g) return std::unexpected(g.error());
    if (auto ok = check_time_axis(ctx, *g, true); !ok) return std::unexpected(ok.error());
    const bool has_bias = ctx.inputs.size() > 2 && ctx.inputs[2];
    return std::make_unique<ConvTransposeKernel>(ctx.in[0], ctx.in[1], has_bias ? ctx.in[2] : nullptr, ctx.out[0], std::move(*g));
}

// The false is alias_output: both operators compute their output with a kernel of their own.
constexpr OpEntry CONV_OPS[] = {
    {"Conv", {infer_conv, compile_conv, false}},
    {"ConvTranspose", {infer_conv_transpose, compile_conv_transpose, false}},
};

}  // namespace

// The table has static storage, so pointers that find_op keeps into it stay valid for the whole
// program.
std::span<const OpEntry> conv_ops() { return CONV_OPS; }

}  // namespace hushwave::nn
