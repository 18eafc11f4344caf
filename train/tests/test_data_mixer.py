import numpy as np
import pytest
import scipy.signal

from train.data import augment
from train.data.corpus import read_manifest, write_manifest
from train.data.mixer import Mixer, band_mask
from train.data.synthetic_corpus import make_synthetic_corpus

SR = 48000


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return make_synthetic_corpus(tmp_path_factory.mktemp("corpus"), seed=0)


@pytest.mark.parametrize("snr_db", [-5.0, 0.0, 7.5, 25.0, None])
def test_mixture_meets_requested_snr(corpus, snr_db):
    # every other augmentation on (reverb, EQ, low-pass, second source, level); clipping off,
    # because the SNR holds for the mixture before the input is clipped
    m = Mixer(corpus, "train", seed=11, p_clip=0.0, p_reverb=0.5, p_lowpass=0.5)
    for i in range(12):
        noisy, clean, noise, info = m.example(i, 2.5, snr_db=snr_db)
        measured = augment.snr_db(noisy.astype(np.float64) - noise, noise)
        assert measured == pytest.approx(info["snr_db"], abs=0.1), info
        if snr_db is None:
            assert -5.0 <= info["snr_db"] <= 25.0
        else:
            assert info["snr_db"] == pytest.approx(snr_db)


def test_reproducible_from_seed(corpus):
    def draws(seed):
        m = Mixer(corpus, "train", seed=seed)
        return [m.sample(1.5) for _ in range(4)]

    a, b, c = draws(7), draws(7), draws(8)
    for (na, ca, za, ia), (nb, cb, zb, ib) in zip(a, b):
        assert np.array_equal(na, nb) and np.array_equal(ca, cb) and np.array_equal(za, zb)
        assert ia == ib
    assert not all(np.array_equal(x[0], y[0]) for x, y in zip(a, c))
    # example(i) does not depend on what was drawn before
    m1, m2 = Mixer(corpus, "train", seed=7), Mixer(corpus, "train", seed=7)
    m2.sample(1.0)
    m2.example(3, 1.0)
    assert np.array_equal(m1.example(5, 2.0)[0], m2.example(5, 2.0)[0])


def test_outputs_shape_level_and_additivity(corpus):
    m = Mixer(corpus, "train", seed=3, p_reverb=0.0, p_clip=0.0)
    for i in range(10):
        seconds = 0.75 + 0.5 * i
        noisy, clean, noise, info = m.example(i, seconds)
        n = round(seconds * SR)
        assert noisy.shape == clean.shape == noise.shape == (n,)
        assert noisy.dtype == clean.dtype == noise.dtype == np.float32
        np.testing.assert_allclose(noisy, clean + noise, atol=1e-6)
        assert np.abs(noisy).max() <= 0.99 + 1e-6
        level = 10 * np.log10(augment.active_power(clean.astype(np.float64)))
        assert level == pytest.approx(info["level_db"], abs=0.05)
        assert level <= -15.0 + 1e-3


def test_validation_draws_only_validation_speakers_also_in_babble(corpus):
    valid = {e.speaker for e in read_manifest(corpus / "manifest.tsv")
             if e.split == "valid" and e.category == "speech"}
    m = Mixer(corpus, "valid", seed=2, noise_weights={"babble": 1.0}, p_second_noise=0.0)
    for i in range(8):
        _, _, _, info = m.example(i, 1.5)
        assert info["speaker"] in valid
        babble = info["noise"][0]
        assert babble["kind"] == "babble" and 4 <= babble["talkers"] <= 20
        assert set(babble["speakers"]) <= valid and info["speaker"] not in babble["speakers"]


def high_band_share(x, cut_hz):
    f, p = scipy.signal.welch(x.astype(np.float64), fs=SR, nperseg=2048)
    return p[f > cut_hz].sum() / p.sum()


def test_band_limited_speech_mask_or_lowpass(corpus):
    kw = dict(p_bandlimited=1.0, p_lowpass=0.0, p_reverb=0.0, p_clip=0.0,
              noise_weights={"colored": 1.0}, p_second_noise=0.0, p_speed=0.0)
    noisy, clean, _, info = Mixer(corpus, "train", seed=4, **kw).example(0, 2.0, snr_db=0.0)
    assert info["list"] == "bandlimited_speech" and info["band_hz"] == pytest.approx(8000.0)
    assert high_band_share(noisy, 9000) > 0.01      # "mask": full-band noise stays in the input
    mask = band_mask(np.fft.rfftfreq(960, 1 / SR), info)
    assert mask[np.fft.rfftfreq(960, 1 / SR) <= 8000].all() and not mask[-1]

    noisy, clean, noise, info = Mixer(corpus, "train", seed=4, bandlimited="lowpass",
                                      **kw).example(0, 2.0, snr_db=0.0)
    assert info["band_hz"] == 24000.0 and info["lowpass_hz"] == pytest.approx(8000.0)
    assert high_band_share(noisy, 8800) < 1e-7
    assert high_band_share(noise, 8800) < 1e-7


def test_synthetic_noises_have_their_character():
    rng = np.random.default_rng(0)
    n = 4 * SR
    # 1/f^a: the slope between 200 Hz and 6.4 kHz follows a (5 octaves)
    for a in (0.0, 1.0, 2.0):
        f, p = scipy.signal.welch(augment.colored_noise(rng, n, a), fs=SR, nperseg=8192)
        lo, hi = p[(f > 180) & (f < 220)].mean(), p[(f > 5800) & (f < 7000)].mean()
        assert 10 * np.log10(lo / hi) == pytest.approx(10 * a * np.log10(6400 / 200), abs=2.0)
    x, d = augment.hum(rng, n)
    f, p = scipy.signal.welch(x, fs=SR, nperseg=SR)
    k = f[np.argmax(p)] / d["f0"]                  # the strongest line is a harmonic
    assert abs(k - round(k)) < 0.05
    # an RT60 of 0.6 s: energy 60 dB down about 0.6 s after the direct sound
    h, direct, info = augment.synthetic_rir(rng, 0.6)
    edc = np.cumsum(h[::-1] ** 2)[::-1]
    edc_db = 10 * np.log10(edc / edc[direct + int(0.01 * SR)])
    t20 = (np.argmax(edc_db < -25) - np.argmax(edc_db < -5)) / SR    # T20 extrapolated
    assert 3 * t20 == pytest.approx(0.6, rel=0.3)


def test_band_limited_segment_joins_utterances_of_like_band(tmp_path):
    corpus = make_synthetic_corpus(tmp_path, seed=1, utterances_per_speaker=8)
    entries = read_manifest(corpus / "manifest.tsv")
    narrow = {e.id for e in entries if e.speaker == "b0"}
    narrow = set(sorted(narrow)[::2])                   # half of b0's files end at 3.5 kHz
    for e in entries:
        if e.id in narrow:
            e.band_hz = 3500.0
    write_manifest(corpus / "manifest.tsv", entries)
    band = {e.id: e.band_hz for e in entries}
    m = Mixer(corpus, "train", seed=5, p_bandlimited=1.0, p_speed=0.0, p_long_pause=0.0)
    seen = set()
    for i in range(16):
        _, _, _, info = m.example(i, 4.0)
        bands = {band[u] for u in info["utterances"]}
        assert len(bands) == 1 and info["band_hz"] == bands.pop()
        seen.add(info["band_hz"])
    assert seen == {3500.0, 8000.0}


def test_pitch_shift_moves_the_pitch_and_keeps_the_timing():
    t = np.arange(3 * SR) / SR
    burst = np.where((t > 1.0) & (t < 2.0), np.sin(2 * np.pi * 220 * t), 0.0)
    for semis in (-3.0, 2.0):
        y = augment.pitch_shift(burst, semis)
        assert y.size == burst.size
        f = np.fft.rfftfreq(y.size, 1 / SR)[np.argmax(np.abs(np.fft.rfft(y)))]
        assert f == pytest.approx(220 * 2 ** (semis / 12), rel=0.01)
        on = np.flatnonzero(np.abs(y) > 0.3)
        assert on[0] / SR == pytest.approx(1.0, abs=0.02) and on[-1] / SR == pytest.approx(2.0, abs=0.02)
    for rate in (0.8, 1.25):  # the stretch alone: the length and the burst's place scale by 1/rate
        y = augment.time_stretch(burst, rate)
        on = np.flatnonzero(np.abs(y) > 0.3)
        assert y.size == round(burst.size / rate)
        assert on[0] / SR == pytest.approx(1.0 / rate, abs=0.02)


# every other random processing off, so that each row shows what its switch alone does
ALONE = dict(p_speed=0.0, p_speech_eq=0.0, p_noise_eq=0.0, p_reverb=0.0, p_lowpass=0.0, p_clip=0.0,
             p_second_noise=0.0, p_bandlimited=0.0)


@pytest.mark.parametrize("switch,recorded", [
    (dict(p_speed=1.0), "speed"),
    (dict(p_pitch=1.0), "pitch_semitones"),
    (dict(p_level_drift=1.0), "level_drift_db"),
    (dict(p_speech_eq=1.0), "speech_eq"),
    (dict(p_mic=1.0), "mic"),
    (dict(p_reverb=1.0, reverb_target="dry"), "reverb"),
    (dict(p_reverb=1.0, reverb_target="early"), "reverb"),
    (dict(noise_weights={"steady": 1.0}), "noise"),
])
def test_each_augmentation_keeps_the_target_aligned_with_the_input(corpus, switch, recorded):
    from train.metrics import estimate_delay

    m = Mixer(corpus, "train", seed=21, **{**ALONE, **switch})
    for i in range(3):
        noisy, clean, noise, info = m.example(i, 2.0, snr_db=10.0)
        assert recorded in info
        speech = noisy.astype(np.float64) - noise
        if "p_reverb" not in switch:  # the target is the speech in the input, sample for sample
            np.testing.assert_allclose(speech, clean, atol=2e-6)
            continue
        assert info["reverb"]["target"] == switch["reverb_target"]
        # the target leads nothing and trails nothing: the direct path of the input lines up with
        # it (within 2 samples: the reflections pull the correlation's peak a little)
        assert estimate_delay(clean, speech, 960) <= 2 and estimate_delay(speech, clean, 960) <= 2
        if switch["reverb_target"] == "dry":  # the direct path alone: no reflection in the target
            h = np.fft.irfft(np.fft.rfft(speech, 4 * SR) / (np.fft.rfft(clean, 4 * SR) + 1e-3), 4 * SR)
            assert np.argmax(np.abs(h)) == 0


def test_steady_noise_does_not_change_over_time():
    rng = np.random.default_rng(3)
    seen = set()
    for _ in range(12):
        x, d = augment.steady_noise(rng, 4 * SR)
        seen.add(d["steady"])
        level = 10 * np.log10(augment.frame_powers(x, SR // 5))  # 200 ms frames
        assert level.max() - level.min() < 3.0, d
    assert seen == set(augment.STEADY_KINDS)
