"""Who speaks in each corpus file, and the speaker-disjoint train/validation split.

Speakers come from the package paths (voice directories, language directories, file-name
suffixes). Speakers are then joined into groups whenever they could be the same person:

* the same voice name in two packages or languages (the Asterisk English and Spanish
  prompts are both read by Allison);
* the same language in different packages (a translator often records several programs of
  one desktop suite);
* every voice of a package whose voice actors are not documented per voice (Hedgewars
  voice packs, 0 A.D. civilisations);
* byte-identical source files.

Validation takes whole groups, so no speaker can be on both sides.
"""

import hashlib
import itertools
import re
from collections import defaultdict

# (speaker, language) per package; the language is the join key across packages.
_TUX_DESC = re.compile(r"_desc_?([A-Za-z@_]*)\.ogg$")
_FILLETS_CHAR = re.compile(r"^[a-z0-9]+-([a-z]+)-")
# Packages whose voices may share actors: merged into one group each.
_MERGE_PACKAGE = ("hedgewars-data", "0ad-data")
_HEDGEWARS_LANG = {"Default_es": "es", "Default_pl": "pl", "Default_ru": "ru",
                   "Default_uk": "uk", "Russian": "ru", "Russian_pl": "pl"}


def _lang(code: str) -> str:
    return code.split("_")[0].split("@")[0].lower() or "en"


def speaker_of(package: str, path: str) -> tuple[str, str]:
    """Returns (speaker, language) for a speech file given its package and installed path."""
    parts = path.split("!")[0].strip("/").split("/")
    member = path.split("!")[1] if "!" in path else ""
    name = parts[-1]
    if package.startswith("tuxpaint"):
        m = _TUX_DESC.search(name)
        lang = m.group(1) if m and m.group(1) else "en"
        return f"tuxpaint/{lang}", _lang(lang)
    if package == "klettres-data":
        lang = parts[parts.index("klettres") + 1]
        return f"klettres/{lang}", _lang(lang)
    if package == "ktuberling-data":
        i = parts.index("sounds")
        lang = parts[i + 1] if len(parts) > i + 2 else "en"
        return f"ktuberling/{lang}", _lang(lang)
    if package == "hedgewars-data":
        pack = parts[parts.index("voices") + 1]
        return f"hedgewars/{pack}", _HEDGEWARS_LANG.get(pack, "en")
    if package == "gcin-voice":
        # 3.ogg and 5.ogg are two different readers (see the package's copyright file)
        return f"gcin/{name.split('.')[0]}", "zh"
    if package == "0ad-data":
        m = member.split("/")
        civ = m[2] if len(m) > 2 else "global"
        sex = "female" if "female" in m[-1] else ("male" if "male" in m[-1] else "other")
        return f"0ad/{civ}/{sex}", f"0ad-{civ}"
    if package.startswith("fillets-ng-data-"):
        lang = package.rsplit("-", 1)[1]
        m = _FILLETS_CHAR.match(name) or re.match(r"^([a-z]+)-", name)
        char = m.group(1) if m and m.group(1) in ("m", "v") else "other"
        return f"fillets/{lang}/{char}", _lang(lang)
    if package.startswith("festvox-"):
        voice = parts[parts.index("voices") + 2]
        return f"festvox/{voice}", package.split("-", 1)[1]
    if package.startswith("asterisk-core-sounds-"):
        voice = parts[parts.index("sounds") + 1]          # e.g. es_MX_f_Allison
        fields = voice.split("_")
        who = fields[-1] if len(fields) >= 4 else voice
        return f"asterisk/{who}", _lang(voice)
    return package, package


class _UnionFind:
    def __init__(self):
        self.parent = {}

    def find(self, a):
        self.parent.setdefault(a, a)
        while self.parent[a] != a:
            self.parent[a] = self.parent[self.parent[a]]
            a = self.parent[a]
        return a

    def union(self, a, b):
        ra, rb = self.find(a), self.find(b)
        if ra != rb:
            self.parent[max(ra, rb)] = min(ra, rb)


def speech_groups(rows):
    """rows: iterable of (key, package, path, source_hash). Returns {key: (speaker, group)}.

    The group name lists the languages it spans, e.g. "en+es+pl+ru+uk".
    """
    uf = _UnionFind()
    info = {}
    by_hash = defaultdict(list)
    for key, package, path, digest in rows:
        speaker, lang = speaker_of(package, path)
        info[key] = (speaker, lang)
        uf.union("spk:" + speaker, "lang:" + lang)
        if package in _MERGE_PACKAGE:
            uf.union("spk:" + speaker, "pkg:" + package)
        if digest:
            by_hash[digest].append(speaker)
    for speakers in by_hash.values():
        for s in speakers[1:]:
            uf.union("spk:" + speakers[0], "spk:" + s)
    langs = defaultdict(set)
    for speaker, lang in info.values():
        langs[uf.find("spk:" + speaker)].add(lang)
    names = {root: "+".join(sorted(ls)) for root, ls in langs.items()}
    return {k: (spk, names[uf.find("spk:" + spk)]) for k, (spk, _) in info.items()}


def choose_validation(seconds_by_group: dict[str, dict[str, float]], fraction: float = 0.1,
                      max_groups: int = 4) -> set[str]:
    """Picks the set of whole groups whose share of every list is closest to `fraction`.

    seconds_by_group: {group: {list: seconds}}. Groups holding more than 2.5x the fraction
    of any list are never chosen (validation must not take away a dominant group).
    Exhaustive over small combinations; deterministic.
    """
    lists = sorted({l for d in seconds_by_group.values() for l in d})
    total = {l: sum(d.get(l, 0.0) for d in seconds_by_group.values()) for l in lists}
    share = {g: {l: d.get(l, 0.0) / total[l] for l in lists if total[l] > 0}
             for g, d in seconds_by_group.items()}
    cand = sorted(g for g, s in share.items() if all(v <= 2.5 * fraction for v in s.values()))
    best, best_cost = set(), float("inf")
    for k in range(1, max_groups + 1):
        for combo in itertools.combinations(cand, k):
            cost = sum((sum(share[g].get(l, 0.0) for g in combo) - fraction) ** 2
                       for l in lists if total[l] > 0)
            if cost < best_cost - 1e-12:
                best, best_cost = set(combo), cost
    return best


_VARIANT = re.compile(r"(_fast|_f|_sd|_full|-\d)$")


def noise_family(path: str) -> str:
    """Files that are versions of one recording (a track and its fast version, a key's press
    and release) share a family and land on the same side of the split."""
    p = path.replace("!", "/")
    d, _, name = p.rpartition("/")
    stem = name.rsplit(".", 1)[0].lower()
    return d + "/" + _VARIANT.sub("", stem)


def noise_category(package: str, path: str) -> str:
    parts = path.replace("!", "/").split("/")
    if package == "bucklespring-data":
        return "keyboard"
    if len(parts) >= 2 and parts[-2].lower() == "music":
        return "music"
    return "ambience"


def noise_validation(items, fraction: float = 0.1) -> set[str]:
    """items: iterable of (family, category, seconds). Per category, families in a fixed
    hash order go to validation until they hold `fraction` of the category's seconds."""
    fam_sec = defaultdict(float)
    fam_cat = {}
    for fam, cat, sec in items:
        fam_sec[fam] += sec
        fam_cat[fam] = cat
    chosen = set()
    for cat in sorted(set(fam_cat.values())):
        fams = sorted((f for f in fam_sec if fam_cat[f] == cat),
                      key=lambda f: hashlib.sha1(f.encode()).hexdigest())
        total = sum(fam_sec[f] for f in fams)
        got = 0.0
        for f in fams:
            if got >= fraction * total:
                break
            if got + fam_sec[f] > 2 * fraction * total:
                continue                      # one long track would overshoot: take the next
            chosen.add(f)
            got += fam_sec[f]
    return chosen
