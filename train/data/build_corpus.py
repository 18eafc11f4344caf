"""Builds the 48 kHz mono float32 training corpus from the three source lists.

    /usr/bin/python3 -m train.data.build_corpus [--cache DIR] [--lists DIR] [--package P ...]

For each Debian package named in the lists: `apt-get download` it (never installed),
`dpkg-deb -x` it, convert every listed file (zip members too) to 48 kHz mono float32 WAV,
keep its copyright file, then delete the .deb and the extracted tree. Packages already
converted are skipped, so the command can be rerun after an interruption. Finally the
speaker-disjoint split is computed and manifest.tsv and ATTRIBUTION.md are written.

Decoding: libsndfile (python3-soundfile) reads the WAV, FLAC and Ogg Vorbis files;
the Asterisk prompts are raw G.722, decoded with Debian's libspandsp2.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile
from collections import defaultdict
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import soundfile

from . import audio_io, speakers
from .corpus import DEFAULT_LISTS, LISTS, SPEECH_LISTS, Entry, cache_dir, write_manifest

VALID_FRACTION = 0.1
BAND_METHOD = 2      # version of audio_io.estimate_band_hz the stored band_hz values come from


@dataclass(frozen=True)
class Row:
    list: str
    package: str
    path: str          # installed path, may end in !member
    sr: int
    ch: int
    seconds: float

    @property
    def source(self) -> str:
        return f"{self.package}:{self.path}"

    @property
    def id(self) -> str:
        return hashlib.sha1(self.source.encode("utf-8")).hexdigest()[:16]

    @property
    def rel_audio(self) -> str:
        return f"audio/{self.list}/{self.package}/{self.id}.wav"


def read_lists(list_dir: Path) -> list[Row]:
    rows = []
    for name in LISTS:
        with open(list_dir / f"{name}.tsv", encoding="utf-8") as fh:
            header = fh.readline()
            if not header.startswith("package:path"):
                raise ValueError(f"{name}.tsv: unexpected header {header!r}")
            for line in fh:
                if not line.strip():
                    continue
                src, sr, ch, sec = line.rstrip("\n").split("\t")
                package, path = src.split(":", 1)
                rows.append(Row(name, package, path, int(sr), int(ch), float(sec)))
    return rows


def log(msg: str) -> None:
    print(time.strftime("%H:%M:%S"), msg, flush=True)


def _resolve(root: Path, path: str) -> Path:
    """Resolves an installed path inside an extracted tree, following symlinks (absolute
    ones relative to the tree root, as dpkg would have installed them)."""
    parts = [p for p in path.strip("/").split("/") if p]
    cur = root
    hops = 0
    while parts:
        nxt = cur / parts.pop(0)
        if nxt.is_symlink():
            hops += 1
            if hops > 40:
                raise OSError(f"symlink loop at {path}")
            target = os.readlink(nxt)
            rest = [p for p in target.split("/") if p] + parts
            if target.startswith("/"):
                cur, parts = root, rest
            else:
                parts = rest
            continue
        if nxt.name == "..":
            cur = cur.parent if cur != root else root
        elif nxt.name != ".":
            cur = nxt
    return cur


def _run(cmd, cwd=None):
    res = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if res.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {res.stderr.strip()[-500:]}")
    return res.stdout


def _licenses(copyright_text: str) -> list[str]:
    found = []
    for m in re.finditer(r"^License:[ \t]*(\S.*)$", copyright_text, re.M):
        lic = m.group(1).strip()
        if lic not in found:
            found.append(lic)
    if not found:
        for pat, name in ((r"GNU General Public License", "GPL (see copyright text)"),
                          (r"Creative Commons", "Creative Commons (see copyright text)"),
                          (r"Redistribution and use in source and binary", "BSD-style")):
            if re.search(pat, copyright_text):
                found.append(name)
    return found


def convert_package(package: str, rows: list[Row], cache: Path) -> None:
    """Downloads and unpacks one package, converts its listed files, removes the download."""
    work = cache / "work" / package
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    try:
        t0 = time.time()
        _run(["apt-get", "download", package], cwd=work)
        debs = sorted(work.glob("*.deb"))
        if len(debs) != 1:
            raise RuntimeError(f"apt-get download {package}: expected one .deb, got {debs}")
        deb = debs[0]
        version = _run(["dpkg-deb", "-f", str(deb), "Version"]).strip()
        log(f"{package} {version}: downloaded {deb.stat().st_size / 1e6:.0f} MB "
            f"in {time.time() - t0:.0f} s")
        root = work / "root"
        _run(["dpkg-deb", "-x", str(deb), str(root)])
        deb.unlink()                         # the tree is all we need from here on
        convert_tree(package, version, root, rows, cache)
        log(f"{package}: done in {time.time() - t0:.0f} s")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def convert_tree(package: str, version: str, root: Path, rows: list[Row], cache: Path) -> dict:
    """Converts the listed files of an unpacked package; writes packages/<package>.json."""
    doc = _resolve(root, f"/usr/share/doc/{package}/copyright")
    copyright_text = doc.read_text(encoding="utf-8", errors="replace") if doc.is_file() else ""
    (cache / "licenses").mkdir(parents=True, exist_ok=True)
    (cache / "licenses" / f"{package}.copyright").write_text(copyright_text, encoding="utf-8")

    zips = {}
    meta, failures, empty = [], [], []
    for row in rows:
        try:
            file_path, _, member = row.path.partition("!")
            real = _resolve(root, file_path)
            if member:
                if real not in zips:
                    zips[real] = zipfile.ZipFile(real)
                data = zips[real].read(member)
            else:
                data = real.read_bytes()
            digest = hashlib.sha1(data).hexdigest()
            x, sr = audio_io.decode(data, member or file_path)
            if x.shape[0] == 0:
                # a few listed files really are empty (the list says 0.000 s)
                empty.append(row.source)
                log(f"  empty {row.source} (list: {row.seconds:.3f} s)")
                continue
            src_ch = x.shape[1]
            y = audio_io.resample(audio_io.to_mono(x), sr)
            band = audio_io.estimate_band_hz(y, audio_io.SAMPLE_RATE, sr)
            seconds = y.size / audio_io.SAMPLE_RATE
            if abs(seconds - row.seconds) > 0.05 + 0.01 * row.seconds or sr != row.sr:
                log(f"  note {row.source}: {sr} Hz {seconds:.3f} s, list says "
                    f"{row.sr} Hz {row.seconds:.3f} s")
            out = cache / row.rel_audio
            out.parent.mkdir(parents=True, exist_ok=True)
            tmp = out.with_suffix(".tmp.wav")
            soundfile.write(tmp, y, audio_io.SAMPLE_RATE, subtype="FLOAT")
            os.replace(tmp, out)
            meta.append({"id": row.id, "list": row.list, "source": row.source,
                         "src_sr": sr, "src_ch": src_ch, "seconds": round(seconds, 4),
                         "band_hz": round(band, 1), "sha1": digest,
                         "peak": round(float(np.abs(y).max()), 5)})
        except Exception as exc:  # one unreadable file must not stop the corpus
            failures.append({"source": row.source, "error": f"{type(exc).__name__}: {exc}"})
            log(f"  FAILED {row.source}: {type(exc).__name__}: {exc}")
    for z in zips.values():
        z.close()
    info = {"package": package, "version": version, "licenses": _licenses(copyright_text),
            "band_method": BAND_METHOD, "files": meta, "failures": failures, "empty": empty}
    (cache / "packages").mkdir(exist_ok=True)
    _write_json(cache / "packages" / f"{package}.json", info)
    log(f"{package}: {len(meta)} files, {sum(m['seconds'] for m in meta) / 60:.1f} min, "
        f"{len(empty)} empty, {len(failures)} failed")
    return info


def _write_json(path: Path, obj) -> None:
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps(obj, ensure_ascii=False, indent=1), encoding="utf-8")
    os.replace(tmp, path)


def refresh_bands(cache: Path) -> None:
    """Recomputes band_hz from the converted audio for packages converted with an older
    estimator, so a better estimate needs no new download."""
    for p in sorted((cache / "packages").glob("*.json")):
        info = json.loads(p.read_text(encoding="utf-8"))
        if info.get("band_method") == BAND_METHOD:
            continue
        t0 = time.time()
        for m in info["files"]:
            rel = f"audio/{m['list']}/{info['package']}/{m['id']}.wav"
            y, _ = soundfile.read(cache / rel, dtype="float32")
            m["band_hz"] = round(audio_io.estimate_band_hz(y, audio_io.SAMPLE_RATE, m["src_sr"]), 1)
        info["band_method"] = BAND_METHOD
        _write_json(p, info)
        log(f"{info['package']}: band edges re-estimated in {time.time() - t0:.0f} s")


def _package_done(package: str, rows: list[Row], cache: Path) -> bool:
    pkg_json = cache / "packages" / f"{package}.json"
    if not pkg_json.exists():
        return False
    info = json.loads(pkg_json.read_text(encoding="utf-8"))
    have = {m["id"] for m in info["files"]} | {
        hashlib.sha1(f["source"].encode()).hexdigest()[:16] for f in info["failures"]} | {
        hashlib.sha1(src.encode()).hexdigest()[:16] for src in info.get("empty", [])}
    if any(r.id not in have for r in rows):
        return False
    return all((cache / r.rel_audio).exists() for r in rows if r.id in
               {m["id"] for m in info["files"]})


def finish(rows: list[Row], cache: Path, repo_attribution: Path | None) -> list[Entry]:
    """Computes the split from everything converted so far; writes manifest and attribution."""
    infos = {}
    for p in sorted((cache / "packages").glob("*.json")):
        info = json.loads(p.read_text(encoding="utf-8"))
        infos[info["package"]] = info
    meta = {m["id"]: m for info in infos.values() for m in info["files"]}
    by_id = {r.id: r for r in rows}
    done = [r for r in rows if r.id in meta]

    groups = speakers.speech_groups(
        (r.id, r.package, r.path, meta[r.id]["sha1"]) for r in done if r.list in SPEECH_LISTS)
    sec_by_group = defaultdict(lambda: defaultdict(float))
    for rid, (_, group) in groups.items():
        sec_by_group[group][by_id[rid].list] += meta[rid]["seconds"]
    valid_groups = speakers.choose_validation(sec_by_group, VALID_FRACTION)

    noise = [r for r in done if r.list == "train_noise"]
    valid_fams = speakers.noise_validation(
        (speakers.noise_family(r.path), speakers.noise_category(r.package, r.path),
         meta[r.id]["seconds"]) for r in noise)

    # Band-limited files: the lower of the file's own edge and its speaker's lower-quartile
    # edge. Per file, resampling images above a recording's real edge (tuxpaint's Greek:
    # content to 7.3 kHz, images up to 17 kHz) can hide the cliff in half of the files;
    # one speaker's files share a recording chain. Too low only wastes some target band;
    # too high would teach the models to remove real high-band speech.
    edges = defaultdict(list)
    for r in done:
        if r.list == "bandlimited_speech":
            edges[groups[r.id][0]].append(meta[r.id]["band_hz"])
    speaker_edge = {spk: float(np.percentile(v, 25)) for spk, v in edges.items()}

    entries = []
    for r in done:
        m = meta[r.id]
        band = m["band_hz"]
        if r.list == "bandlimited_speech":
            band = min(band, speaker_edge[groups[r.id][0]])
        if r.list in SPEECH_LISTS:
            speaker, group = groups[r.id]
            split = "valid" if group in valid_groups else "train"
            category = "speech"
        else:
            speaker = group = speakers.noise_family(r.path)
            category = speakers.noise_category(r.package, r.path)
            split = "valid" if group in valid_fams else "train"
        entries.append(Entry(id=r.id, list=r.list, split=split, group=group, speaker=speaker,
                             category=category, package=r.package, source=r.source,
                             src_sr=m["src_sr"], src_ch=m["src_ch"], seconds=m["seconds"],
                             band_hz=band, path=r.rel_audio))
    write_manifest(cache / "manifest.tsv", entries)

    text = attribution_text(entries, infos)
    (cache / "ATTRIBUTION.md").write_text(text, encoding="utf-8")
    if repo_attribution is not None:
        repo_attribution.write_text(text, encoding="utf-8")
    summary = summarize(entries, infos, valid_groups)
    (cache / "SUMMARY.txt").write_text(summary, encoding="utf-8")
    print(summary, flush=True)
    return entries


def attribution_text(entries: list[Entry], infos: dict) -> str:
    seconds = defaultdict(lambda: defaultdict(float))
    for e in entries:
        seconds[e.package][e.list] += e.seconds
    lines = [
        "# Training audio attribution",
        "",
        "Hushwave's models are trained and validated on audio taken from these Debian 12",
        "packages (files listed in the corpus lists, converted to 48 kHz mono). Keep this",
        "file beside every model trained on the corpus. The full copyright file of each",
        "package is in the corpus cache under licenses/<package>.copyright and in the",
        "package itself at /usr/share/doc/<package>/copyright.",
        "",
        "| package | version | used as | minutes | licenses in the package's copyright file |",
        "|---|---|---|---|---|",
    ]
    for pkg in sorted(seconds):
        info = infos.get(pkg, {})
        used = ", ".join(f"{l.replace('_', ' ')}" for l in LISTS if seconds[pkg].get(l))
        mins = sum(seconds[pkg].values()) / 60
        lic = "; ".join(info.get("licenses", [])) or "see copyright file"
        lines.append(f"| {pkg} | {info.get('version', '?')} | {used} | {mins:.1f} | {lic} |")
    lines += ["", "Synthetic material (coloured noise, hum, fans, room responses) is generated",
              "by train/data/mixer.py and carries no third-party rights.", ""]
    return "\n".join(lines)


def summarize(entries: list[Entry], infos: dict, valid_groups: set[str]) -> str:
    tab = defaultdict(float)
    for e in entries:
        tab[(e.list, e.split)] += e.seconds
    out = ["corpus hours by list and split:"]
    for l in LISTS:
        tr, va = tab[(l, "train")] / 3600, tab[(l, "valid")] / 3600
        share = va / (tr + va) if tr + va else 0.0
        out.append(f"  {l:20s} train {tr:6.2f} h  valid {va:5.2f} h  ({100 * share:.1f} % valid)")
    spk = {e.speaker for e in entries if e.category == "speech"}
    grp = defaultdict(float)
    for e in entries:
        if e.category == "speech":
            grp[e.group] += e.seconds
    out.append(f"speech: {len(spk)} speakers in {len(grp)} groups; validation groups: "
               + ", ".join(sorted(valid_groups)))
    for g, s in sorted(grp.items(), key=lambda kv: -kv[1]):
        out.append(f"  {'valid' if g in valid_groups else 'train'} {s / 60:7.1f} min  {g}")
    cats = defaultdict(float)
    for e in entries:
        if e.list == "train_noise":
            cats[(e.category, e.split)] += e.seconds
    out.append("noise minutes by category (train/valid): " + ", ".join(
        f"{c} {cats[(c, 'train')] / 60:.1f}/{cats[(c, 'valid')] / 60:.1f}"
        for c in sorted({c for c, _ in cats})))
    fails = [f["source"] for i in infos.values() for f in i["failures"]]
    empty = [s for i in infos.values() for s in i.get("empty", [])]
    out.append(f"files: {len(entries)} converted, {len(empty)} empty in their package, "
               f"{len(fails)} failed")
    out += [f"  failed: {s}" for s in fails]
    return "\n".join(out) + "\n"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cache", type=Path, default=None,
                    help="output directory (default $HUSHWAVE_CACHE or /var/cache/hushwave/corpus)")
    ap.add_argument("--lists", type=Path, default=Path(DEFAULT_LISTS),
                    help=f"folder of the corpus lists (default {DEFAULT_LISTS}: shared/data/corpus "
                         "beside the checkout, or $HUSHWAVE_CORPUS_LISTS)")
    ap.add_argument("--package", action="append", default=[],
                    help="convert only these packages (repeatable); the manifest still "
                         "covers everything converted so far")
    ap.add_argument("--no-repo-attribution", action="store_true",
                    help="do not copy ATTRIBUTION.md into train/data/")
    args = ap.parse_args(argv)

    missing = [n for n in LISTS if not (args.lists / f"{n}.tsv").is_file()]
    if missing:
        ap.error(f"no corpus lists in {args.lists} (missing {', '.join(m + '.tsv' for m in missing)}): "
                 "put the project's shared folder beside the checkout, or name the folder with --lists")
    cache = args.cache or cache_dir()
    cache.mkdir(parents=True, exist_ok=True)
    rows = read_lists(args.lists)
    by_pkg = defaultdict(list)
    for r in rows:
        by_pkg[r.package].append(r)
    wanted = args.package or sorted(by_pkg, key=lambda p: (-len(by_pkg[p]), p))
    unknown = [p for p in wanted if p not in by_pkg]
    if unknown:
        ap.error(f"not in the lists: {', '.join(unknown)}")

    t0 = time.time()
    for i, pkg in enumerate(wanted, 1):
        if _package_done(pkg, by_pkg[pkg], cache):
            log(f"[{i}/{len(wanted)}] {pkg}: cached")
            continue
        log(f"[{i}/{len(wanted)}] {pkg}: {len(by_pkg[pkg])} files")
        try:
            convert_package(pkg, by_pkg[pkg], cache)
        except Exception as exc:
            log(f"{pkg}: FAILED {type(exc).__name__}: {exc}")
    shutil.rmtree(cache / "work", ignore_errors=True)
    log(f"conversion finished in {(time.time() - t0) / 60:.1f} min")
    refresh_bands(cache)

    repo_attr = None if args.no_repo_attribution else Path(__file__).with_name("ATTRIBUTION.md")
    entries = finish(rows, cache, repo_attr)
    have = {e.id for e in entries}
    missing = [r for r in rows if r.id not in have and r.seconds > 0]
    if missing:
        log(f"{len(missing)} listed files are not in the corpus yet, e.g. {missing[0].source}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
