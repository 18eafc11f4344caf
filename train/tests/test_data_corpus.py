import ctypes
import io
import os
import zipfile

import numpy as np
import pytest
import soundfile

from train.data import audio_io, build_corpus, speakers
from train.data.corpus import read_manifest

SR = 48000


@pytest.mark.parametrize("src_sr", [8000, 11025, 16000, 22050, 44100])
def test_resampler_keeps_tone_clean(src_sr):
    f = 1000.0
    n = src_sr
    x = np.sin(2 * np.pi * f * np.arange(n) / src_sr)
    y = audio_io.resample(x, src_sr)
    assert y.size == SR
    ideal = np.sin(2 * np.pi * f * np.arange(SR) / SR)
    mid = slice(SR // 10, -SR // 10)                      # away from the edge transients
    err = np.mean((y[mid] - ideal[mid]) ** 2) / np.mean(ideal[mid] ** 2)
    assert 10 * np.log10(err) < -80


def test_downmix_averages_but_survives_phase_inverted_stereo():
    rng = np.random.default_rng(0)
    left = rng.standard_normal(1000)
    both = np.stack([left, 0.5 * left], axis=1)
    np.testing.assert_allclose(audio_io.to_mono(both), 0.75 * left, rtol=1e-6)
    inverted = np.stack([left, -0.98 * left], axis=1)
    np.testing.assert_allclose(audio_io.to_mono(inverted), left, rtol=1e-6)


def test_g722_decoder_round_trip():
    lib = ctypes.CDLL("libspandsp.so.2")
    lib.g722_encode_init.restype = ctypes.c_void_p
    lib.g722_encode_init.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    lib.g722_encode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
    lib.g722_encode_free.argtypes = [ctypes.c_void_p]
    pcm = (8000 * np.sin(2 * np.pi * 440 * np.arange(16000) / 16000)).astype(np.int16)
    st = lib.g722_encode_init(None, 64000, 0)
    buf = np.zeros(pcm.size, dtype=np.uint8)
    n = lib.g722_encode(st, buf.ctypes.data, pcm.ctypes.data, pcm.size)
    lib.g722_encode_free(st)
    x, sr = audio_io.decode(buf[:n].tobytes(), "prompt.g722")
    assert sr == 16000 and x.shape == (16000, 1)
    spectrum = np.abs(np.fft.rfft(x[:, 0]))
    assert np.argmax(spectrum) == 440
    assert np.sqrt(np.mean(x[2000:, 0] ** 2)) == pytest.approx(8000 / 32768 / np.sqrt(2), rel=0.1)


def test_band_estimate_finds_the_cliff_not_the_noise_floor():
    rng = np.random.default_rng(1)
    pink = np.cumsum(rng.standard_normal(2 * SR)) * 1e-3          # steep but gradual fall-off
    pink -= np.convolve(pink, np.ones(64) / 64, mode="same")
    assert audio_io.estimate_band_hz(pink, SR, 44100) == 22050
    narrow = audio_io.resample(rng.standard_normal(32000) * 0.1, 16000)
    assert 7000 < audio_io.estimate_band_hz(narrow, SR, 16000) <= 8000
    # a codec's hiss 70 dB down above the edge is not content
    floor = narrow + 0.1 * 10 ** (-70 / 20) * rng.standard_normal(narrow.size)
    assert 7000 < audio_io.estimate_band_hz(floor, SR, 44100) <= 8000


SPEECH_ROWS = [  # (package, path) as they appear in the lists
    ("asterisk-core-sounds-en-g722", "/usr/share/asterisk/sounds/en_US_f_Allison/vm-deleted.g722"),
    ("asterisk-core-sounds-es-g722", "/usr/share/asterisk/sounds/es_MX_f_Allison/vm-deleted.g722"),
    ("asterisk-core-sounds-it-g722", "/usr/share/asterisk/sounds/it_IT_m_Carlo/vm-deleted.g722"),
    ("tuxpaint-stamps-default", "/usr/share/tuxpaint/stamps/animals/birds/owl_desc_ru.ogg"),
    ("klettres-data", "/usr/share/klettres/ru/alpha/a-1.ogg"),
    ("tuxpaint-stamps-default", "/usr/share/tuxpaint/stamps/animals/birds/owl_desc_ro.ogg"),
    ("hedgewars-data", "/usr/share/games/hedgewars/Data/Sounds/voices/Pirate/Drat.ogg"),
    ("hedgewars-data", "/usr/share/games/hedgewars/Data/Sounds/voices/Default_uk/Drat.ogg"),
    ("ktuberling-data", "/usr/share/ktuberling/sounds/uk/eye.ogg"),
    ("gcin-voice", "/usr/share/gcin-voice/ogg/ㄅㄚ1/3.ogg"),
    ("gcin-voice", "/usr/share/gcin-voice/ogg/ㄅㄚ1/5.ogg"),
    ("0ad-data", "/usr/share/games/0ad/mods/public/public.zip!audio/voice/greek/civ/civ_female_heal_1.ogg"),
    ("0ad-data", "/usr/share/games/0ad/mods/public/public.zip!audio/voice/latin/civ/civ_male_walk_1.ogg"),
    ("fillets-ng-data-cs", "/usr/share/games/fillets-ng/sound/airplane/cs/let-m-oko.ogg"),
    ("fillets-ng-data-nl", "/usr/share/games/fillets-ng/sound/airplane/nl/let-v-oko.ogg"),
]


def test_speaker_groups_join_everyone_who_could_be_the_same_person():
    rows = [(i, p, path, f"h{i}") for i, (p, path) in enumerate(SPEECH_ROWS)]
    rows.append((99, "fillets-ng-data-nl", "/usr/share/games/fillets-ng/sound/x/nl/x-m-a.ogg", "h13"))
    g = speakers.speech_groups(rows)
    spk = {k: v[0] for k, v in g.items()}
    grp = {k: v[1] for k, v in g.items()}
    assert spk[0] == spk[1] == "asterisk/Allison"            # one voice, two languages
    assert spk[9] != spk[10]                                  # gcin's two readers
    assert spk[13] == "fillets/cs/m" and spk[14] == "fillets/nl/v"
    same = [(0, 1), (3, 4), (6, 7), (7, 8), (1, 7), (11, 12), (13, 99)]  # 99 is a copy of 13
    for a, b in same:
        assert grp[a] == grp[b], (SPEECH_ROWS[a], grp)
    for a, b in [(0, 2), (3, 5), (9, 0), (5, 11)]:
        assert grp[a] != grp[b]


def test_validation_takes_whole_groups_near_the_fraction():
    secs = {f"g{i}": {"a": float(s), "b": float(t)}
            for i, (s, t) in enumerate([(50, 40), (8, 1), (3, 9), (5, 2), (2, 1), (12, 20),
                                        (7, 6), (4, 3), (9, 18)])}
    chosen = speakers.choose_validation(secs, 0.1)
    assert "g0" not in chosen                                 # the dominant group stays in training
    for lst in ("a", "b"):
        share = sum(secs[g][lst] for g in chosen) / sum(d[lst] for d in secs.values())
        assert share == pytest.approx(0.1, abs=0.03)


def test_noise_families_keep_versions_together():
    assert speakers.noise_family("/m/music/celtic.ogg") == speakers.noise_family("/m/music/celtic_fast.ogg")
    assert speakers.noise_family("/buckle/wav/3a-0.wav") == speakers.noise_family("/buckle/wav/3a-1.wav")
    assert speakers.noise_family("/w/rain_11.ogg") != speakers.noise_family("/w/rain_12.ogg")
    assert speakers.noise_category("hedgewars-data", "/x/Data/Music/Golf.ogg") == "music"
    assert speakers.noise_category("tuxpaint-stamps-default", "/s/hobbies/music/wind/oboe.ogg") == "ambience"


def _wav_bytes(x, sr, fmt="WAV"):
    buf = io.BytesIO()
    soundfile.write(buf, x, sr, format=fmt, subtype="PCM_16")
    return buf.getvalue()


def test_convert_tree_and_finish_write_corpus(tmp_path):
    """The builder's conversion and bookkeeping on a hand-made unpacked package."""
    root = tmp_path / "root"
    share = root / "usr/share/game"
    (share / "voices/en").mkdir(parents=True)
    (root / "usr/share/doc/game").mkdir(parents=True)
    (root / "usr/share/doc/game/copyright").write_text(
        "Format: x\n\nFiles: *\nCopyright: someone\nLicense: GPL-2+\n\nFiles: voices/*\nLicense: CC-BY-SA-3.0\n")
    t = np.arange(22050) / 22050
    stereo = np.stack([np.sin(2 * np.pi * 300 * t), 0.5 * np.sin(2 * np.pi * 300 * t)], 1) * 0.5
    (share / "voices/en/hello.wav").write_bytes(_wav_bytes(stereo, 22050))
    os.symlink("/usr/share/game/voices/en/hello.wav", share / "voices/en/hi.wav")  # absolute
    with zipfile.ZipFile(share / "data.zip", "w") as z:
        z.writestr("sfx/rain.flac", _wav_bytes(0.1 * np.random.default_rng(0).standard_normal(16000),
                                               16000, "FLAC"))
    (share / "empty.wav").write_bytes(_wav_bytes(np.zeros(0), 16000))
    rows = [
        build_corpus.Row("train_speech", "game", "/usr/share/game/voices/en/hello.wav", 22050, 2, 1.0),
        build_corpus.Row("train_speech", "game", "/usr/share/game/voices/en/hi.wav", 22050, 2, 1.0),
        build_corpus.Row("train_noise", "game", "/usr/share/game/data.zip!sfx/rain.flac", 16000, 1, 1.0),
        build_corpus.Row("train_noise", "game", "/usr/share/game/empty.wav", 16000, 1, 0.0),
        build_corpus.Row("train_noise", "game", "/usr/share/game/missing.wav", 16000, 1, 1.0),
    ]
    cache = tmp_path / "cache"
    info = build_corpus.convert_tree("game", "1.0-1", root, rows, cache)
    assert info["licenses"] == ["GPL-2+", "CC-BY-SA-3.0"]
    assert [f["source"] for f in info["failures"]] == [rows[4].source]
    assert info["empty"] == [rows[3].source]
    assert build_corpus._package_done("game", rows, cache)

    y, sr = soundfile.read(cache / rows[0].rel_audio, dtype="float32")
    assert sr == SR and y.dtype == np.float32 and y.ndim == 1 and y.size == SR
    assert np.sqrt(np.mean(y[SR // 10:-SR // 10] ** 2)) == pytest.approx(0.375 / np.sqrt(2), rel=0.01)

    entries = build_corpus.finish(rows, cache, repo_attribution=None)
    assert read_manifest(cache / "manifest.tsv") == entries
    by_src = {e.source: e for e in entries}
    assert set(by_src) == {r.source for r in rows[:3]}
    # a symlinked copy is the same recording: same group, same side of the split
    a, b = by_src[rows[0].source], by_src[rows[1].source]
    assert a.group == b.group and a.split == b.split
    assert by_src[rows[2].source].category == "ambience" and by_src[rows[2].source].band_hz <= 8000
    assert "| game | 1.0-1 |" in (cache / "ATTRIBUTION.md").read_text()
