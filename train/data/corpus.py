"""Layout of the converted corpus: where it lives and how its manifest is read and written.

    <corpus_dir>/manifest.tsv                   one row per file (columns below)
    <corpus_dir>/audio/<list>/<package>/<id>.wav  48 kHz mono float32 WAV
    <corpus_dir>/ATTRIBUTION.md                 packages used and their licenses
"""

import csv
import os
from dataclasses import dataclass, fields
from pathlib import Path

DEFAULT_CACHE = "/var/cache/hushwave/corpus"
# The corpus lists: shared/data/corpus in the folder "shared" beside the checkout (the project's
# shared files), or $HUSHWAVE_CORPUS_LISTS.
DEFAULT_LISTS = os.environ.get("HUSHWAVE_CORPUS_LISTS",
                               str(Path(__file__).resolve().parents[2].parent / "shared" / "data" / "corpus"))
LISTS = ("train_speech", "bandlimited_speech", "train_noise")
SPEECH_LISTS = ("train_speech", "bandlimited_speech")


def cache_dir() -> Path:
    """The converted corpus: $HUSHWAVE_CACHE, else /var/cache/hushwave/corpus."""
    return Path(os.environ.get("HUSHWAVE_CACHE", DEFAULT_CACHE))


@dataclass
class Entry:
    id: str
    list: str          # train_speech | bandlimited_speech | train_noise
    split: str         # train | valid
    group: str         # unit of the validation split (speech: connected speakers/languages)
    speaker: str       # finest identity the package paths give (speech); file family (noise)
    category: str      # speech | music | keyboard | ambience
    package: str
    source: str        # the list row: package:/path[!member]
    src_sr: int
    src_ch: int
    seconds: float     # after conversion
    band_hz: float     # highest frequency with content
    path: str          # relative to the corpus directory


_FIELDS = [f.name for f in fields(Entry)]
_TYPES = {f.name: f.type for f in fields(Entry)}


def write_manifest(path: Path, entries: list[Entry]) -> None:
    tmp = Path(str(path) + ".tmp")
    with open(tmp, "w", newline="", encoding="utf-8") as fh:
        w = csv.writer(fh, delimiter="\t", lineterminator="\n")
        w.writerow(_FIELDS)
        for e in entries:
            w.writerow([f"{v:.3f}" if isinstance(v, float) else v
                        for v in (getattr(e, k) for k in _FIELDS)])
    os.replace(tmp, path)


def read_manifest(path: Path) -> list[Entry]:
    conv = {"int": int, "float": float, "str": str, int: int, float: float, str: str}
    out = []
    with open(path, newline="", encoding="utf-8") as fh:
        r = csv.DictReader(fh, delimiter="\t")
        for row in r:
            out.append(Entry(**{k: conv[_TYPES[k]](row[k]) for k in _FIELDS}))
    return out
