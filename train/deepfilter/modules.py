"""The three DeepFilterNet networks (encoder, ERB decoder, DF decoder) and their building blocks.

Tensor layout follows the engine: batch = audio channels, time is axis 2 of the 4-D feature maps
([batch, channels, time, freq]) and axis 1 of the 3-D embeddings ([batch, time, features]).
Every network is causal: the only layers that span time are convolutions behind a zero pad of
(kernel - 1) frames on the past side, and GRUs. So output frame t depends on input frames <= t,
and a streaming executor can run the exported graphs one frame at a time with persistent state.

The look-ahead of the engine (`conv_lookahead`, `df_lookahead`) is not inside the networks: the
engine applies the outputs for frame t to the spectrum it analysed `conv_lookahead` frames earlier.
"""

from __future__ import annotations

import math
from dataclasses import asdict, dataclass, fields

import torch
import torch.nn.functional as F
from torch import Tensor, nn

ENC_INPUTS = ("feat_erb", "feat_spec")
ENC_OUTPUTS = ("e0", "e1", "e2", "e3", "emb", "c0", "lsnr")
ERB_DEC_INPUTS = ("emb", "e3", "e2", "e1", "e0")
ERB_DEC_OUTPUTS = ("m",)
DF_DEC_INPUTS = ("emb", "c0")
DF_DEC_OUTPUTS = ("coefs", "df_alpha")  # the engine requests only `coefs`


@dataclass(frozen=True)
class ModelParams:
    """Sizes of the networks; the defaults are the shipped model."""

    nb_erb: int = 32
    nb_df: int = 96
    conv_ch: int = 64
    df_order: int = 5
    conv_kernel_t: int = 3  # time taps of the first encoder convolutions
    df_pathway_kernel_t: int = 5  # time taps of the DF decoder's c0 pathway
    emb_hidden_dim: int = 256  # GRU width of all three networks
    enc_gru_layers: int = 1
    erb_dec_gru_layers: int = 2
    df_dec_gru_layers: int = 2
    lin_groups: int = 16  # grouped linear layers around the GRUs
    enc_df_lin_groups: int = 32  # grouped linear of the encoder's df path
    df_dec_in_groups: int = 8  # grouped linear in front of the DF decoder's GRUs
    df_pathway_groups: int = 2
    lsnr_min: float = -15.0
    lsnr_max: float = 35.0

    @property
    def emb_dim(self) -> int:
        return self.conv_ch * self.nb_erb // 4

    @classmethod
    def from_dict(cls, values: dict) -> "ModelParams":
        known = {f.name for f in fields(cls)}
        return cls(**{k: v for k, v in values.items() if k in known})

    def to_dict(self) -> dict:
        return asdict(self)


# ---------------------------------------------------------------------------------------------
# Export forms: reshapes, time pads and GRUs as single ONNX nodes


class _OnnxReshapeKeep(torch.autograd.Function):
    """Reshape whose ONNX form is one Reshape with a constant target: 0 keeps an input axis."""

    @staticmethod
    def forward(ctx, x: Tensor, keep: int, tail: tuple) -> Tensor:  # noqa: ARG004
        return x.reshape(tuple(x.shape[:keep]) + tuple(tail))

    @staticmethod
    def symbolic(g, x, keep: int, tail: tuple):
        tail = list(tail)
        if -1 not in tail:
            tail[0] = -1  # implied by the others; PyTorch's shape inference wants a -1 beside a 0
        shape = torch.tensor([0] * keep + tail, dtype=torch.int64)
        return g.op("Reshape", x, g.op("Constant", value_t=shape))


def reshape_keep(x: Tensor, keep: int, tail: tuple[int, ...]) -> Tensor:
    """Keeps the first `keep` axes (batch, time) and reshapes the rest to `tail` (-1 allowed).

    The exported graph gets a constant shape with 0 for the kept axes, so the symbolic time axis
    needs no Shape/Gather/Concat arithmetic.
    """
    if torch.onnx.is_in_onnx_export():
        return _OnnxReshapeKeep.apply(x, keep, tuple(tail))
    return x.reshape(tuple(x.shape[:keep]) + tuple(tail))


class _OnnxGru(torch.autograd.Function):
    """One GRU layer as a single ONNX GRU node: linear_before_reset = 1, no initial state input
    (zero initial state), input [time, batch, in], output Y [time, 1, batch, hidden]."""

    @staticmethod
    def forward(ctx, x, w, r, b, hidden: int):  # noqa: ARG004
        # Shape-only stand-in; the exported node computes the real thing.
        return x.new_zeros(x.shape[0], 1, x.shape[1], hidden)

    @staticmethod
    def symbolic(g, x, w, r, b, hidden: int):
        return g.op("GRU", x, w, r, b, hidden_size_i=hidden, linear_before_reset_i=1, outputs=1)


def _torch_gate_to_onnx(t: Tensor, hidden: int) -> Tensor:
    # PyTorch stacks the gates as (reset, update, new); ONNX wants (update, reset, hidden).
    r, z, n = t.split(hidden, dim=0)
    return torch.cat([z, r, n], dim=0)


class Gru(nn.Module):
    """Stacked GRU over [batch, time, features] with zero initial state, output of the last layer.
    While `carrying` (see `set_carry`), each call starts from the state the previous call ended in."""

    def __init__(self, input_size: int, hidden_size: int, num_layers: int):
        super().__init__()
        self.hidden_size = hidden_size
        self.gru = nn.GRU(input_size, hidden_size, num_layers=num_layers, batch_first=True)
        self.carrying = False
        self.carried: Tensor | None = None

    def forward(self, x: Tensor) -> Tensor:
        if torch.onnx.is_in_onnx_export():
            return self._export_forward(x)
        y, h = self.gru(x, self.carried if self.carrying else None)
        if self.carrying:
            self.carried = h.detach()
        return y

    def _export_forward(self, x: Tensor) -> Tensor:
        h = self.hidden_size
        y = x.permute(1, 0, 2)  # [time, batch, in]
        for layer in range(self.gru.num_layers):
            w = _torch_gate_to_onnx(getattr(self.gru, f"weight_ih_l{layer}"), h).unsqueeze(0)
            r = _torch_gate_to_onnx(getattr(self.gru, f"weight_hh_l{layer}"), h).unsqueeze(0)
            b = torch.cat(
                [
                    _torch_gate_to_onnx(getattr(self.gru, f"bias_ih_l{layer}"), h),
                    _torch_gate_to_onnx(getattr(self.gru, f"bias_hh_l{layer}"), h),
                ]
            ).unsqueeze(0)
            y = _OnnxGru.apply(y, w, r, b, h).squeeze(1)  # [time, batch, hidden]
        return y.permute(1, 0, 2)


# ---------------------------------------------------------------------------------------------
# Building blocks


class _OnnxTimePad(torch.autograd.Function):
    """Exports as one Pad node (mode "constant", value 0) with constant pads."""

    @staticmethod
    def forward(ctx, x: Tensor, frames: int) -> Tensor:  # noqa: ARG004
        return F.pad(x, (0, 0, frames, 0))

    @staticmethod
    def symbolic(g, x, frames: int):
        pads = torch.tensor([0, 0, frames, 0, 0, 0, 0, 0], dtype=torch.int64)
        return g.op("Pad", x, g.op("Constant", value_t=pads), mode_s="constant")


class TimePad(nn.Module):
    """Prepends `frames` zero frames along time (axis 2) of a [batch, channels, time, freq] map.
    While `carrying` (see `set_carry`), it prepends the last frames of the previous call instead."""

    def __init__(self, frames: int):
        super().__init__()
        self.frames = frames
        self.carrying = False
        self.carried: Tensor | None = None

    def forward(self, x: Tensor) -> Tensor:
        if torch.onnx.is_in_onnx_export():
            return _OnnxTimePad.apply(x, self.frames)
        if self.carrying and self.carried is not None:
            x = torch.cat([self.carried, x], dim=2)
        else:
            x = F.pad(x, (0, 0, self.frames, 0))
        if self.carrying:
            self.carried = x[:, :, -self.frames:].detach()
        return x


def set_carry(nets: dict, on: bool) -> None:
    """on: every time-spanning layer (time pads, GRUs) carries its state from one call to the next,
    so consecutive segments of the same sequences run as the whole sequence would (truncated
    back-propagation: the carried state is detached); off: each call starts from zeros. Either way
    the carried state is cleared."""
    for net in nets.values():
        for m in net.modules():
            if isinstance(m, (TimePad, Gru)):
                m.carrying, m.carried = on, None


class CausalConv(nn.Sequential):
    """Zero pad of (kernel_t - 1) past frames, then a convolution spanning kernel_t frames."""

    def __init__(self, in_ch: int, out_ch: int, kernel: tuple[int, int], *, groups: int = 1,
                 bias: bool = True, freq_stride: int = 1):
        kt, kf = kernel
        layers: list[nn.Module] = []
        if kt > 1:
            layers.append(TimePad(kt - 1))
        layers.append(nn.Conv2d(in_ch, out_ch, (kt, kf), stride=(1, freq_stride),
                                padding=(0, kf // 2), groups=groups, bias=bias))
        super().__init__(*layers)


class SeparableConv(nn.Module):
    """Depthwise 1 x k convolution over frequency (optionally strided or transposed, no bias),
    pointwise 1 x 1 convolution with bias, ReLU."""

    def __init__(self, ch: int, *, freq_stride: int = 1, transposed: bool = False):
        super().__init__()
        if transposed:
            self.depthwise = nn.ConvTranspose2d(ch, ch, (1, 3), stride=(1, freq_stride),
                                                padding=(0, 1), output_padding=(0, freq_stride - 1),
                                                groups=ch, bias=False)
        else:
            self.depthwise = nn.Conv2d(ch, ch, (1, 3), stride=(1, freq_stride), padding=(0, 1),
                                       groups=ch, bias=False)
        self.pointwise = nn.Conv2d(ch, ch, 1)

    def forward(self, x: Tensor) -> Tensor:
        return F.relu(self.pointwise(self.depthwise(x)))


class GroupedLinear(nn.Module):
    """Block-diagonal linear layer without bias over the last axis of [batch, time, in_features]:
    the axis is split into `groups` equal parts, each mapped by its own weight [in/g, out/g]
    (Einsum "btgi,gih->btgh"), and the parts are joined again."""

    def __init__(self, in_features: int, out_features: int, groups: int):
        super().__init__()
        assert in_features % groups == 0 and out_features % groups == 0
        self.groups = groups
        self.in_per_group = in_features // groups
        self.out_per_group = out_features // groups
        self.weight = nn.Parameter(torch.empty(groups, self.in_per_group, self.out_per_group))
        self.reset_parameters()

    def reset_parameters(self) -> None:
        bound = 1.0 / math.sqrt(self.in_per_group)
        nn.init.uniform_(self.weight, -bound, bound)

    def forward(self, x: Tensor) -> Tensor:
        x = reshape_keep(x, 2, (self.groups, self.in_per_group))
        x = torch.einsum("btgi,gih->btgh", x, self.weight)
        return reshape_keep(x, 2, (-1,))


def to_time_major(x: Tensor) -> Tensor:
    """[batch, ch, time, freq] -> [batch, time, freq * ch] (index freq * ch + channel)."""
    return reshape_keep(x.permute(0, 2, 3, 1), 2, (-1,))


def from_time_major(x: Tensor, freq: int, ch: int) -> Tensor:
    """[batch, time, freq * ch] -> [batch, ch, time, freq]; inverse of `to_time_major`."""
    return reshape_keep(x, 2, (freq, ch)).permute(0, 3, 1, 2)


# ---------------------------------------------------------------------------------------------
# Networks


class Encoder(nn.Module):
    """feat_erb [b, 1, S, nb_erb], feat_spec [b, 2, S, nb_df] ->
    e0 [b, C, S, nb_erb], e1 [b, C, S, nb_erb/2], e2, e3 [b, C, S, nb_erb/4],
    emb [b, S, C*nb_erb/4], c0 [b, C, S, nb_df], lsnr [b, S, 1] (dB, within lsnr_min .. lsnr_max)."""

    input_names = ENC_INPUTS
    output_names = ENC_OUTPUTS
    head_modules = ("lsnr_fc",)

    def __init__(self, p: ModelParams = ModelParams()):
        super().__init__()
        self.p = p
        c, kt = p.conv_ch, p.conv_kernel_t
        self.erb_conv0 = CausalConv(1, c, (kt, 3))
        self.erb_conv1 = SeparableConv(c, freq_stride=2)
        self.erb_conv2 = SeparableConv(c, freq_stride=2)
        self.erb_conv3 = SeparableConv(c, freq_stride=1)
        self.df_conv0 = CausalConv(2, c, (kt, 3), groups=2, bias=False)
        self.df_conv0_pw = nn.Conv2d(c, c, 1)
        self.df_conv1 = SeparableConv(c, freq_stride=2)
        df_flat = c * ((p.nb_df + 1) // 2)
        self.df_fc_emb = GroupedLinear(df_flat, p.emb_dim, p.enc_df_lin_groups)
        self.emb_in = GroupedLinear(p.emb_dim, p.emb_hidden_dim, p.lin_groups)
        self.emb_gru = Gru(p.emb_hidden_dim, p.emb_hidden_dim, p.enc_gru_layers)
        self.emb_out = GroupedLinear(p.emb_hidden_dim, p.emb_dim, p.lin_groups)
        self.lsnr_fc = nn.Linear(p.emb_dim, 1)

    def forward(self, feat_erb: Tensor, feat_spec: Tensor):
        e0 = F.relu(self.erb_conv0(feat_erb))
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = F.relu(self.df_conv0_pw(self.df_conv0(feat_spec)))
        c1 = self.df_conv1(c0)
        cemb = F.relu(self.df_fc_emb(to_time_major(c1)))
        emb = to_time_major(e3) + cemb
        emb = F.relu(self.emb_in(emb))
        emb = self.emb_gru(emb)
        emb = F.relu(self.emb_out(emb))
        lsnr = torch.sigmoid(self.lsnr_fc(emb)) * (self.p.lsnr_max - self.p.lsnr_min) + self.p.lsnr_min
        return e0, e1, e2, e3, emb, c0, lsnr


class SkipPathway(nn.Module):
    """Depthwise 1 x 1 convolution with bias and ReLU: how an encoder map enters the ERB decoder."""

    def __init__(self, ch: int):
        super().__init__()
        self.conv = nn.Conv2d(ch, ch, 1, groups=ch)

    def forward(self, x: Tensor) -> Tensor:
        return F.relu(self.conv(x))


class ErbDecoder(nn.Module):
    """emb, e3, e2, e1, e0 (as the encoder makes them) -> m [b, 1, S, nb_erb], band gains 0 .. 1."""

    input_names = ERB_DEC_INPUTS
    output_names = ERB_DEC_OUTPUTS
    head_modules = ("conv0_out",)

    def __init__(self, p: ModelParams = ModelParams()):
        super().__init__()
        self.p = p
        c = p.conv_ch
        self.emb_in = GroupedLinear(p.emb_dim, p.emb_hidden_dim, p.lin_groups)
        self.emb_gru = Gru(p.emb_hidden_dim, p.emb_hidden_dim, p.erb_dec_gru_layers)
        self.emb_out = GroupedLinear(p.emb_hidden_dim, p.emb_dim, p.lin_groups)
        self.path3 = SkipPathway(c)
        self.conv3 = SeparableConv(c)
        self.path2 = SkipPathway(c)
        self.convt2 = SeparableConv(c, freq_stride=2, transposed=True)
        self.path1 = SkipPathway(c)
        self.convt1 = SeparableConv(c, freq_stride=2, transposed=True)
        self.path0 = SkipPathway(c)
        self.conv0_out = nn.Conv2d(c, 1, (1, 3), padding=(0, 1))

    def forward(self, emb: Tensor, e3: Tensor, e2: Tensor, e1: Tensor, e0: Tensor) -> Tensor:
        x = F.relu(self.emb_in(emb))
        x = self.emb_gru(x)
        x = F.relu(self.emb_out(x))
        x = from_time_major(x, self.p.nb_erb // 4, self.p.conv_ch)
        x = self.conv3(x + self.path3(e3))
        x = self.convt2(x + self.path2(e2))
        x = self.convt1(x + self.path1(e1))
        return torch.sigmoid(self.conv0_out(x + self.path0(e0)))


class DfDecoder(nn.Module):
    """emb, c0 -> coefs [b, S, nb_df, 2*df_order] (tap i as (re, im) at 2i, 2i+1; tap 0 is the
    oldest frame) and df_alpha [b, S, 1] in 0 .. 1 (a per-frame weight of the deep filter, used
    only by training)."""

    input_names = DF_DEC_INPUTS
    output_names = DF_DEC_OUTPUTS
    head_modules = ("out", "pathway_pw", "alpha_fc")

    def __init__(self, p: ModelParams = ModelParams()):
        super().__init__()
        self.p = p
        h = p.emb_hidden_dim
        self.emb_in = GroupedLinear(p.emb_dim, h, p.df_dec_in_groups)
        self.gru = Gru(h, h, p.df_dec_gru_layers)
        self.skip = GroupedLinear(p.emb_dim, h, p.lin_groups)
        self.out = GroupedLinear(h, p.nb_df * 2 * p.df_order, p.lin_groups)
        self.alpha_fc = nn.Linear(h, 1)
        taps = 2 * p.df_order
        self.pathway = CausalConv(p.conv_ch, taps, (p.df_pathway_kernel_t, 1),
                                  groups=p.df_pathway_groups, bias=False)
        self.pathway_pw = nn.Conv2d(taps, taps, 1)

    def forward(self, emb: Tensor, c0: Tensor):
        x = F.relu(self.emb_in(emb))
        x = self.gru(x)
        alpha = torch.sigmoid(self.alpha_fc(x))
        x = x + self.skip(emb)
        out = torch.tanh(self.out(x))
        out = reshape_keep(out, 2, (self.p.nb_df, 2 * self.p.df_order))
        path = F.relu(self.pathway_pw(self.pathway(c0)))
        return out + path.permute(0, 2, 3, 1), alpha


NETWORKS = {"enc": Encoder, "erb_dec": ErbDecoder, "df_dec": DfDecoder}


def copy_newest_taps(dst: DfDecoder, src: DfDecoder) -> None:
    """Warm start of a DF decoder of another filter order from a trained one: the layers both have
    are copied, the taps of the output layer and the channels of the c0 pathway aligned on the
    newest frame (the look-ahead end); taps the source lacks keep their initial draw. The pathway's
    grouped convolution assigns output channels to input halves by position, so a few of its
    channels change halves: an approximation for training to absorb."""
    o_s, o_d = src.p.df_order, dst.p.df_order
    n = min(o_s, o_d)
    with torch.no_grad():
        src_params = dict(src.named_parameters())
        for name, q in dst.named_parameters():
            if q.shape == src_params[name].shape:
                q.copy_(src_params[name])
        g, ipg = dst.out.weight.shape[:2]
        bins = dst.p.nb_df // g
        w_d = dst.out.weight.view(g, ipg, bins, o_d, 2)
        w_s = src.out.weight.view(g, ipg, bins, o_s, 2)
        w_d[:, :, :, o_d - n:] = w_s[:, :, :, o_s - n:]
        cd, cs = slice(2 * (o_d - n), 2 * o_d), slice(2 * (o_s - n), 2 * o_s)
        dst.pathway[-1].weight[cd] = src.pathway[-1].weight[cs]
        dst.pathway_pw.weight[cd] = 0.0  # the newest taps hear only the channels the source had
        dst.pathway_pw.weight[cd, cd] = src.pathway_pw.weight[cs, cs]
        dst.pathway_pw.bias[cd] = src.pathway_pw.bias[cs]


def _fan_in(m: nn.Module) -> int:
    if isinstance(m, GroupedLinear):
        return m.in_per_group
    if isinstance(m, nn.ConvTranspose2d):  # weight [in, out / groups, kh, kw]
        return m.weight.shape[1] * m.weight.shape[2] * m.weight.shape[3]
    return m.weight[0].numel()


def init_weights(net: nn.Module) -> None:
    """Initial weights of an untrained network: hidden convolutions and grouped linear layers
    uniform with variance 1/fan_in (activations keep their scale through the stack), the output
    layers (`head_modules`), GRUs, dense layers and all biases as PyTorch draws them (within
    +-1/sqrt(fan_in)). Outputs then sit in their working ranges: gains near 0.5, taps of order 1,
    lsnr varying by a few dB with the input."""
    heads = set(getattr(net, "head_modules", ()))
    for name, m in net.named_modules():
        if isinstance(m, (nn.Conv2d, nn.ConvTranspose2d, nn.GRU, nn.Linear, GroupedLinear)):
            m.reset_parameters()
            if name not in heads and isinstance(m, (nn.Conv2d, nn.ConvTranspose2d, GroupedLinear)):
                bound = math.sqrt(3.0 / _fan_in(m))
                nn.init.uniform_(m.weight, -bound, bound)


def build_networks(p: ModelParams = ModelParams(), seed: int | None = None) -> dict[str, nn.Module]:
    """The three networks, keyed by their bundle member stem ("enc", "erb_dec", "df_dec").

    With a seed, weights are drawn from a private generator state, so the result does not depend
    on earlier random draws in the process.
    """
    nets: dict[str, nn.Module] = {}
    with torch.random.fork_rng(devices=[]):
        if seed is not None:
            torch.manual_seed(seed)
        for key, cls in NETWORKS.items():
            net = cls(p)
            init_weights(net)
            nets[key] = net.eval()
    return nets
