/*
 * Prepares the encoder and the two decoders from a bundle and runs them one frame at a time.
 * DfPreparedNetworks::prepare declares input shapes from the configuration, adds a mask reduction
 * to the ERB decoder's graph if asked, and checks that the encoder's outputs fit the decoders.
 * DfNetworks is one stream over those shared networks: run_networks computes the features, steps
 * the encoder and lets its lsnr output decide which decoders run. Inputs and outputs are addressed
 * by position, so the declared lists and the copies in run_networks must keep the same order.
 */
#include "deepfilter/network_runner.h"

#include <algorithm>
#include <cmath>

#include "deepfilter/fatal.h"
#include "engine/frame.h"

namespace hushwave::deepfilter {
namespace {

using nn::Dim;
using nn::InputDecl;

// Encoder outputs in the order they are requested and in the order the decoders take them.
enum EncOut : std::size_t { E0, E1, E2, E3, EMB, C0, LSNR };
// Indexed by EncOut, so a name and its enumerator must hold the same position: ENC_OUTPUTS[EMB] is
// "emb", at 4.
const std::vector<std::string> ENC_OUTPUTS = {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"};

Dim d(std::size_t v) { return Dim::fixed(static_cast<std::int64_t>(v)); }
// The time axis is declared by name instead of by length, and the same name throughout makes it
// one axis for all inputs of a network.
Dim time_dim() { return Dim::named("S"); }

std::expected<std::size_t, std::string> read(const ConfigReader& c, const char* key) { return c.df_unsigned(key); }

// Loads `bytes` unless an edited graph is given; that graph is then moved from and `bytes` is not
// read. Errors get the network's name in front, as in "encoder: ...".
std::expected<std::shared_ptr<const nn::PreparedNet>, std::string> prepare_net(const char* what, const std::vector<std::byte>& bytes,
                                                                              nn::Graph* edited, const std::vector<InputDecl>& inputs,
                                                                              const std::vector<std::string>& outputs) {
    auto graph = edited ? std::expected<nn::Graph, std::string>(std::move(*edited)) : nn::load_model(bytes);
    if (!graph) return std::unexpected(std::string(what) + ": " + graph.error());
    auto net = nn::PreparedNet::prepare(std::move(*graph), inputs, outputs);
    if (!net) return std::unexpected(std::string(what) + ": " + net.error());
    return net;
}

// The ERB decoder's mask reduced over channels: the nodes "reduce_mask_max", or "reduce_mask_sum",
// "ch" (1/ch) and "reduce_mask_div_ch" for the mean. Returns the name of the new output.
std::string add_mask_reduction(nn::Graph& g, MaskReduction reduction, std::size_t channels) {
    // Makes a node reduce over axis 0, the channels. keepdims leaves that axis with size 1, so the
    // rank stays the same and the mask ends up with one row instead of ch.
    auto axes = [&](nn::Node& n) {
        // Reductions take their axes as an attribute up to opset 12 (ReduceSum up to 12, the others up to 17).
        const bool as_input = (n.op_type == "ReduceSum" && g.opset >= 13) || g.opset >= 18;
        // The two operators switch form at different opsets: at 13 the sum already takes its axes
        // as an input while the maximum still needs the attribute.
        if (as_input) {
            const std::string name = n.name + "_axes";
            // The name is built from the node's name, giving "reduce_mask_sum_axes" for the sum.
            g.initializers[name] = nn::Tensor::ints({1}, {0});
            n.inputs.push_back(name);
        } else {
            nn::Attribute a;
            a.kind = nn::Attribute::Kind::Ints;
            a.ints = {0};
            n.attributes["axes"] = a;
        }
        nn::Attribute keep;
        keep.kind = nn::Attribute::Kind::Int;
        keep.i = 1;
        n.attributes["keepdims"] = keep;
    };
    nn::Node reduce;
    reduce.op_type = reduction == MaskReduction::Max ? "ReduceMax" : "ReduceSum";
    reduce.name = reduction == MaskReduction::Max ? "reduce_mask_max" : "reduce_mask_sum";
    reduce.inputs = {"m"};
    // The node's name doubles as its output name, which the caller then requests from the network
    // in place of "m".
    reduce.outputs = {reduce.name};
    axes(reduce);
    // Appended at the end, after the node that produces "m", because ONNX lists nodes in
    // topological order. The constant and the product follow for the same reason.
    g.nodes.push_back(reduce);
    if (reduction == MaskReduction::Max) return reduce.name;

    nn::Node ch;
    ch.op_type = "Constant";
    ch.name = "ch";
    ch.outputs = {"ch"};
    nn::Attribute value;
    value.kind = nn::Attribute::Kind::Tensor;
    // The mean is the sum times 1/channels. With two channels the constant is 0.5, so gains 0.4
    // and 0.8 sum to 1.2 and give 0.6. The four axes of size 1 broadcast over the whole mask.
    value.t = nn::Tensor::floats({1, 1, 1, 1}, {1.0f / static_cast<float>(channels)});
    ch.attributes["value"] = value;
    g.nodes.push_back(ch);

    nn::Node div;
    div.op_type = "Mul";
    div.name = "reduce_mask_div_ch";
    div.inputs = {"reduce_mask_sum", "ch"};
    div.outputs = {"reduce_mask_div_ch"};
    g.nodes.push_back(div);
    return div.name;
}

// An empty shape counts as one value, a scalar, and a zero dimension makes the whole count zero.
std::size_t size_of(const nn::Shape& s) {
    std::size_t n = 1;
    for (auto v : s) n *= static_cast<std::size_t>(v);
    return n;
}

// Values of one frame of a prepared network's input or output i.
std::size_t values(const nn::PreparedNet& net, std::size_t i, bool input) {
    return size_of(input ? net.input_shape(i) : net.output_shape(i));
}

}  // namespace

// The feature buffers and the zero mask get their full size here, so that run_networks can fill
// and hand them out without allocating.
DfNetworks::DfNetworks(const DfPreparedNetworks& p)
    : enc_(p.enc), erb_dec_(p.erb_dec), df_dec_(p.df_dec), channels_(p.channels), nb_erb_(p.nb_erb), nb_df_(p.nb_df),
      mask_rows_(p.mask_rows), erb_feature_buf_(p.channels * p.nb_erb, 0.0f),
      complex_feature_buf_(p.channels * p.nb_df, Complex{0.0f, 0.0f}), zero_mask_(p.channels * p.nb_erb, 0.0f) {}

std::expected<DfNetworks, std::string> DfNetworks::prepare(const ModelBundle& bundle, const ConfigReader& config,
                                                           const DfRuntimeSettings& settings) {
    auto prepared = DfPreparedNetworks::prepare(bundle, config, settings);
    if (!prepared) return std::unexpected(prepared.error());
    return DfNetworks(*prepared);
}

std::expected<DfPreparedNetworks, std::string> DfPreparedNetworks::prepare(const ModelBundle& bundle, const ConfigReader& config,
                                                           const DfRuntimeSettings& settings) {
    const std::size_t ch = settings.channels;
    // Checked first, as the count becomes a dimension of each declared input and the divisor of
    // the mean mask.
    if (ch == 0) return std::unexpected(std::string("channels must be at least 1"));

    diagnostic("Start init encoder.");
    auto nb_erb = read(config, "nb_erb");
    if (!nb_erb) return std::unexpected(nb_erb.error());
    auto nb_df = read(config, "nb_df");
    if (!nb_df) return std::unexpected(nb_df.error());
    const std::vector<InputDecl> enc_in = {{"feat_erb", {d(ch), d(1), time_dim(), d(*nb_erb)}},
                                           {"feat_spec", {d(ch), d(2), time_dim(), d(*nb_df)}}};
    diagnostic("Declared encoder inputs {}", enc_in.size());
    auto enc = prepare_net("encoder", bundle.enc, nullptr, enc_in, ENC_OUTPUTS);
    if (!enc) return std::unexpected(enc.error());
    diagnostic("Init encoder");

    diagnostic("Start init ERB decoder.");
    nb_erb = read(config, "nb_erb");
    if (!nb_erb) return std::unexpected(nb_erb.error());
    auto conv_ch = config.net_unsigned("conv_ch");
    if (!conv_ch) return std::unexpected(conv_ch.error());
    // The inputs get narrower with depth. With nb_erb 32 and conv_ch 64, e0 has 32 bands, e1 16,
    // e2 and e3 8 each, and emb has 64 * 32 / 4 = 512 values. The divisions are integer ones.
    const std::size_t e = *nb_erb, c = *conv_ch;
    const std::vector<InputDecl> erb_in = {{"emb", {d(ch), time_dim(), d(c * e / 4)}},
                                           {"e3", {d(ch), d(c), time_dim(), d(e / 4)}},
                                           {"e2", {d(ch), d(c), time_dim(), d(e / 4)}},
                                           {"e1", {d(ch), d(c), time_dim(), d(e / 2)}},
                                           {"e0", {d(ch), d(c), time_dim(), d(e)}}};
    std::string mask_name = "m";
    // Just a start value; both branches below overwrite it.
    std::expected<std::shared_ptr<const nn::PreparedNet>, std::string> erb_dec = std::unexpected(std::string());
    if (settings.mask_reduction == MaskReduction::None) {
        erb_dec = prepare_net("ERB decoder", bundle.erb_dec, nullptr, erb_in, {mask_name});
    } else {
        // Loaded here instead of in prepare_net because the reduction nodes must be in the graph
        // before it is prepared. mask_name then changes to the new output.
        auto graph = nn::load_model(bundle.erb_dec);
        if (!graph) return std::unexpected("ERB decoder: " + graph.error());
        mask_name = add_mask_reduction(*graph, settings.mask_reduction, ch);
        erb_dec = prepare_net("ERB decoder", bundle.erb_dec, &*graph, erb_in, {mask_name});
    }
    if (!erb_dec) return std::unexpected(erb_dec.error());
    diagnostic("Init ERB decoder");

    diagnostic("Start init DF decoder.");
    nb_erb = read(config, "nb_erb");
    if (!nb_erb) return std::unexpected(nb_erb.error());
    nb_df = read(config, "nb_df");
    if (!nb_df) return std::unexpected(nb_df.error());
    conv_ch = config.net_unsigned("conv_ch");
    if (!conv_ch) return std::unexpected(conv_ch.error());
    // emb is declared with the same size as for the ERB decoder, since one encoder output feeds
    // both.
    const std::vector<InputDecl> df_in = {{"emb", {d(ch), time_dim(), d(*conv_ch * *nb_erb / 4)}},
                                          {"c0", {d(ch), d(*conv_ch), time_dim(), d(*nb_df)}}};
    auto df_dec = prepare_net("DF decoder", bundle.df_dec, nullptr, df_in, {"coefs"});
    if (!df_dec) return std::unexpected(df_dec.error());
    diagnostic("Init DF decoder");

    // The encoder's outputs feed the decoders as they are: their sizes must agree.
    const std::pair<std::size_t, std::size_t> erb_feeds[] = {{EMB, 0}, {E3, 1}, {E2, 2}, {E1, 3}, {E0, 4}};
    // Each pair is an encoder output and a decoder input position. The number of values is
    // compared, not the shape, because run_networks copies flat buffers: a larger output would be
    // written past the end of the decoder's input.
    for (auto [from, to] : erb_feeds)
        if (values(**enc, from, false) != values(**erb_dec, to, true))
            return std::unexpected("encoder output " + ENC_OUTPUTS[from] + " has " + std::to_string(values(**enc, from, false)) +
                                   " values, the ERB decoder takes " + std::to_string(values(**erb_dec, to, true)));
    const std::pair<std::size_t, std::size_t> df_feeds[] = {{EMB, 0}, {C0, 1}};
    for (auto [from, to] : df_feeds)
        if (values(**enc, from, false) != values(**df_dec, to, true))
            return std::unexpected("encoder output " + ENC_OUTPUTS[from] + " has " + std::to_string(values(**enc, from, false)) +
                                   " values, the DF decoder takes " + std::to_string(values(**df_dec, to, true)));
    // run_networks reads element 0 of this output on each frame, so at least one value must exist.
    if (values(**enc, LSNR, false) == 0) return std::unexpected(std::string("encoder output lsnr is empty"));
    // With two channels and 32 bands the mask must hold 64 values without a reduction and 32 with
    // one.
    const std::size_t mask_rows = settings.mask_reduction == MaskReduction::None ? ch : 1;
    if (values(**erb_dec, 0, false) != mask_rows * e)
        return std::unexpected("ERB decoder output " + mask_name + " has " + std::to_string(values(**erb_dec, 0, false)) +
                               " values, expected " + std::to_string(mask_rows * e));
    return DfPreparedNetworks{std::move(*enc), std::move(*erb_dec), std::move(*df_dec), ch, e, *nb_df, mask_rows};
}

std::expected<void, std::string> DfPreparedNetworks::check_coefs(std::size_t df_order) const {
    // For one channel, nb_df 96 and df_order 5 this is 1 * 96 * 5 * 2 = 960 values.
    const std::size_t want = channels * nb_df * df_order * 2;
    if (values(*df_dec, 0, false) != want)
        return std::unexpected("DF decoder output coefs has " + std::to_string(values(*df_dec, 0, false)) + " values, expected " +
                               std::to_string(want));
    return {};
}

FrameStages DfNetworks::run_networks(std::span<const Complex> spectrum, std::span<StftState> states, float alpha,
                                     const DfRuntimeSettings& settings) {
    const std::size_t bins = states[0].bins();
    require(spectrum.size() == channels_ * bins && states.size() == channels_, "run_networks: spectrum and states do not match the channels");
    // Each channel uses its own state and its own slice of the buffers, so running averages do not
    // mix. Both calls advance those averages, so a frame must pass through here once. The complex
    // feature takes just the lowest nb_df bins.
    for (std::size_t c = 0; c < channels_; ++c) {
        const auto spec = spectrum.subspan(c * bins, bins);
        states[c].erb_feature(spec, alpha, std::span(erb_feature_buf_).subspan(c * nb_erb_, nb_erb_));
        states[c].complex_feature(spec.first(nb_df_), alpha, std::span(complex_feature_buf_).subspan(c * nb_df_, nb_df_));
    }
    // The buffer's layout already matches feat_erb, so a plain copy is enough.
    std::copy(erb_feature_buf_.begin(), erb_feature_buf_.end(), enc_.input(0).begin());
    // feat_spec is complex_feature_buf [ch, 1, nb_df, 2] with its axes permuted (0, 3, 1, 2): [ch, 2, 1, nb_df].
    const std::span<float> feat_spec = enc_.input(1);
    // Real and imaginary parts become separate planes. With nb_df 96, bin 3 of channel 1 is read
    // at 99; its real part goes to 2 * 96 + 3 = 195 and its imaginary part to 3 * 96 + 3 = 291.
    for (std::size_t c = 0; c < channels_; ++c)
        for (std::size_t k = 0; k < nb_df_; ++k) {
            feat_spec[(c * 2 + 0) * nb_df_ + k] = complex_feature_buf_[c * nb_df_ + k].re;
            feat_spec[(c * 2 + 1) * nb_df_ + k] = complex_feature_buf_[c * nb_df_ + k].im;
        }
    enc_.step();

    FrameStages stages;
    stages.lsnr = enc_.output(LSNR)[0];
    const float lsnr = stages.lsnr;
    // A NaN lsnr lies inside every range.
    const bool erb_stage = !(lsnr < settings.min_lsnr_db) && !(lsnr > settings.max_erb_lsnr_db);
    // The DF stage runs only together with the ERB stage. With limits -10, 30 (ERB) and 20 (DF),
    // an lsnr of 5 runs both decoders, 25 the ERB decoder alone, and 35 or -15 neither.
    const bool df_stage = erb_stage && !(lsnr > settings.max_df_lsnr_db);
    diagnostic("lsnr {} erb {} df {}", lsnr, erb_stage, df_stage);

    if (erb_stage) {
        const std::size_t feeds[] = {EMB, E3, E2, E1, E0};
        // This order must match the ERB decoder's declared inputs: emb, e3, e2, e1, e0.
        for (std::size_t i = 0; i < 5; ++i) std::ranges::copy(enc_.output(feeds[i]), erb_dec_.input(i).begin());
        erb_dec_.step();
        stages.has_mask = true;
        stages.mask = erb_dec_.output(0);
        stages.mask_rows = mask_rows_;
    } else if (lsnr < settings.min_lsnr_db) {
        // Below the minimum the frame gets zero gains without running a decoder. The zero mask has
        // a row per channel even when the network's own mask is reduced, so mask_rows can change
        // from frame to frame. Above the ERB limit neither branch is taken and the stages carry no
        // mask.
        stages.has_mask = true;
        stages.mask = zero_mask_;
        stages.mask_rows = channels_;
    }
    // A decoder that is not needed is not stepped, so its run state stays as its last active frame
    // left it.
    if (df_stage) {
        std::ranges::copy(enc_.output(EMB), df_dec_.input(0).begin());
        std::ranges::copy(enc_.output(C0), df_dec_.input(1).begin());
        df_dec_.step();
        stages.has_coefs = true;
        stages.coefs = df_dec_.output(0);
    }
    return stages;
}

// The zero mask is left out because nothing writes to it. The StftStates passed to run_networks
// belong to the caller and have to be reset separately.
void DfNetworks::reset() {
    enc_.reset();
    erb_dec_.reset();
    df_dec_.reset();
    std::ranges::fill(erb_feature_buf_, 0.0f);
    std::ranges::fill(complex_feature_buf_, Complex{0.0f, 0.0f});
}

}  // namespace hushwave::deepfilter
