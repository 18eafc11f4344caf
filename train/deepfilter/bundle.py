"""The model bundle: config.ini and the gzip-compressed tar that carries it with the networks.

Layout (what the engine's loader expects): one gzip member whose header names
"DeepFilterNet3_onnx.tar"; inside, a ustar archive whose regular members "tmp/export/enc.onnx",
"tmp/export/erb_dec.onnx", "tmp/export/df_dec.onnx" and "tmp/export/config.ini" come in that
order, each preceded by a PAX extended header holding only its fractional modification time; no
directory members. Output is byte-for-byte reproducible for the same inputs.
"""

from __future__ import annotations

import configparser
import gzip
import io
import tarfile
from pathlib import Path

from .frontend import FrontEnd
from .modules import ModelParams

GZIP_NAME = "DeepFilterNet3_onnx.tar"
MEMBER_DIR = "tmp/export"
NETWORK_MEMBERS = ("enc.onnx", "erb_dec.onnx", "df_dec.onnx")
CONFIG_MEMBER = "config.ini"
MEMBER_ORDER = NETWORK_MEMBERS + (CONFIG_MEMBER,)
# Fixed timestamps keep the archive reproducible; the fraction makes tarfile write the PAX record.
MEMBER_MTIME = 1_767_225_600.25  # 2026-01-01T00:00:00.25Z
GZIP_MTIME = 1_767_225_600

MODEL_NAME = "deepfilternet3"

SECTION_ORDER = ("train", "distortion", "df", "deepfilternet", "localsnrloss", "maskloss",
                 "spectralloss", "dfalphaloss", "multiresspecloss", "optim", "sdrloss", "asrloss")

# Training-side sections. The engine reads none of them. A bundle states only what its training
# run recorded (`Trainer.training_keys`, carried in the checkpoint); without a run (random-init)
# or for a loss the run does not have, the neutral placeholders below: `factor = 0` for the loss
# sections this training has no such term for, and "none" where nothing was trained.
TRAINING_DEFAULTS: dict[str, dict[str, str]] = {
    "train": {},
    "distortion": {"mixtures": "none"},
    "localsnrloss": {"factor": "0"},
    "maskloss": {"factor": "0"},
    "spectralloss": {"factor_magnitude": "0", "factor_complex": "0"},
    "dfalphaloss": {"factor": "0"},
    "multiresspecloss": {"factor": "0", "factor_complex": "0"},
    "optim": {"optimizer": "none", "steps": "0"},
    "sdrloss": {"factor": "0"},
    "asrloss": {"factor": "0"},
}
def network_keys(p: ModelParams) -> dict[str, str]:
    """[deepfilternet]: the engine's `conv_lookahead` and `conv_ch`, plus the network sizes."""
    return {
        "conv_lookahead": str(FrontEnd.for_params(p).conv_lookahead),
        "conv_ch": str(p.conv_ch),
        "conv_kernel_t": str(p.conv_kernel_t),
        "df_pathway_kernel_t": str(p.df_pathway_kernel_t),
        "emb_hidden_dim": str(p.emb_hidden_dim),
        "enc_gru_layers": str(p.enc_gru_layers),
        "erb_dec_gru_layers": str(p.erb_dec_gru_layers),
        "df_dec_gru_layers": str(p.df_dec_gru_layers),
        "lin_groups": str(p.lin_groups),
        "enc_df_lin_groups": str(p.enc_df_lin_groups),
        "df_dec_in_groups": str(p.df_dec_in_groups),
        "df_pathway_groups": str(p.df_pathway_groups),
        # Outputs for frame t apply to the spectrum of frame t - conv_lookahead; the networks
        # themselves pad only the past.
        "pad_mode": "output",
    }


def df_keys(p: ModelParams) -> dict[str, str]:
    """[df]: signal-processing parameters that the engine reads."""
    fe = FrontEnd.for_params(p)
    return {
        "sr": str(fe.sr),
        "fft_size": str(fe.fft_size),
        "hop_size": str(fe.hop_size),
        "nb_erb": str(fe.nb_erb),
        "nb_df": str(fe.nb_df),
        "min_nb_erb_freqs": str(fe.min_nb_erb_freqs),
        "df_order": str(fe.df_order),
        "df_lookahead": str(fe.df_lookahead),
        "norm_tau": f"{fe.norm_tau:g}",
        "lsnr_max": f"{p.lsnr_max:g}",
        "lsnr_min": f"{p.lsnr_min:g}",
    }


def make_config(p: ModelParams, training: dict[str, dict[str, str]] | None = None) -> configparser.ConfigParser:
    """config.ini as a ConfigParser: all sections in bundle order; a training-side section given in
    `training` replaces the placeholder of that section ([df] and [deepfilternet] come from `p`)."""
    sections: dict[str, dict[str, str]] = {s: dict(TRAINING_DEFAULTS.get(s, {})) for s in SECTION_ORDER}
    for section, values in (training or {}).items():
        if section in ("df", "deepfilternet"):
            raise ValueError(f"[{section}] is derived from the model parameters")
        # a section the run recorded replaces its placeholders
        sections[section] = {k: str(v) for k, v in values.items()}
    sections["train"] = {"model": MODEL_NAME, **sections["train"]}
    sections["df"] = df_keys(p)
    sections["deepfilternet"] = network_keys(p)
    cfg = configparser.ConfigParser(interpolation=None)
    for section, values in sections.items():
        cfg[section] = values
    return cfg


def config_text(cfg: configparser.ConfigParser) -> bytes:
    out = io.StringIO()
    cfg.write(out)
    return out.getvalue().encode()


def params_from_config(cfg: configparser.ConfigParser) -> ModelParams:
    """The network sizes a bundle's config.ini describes (inverse of `make_config`)."""
    df, net = cfg["df"], cfg["deepfilternet"]
    return ModelParams(
        nb_erb=df.getint("nb_erb"), nb_df=df.getint("nb_df"), df_order=df.getint("df_order"),
        lsnr_min=df.getfloat("lsnr_min"), lsnr_max=df.getfloat("lsnr_max"),
        conv_ch=net.getint("conv_ch"), conv_kernel_t=net.getint("conv_kernel_t"),
        df_pathway_kernel_t=net.getint("df_pathway_kernel_t"),
        emb_hidden_dim=net.getint("emb_hidden_dim"), enc_gru_layers=net.getint("enc_gru_layers"),
        erb_dec_gru_layers=net.getint("erb_dec_gru_layers"),
        df_dec_gru_layers=net.getint("df_dec_gru_layers"), lin_groups=net.getint("lin_groups"),
        enc_df_lin_groups=net.getint("enc_df_lin_groups"),
        df_dec_in_groups=net.getint("df_dec_in_groups"),
        df_pathway_groups=net.getint("df_pathway_groups"),
    )


def bundle_bytes(networks: dict[str, bytes], config: bytes) -> bytes:
    """The gzip-compressed tar; `networks` maps "enc", "erb_dec", "df_dec" to ONNX bytes."""
    contents = {f"{k}.onnx": v for k, v in networks.items()}
    contents[CONFIG_MEMBER] = config
    tar_buf = io.BytesIO()
    with tarfile.open(fileobj=tar_buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name in MEMBER_ORDER:
            data = contents[name]
            info = tarfile.TarInfo(f"{MEMBER_DIR}/{name}")
            info.size = len(data)
            info.mtime = MEMBER_MTIME
            info.mode = 0o644
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            tar.addfile(info, io.BytesIO(data))
    gz_buf = io.BytesIO()
    with gzip.GzipFile(filename=GZIP_NAME, mode="wb", fileobj=gz_buf, compresslevel=9,
                       mtime=GZIP_MTIME) as gz:
        gz.write(tar_buf.getvalue())
    return gz_buf.getvalue()


def write_bundle(path: str | Path, networks: dict[str, bytes], config: bytes) -> int:
    data = bundle_bytes(networks, config)
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return len(data)


def read_bundle(path: str | Path) -> tuple[dict[str, bytes], configparser.ConfigParser]:
    """Members by last path component ("enc.onnx", ...) and the parsed config.ini."""
    members: dict[str, bytes] = {}
    with tarfile.open(path, mode="r:gz") as tar:
        for info in tar:
            members[info.name.rsplit("/", 1)[-1]] = tar.extractfile(info).read()
    cfg = configparser.ConfigParser(interpolation=None)
    cfg.read_string(members.get(CONFIG_MEMBER, b"").decode())
    return members, cfg
