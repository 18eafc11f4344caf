"""Plants one-line faults in the RNNoise engine (or, with --suite nn, in the ONNX executor), one
at a time, and runs that test suite against each: a fault the suite does not notice marks a gap
in the tests.

    /usr/bin/python3 tests/rnnoise/planted_faults.py [--suite rnnoise|nn] [--build build] [--only N,M,...]

Each fault replaces one exact piece of one line of src/rnnoise/ (src/nn/; the text must occur
once), the suite is rebuilt (target rnnoise_tests or nn_tests) and run; the file is then
restored, also when the run is interrupted. Prints one line per fault and "caught N of M".
Needs that source folder without uncommitted changes.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# (file in src/rnnoise, text, replacement, what the fault is)
FAULTS = [
    # High-pass filter into the history
    ("features.cpp", "double b1 = static_cast<double>(1.99599f)", "double b1 = static_cast<double>(1.9959f)", "high-pass pole coefficient 1.99599 -> 1.9959"),
    ("features.cpp", "double a2 = static_cast<double>(0.996f)", "double a2 = static_cast<double>(0.995f)", "high-pass pole coefficient 0.996 -> 0.995"),
    ("features.cpp", "m0 = static_cast<float>(m1 + b1 * y - 2.0 * x);", "m0 = static_cast<float>(m1 + b1 * y - 2.0 * y);", "high-pass memory fed y instead of x"),
    ("features.cpp", "m1 = static_cast<float>(x - a2 * y);", "m1 = static_cast<float>(x - a2 * static_cast<float>(y));", "high-pass memory update uses the rounded y"),
    ("features.cpp", "out[i] = static_cast<float>(y);", "out[i] = static_cast<float>(x);", "high-pass skipped (raw input stored)"),
    ("features.cpp", "std::copy(st.history.begin() + FRAME_SIZE, st.history.end(), st.history.begin());", "std::copy(st.history.begin() + FRAME_SIZE - 1, st.history.end() - 1, st.history.begin());", "history shifted by 479 instead of 480"),
    # Spectra, pitch correlation and features
    ("features.cpp", "static_cast<std::size_t>(period), st.scratch, st.pitch_spectrum", "static_cast<std::size_t>(period + 1), st.scratch, st.pitch_spectrum", "pitch spectrum taken one sample off the period"),
    ("features.cpp", "st.band_energy[i] * st.pitch_energy[i] + 0.001f", "st.band_energy[i] * st.pitch_energy[i] + 0.01f", "Exp normalisation guard 0.001 -> 0.01"),
    ("features.cpp", "f[34] -= 1.3f;", "f[34] -= 1.2f;", "feature 34 offset 1.3 -> 1.2"),
    ("features.cpp", "f[35] -= 0.9f;", "f[36] -= 0.9f;", "feature 35 offset applied to feature 36"),
    ("features.cpp", "f[40] = static_cast<float>(period - 300) * 0.01f;", "f[40] = static_cast<float>(period - 301) * 0.01f;", "feature 40 offset 300 -> 301"),
    ("features.cpp", "std::log10(st.band_energy[i] + 0.01f)", "std::log10(st.band_energy[i] + 0.02f)", "log floor 0.01 -> 0.02"),
    ("features.cpp", "l = std::max(l, peak - 7.0f);", "l = std::max(l, peak - 6.0f);", "log spectrum floor below the peak 7 -> 6"),
    ("features.cpp", "l = std::max(l, follow - 1.5f);", "l = std::max(l, follow - 2.5f);", "log spectrum follow floor 1.5 -> 2.5"),
    ("features.cpp", "        follow = l;", "        follow = peak;", "follow tracks the peak instead of the last band"),
    ("features.cpp", "if (energy < 0.04f) {", "if (energy < 0.05f) {", "silence threshold 0.04 -> 0.05"),
    ("features.cpp", "cepstrum[0] -= 12.0f;", "cepstrum[0] -= 11.0f;", "cepstrum offset 12 -> 11"),
    ("features.cpp", "cepstrum[1] -= 4.0f;", "cepstrum[1] -= 4.5f;", "cepstrum offset 4 -> 4.5"),
    ("features.cpp", "(idx + CEPSTRUM_SLOTS - 1) % CEPSTRUM_SLOTS]", "(idx + CEPSTRUM_SLOTS - 2) % CEPSTRUM_SLOTS]", "c1 read from two frames back"),
    ("features.cpp", "st.cepstrum_index = (idx + 1) % CEPSTRUM_SLOTS;", "st.cepstrum_index = (idx + 1) % (CEPSTRUM_SLOTS - 1);", "cepstrum ring wraps after 7 slots"),
    ("features.cpp", "f[28 + i] = c0[i] - 2.0f * c1[i] + c2[i];", "f[28 + i] = c0[i] - c1[i] + c2[i];", "second difference without the factor 2"),
    ("features.cpp", "f[41] = variability * 0.125f - 2.1f;", "f[41] = variability * 0.125f - 2.0f;", "variability offset 2.1 -> 2.0"),
    ("features.cpp", "if (b == a) continue;", "if (b == a || b == 0) continue;", "variability ignores slot 0 as neighbour"),
    ("features.cpp", "float nearest = 1e15f;", "float nearest = 1e3f;", "variability nearest-distance start 1e15 -> 1e3"),
    # Comb filter, gain smoothing, gains
    ("features.cpp", "if (exp[i] > g[i])", "if (exp[i] >= g[i])", "comb filter branch tie goes to r = 1"),
    ("features.cpp", "/ ((1.0f - exp[i] * exp[i]) * g[i] * g[i] + 0.001f);", "/ ((1.0f - exp[i] * exp[i]) * g[i] * g[i] + 0.01f);", "comb filter ratio guard 0.001 -> 0.01"),
    ("features.cpp", "v = (1.0f - g[i] * g[i]) * exp[i] * exp[i]", "v = (1.0f - g[i]) * exp[i] * exp[i]", "comb filter ratio 1 - g instead of 1 - g^2"),
    ("features.cpp", "std::sqrt(ex[i] / (ep[i] + 1e-8f));", "std::sqrt(ep[i] / (ex[i] + 1e-8f));", "comb filter scale Ep/Ex instead of Ex/Ep"),
    ("features.cpp", "std::sqrt(std::min(1.0f, std::max(0.0f, v)))", "std::min(1.0f, std::max(0.0f, v))", "comb filter strength without the square root"),
    ("features.cpp", "st.spectrum.bins[k].re += rf[k] * st.pitch_spectrum.bins[k].re;", "st.spectrum.bins[k].re -= rf[k] * st.pitch_spectrum.bins[k].re;", "comb filter subtracts the real part"),
    ("features.cpp", "st.spectrum.bins[k].im += rf[k] * st.pitch_spectrum.bins[k].im;", "st.spectrum.bins[k].im += rf[k] * st.pitch_spectrum.bins[k].re;", "comb filter imaginary part fed the real part"),
    ("features.cpp", "norm[i] = std::sqrt(ex[i] / (e2[i] + 1e-8f));", "norm[i] = std::sqrt(ex[i] / (ep[i] + 1e-8f));", "renormalisation divides by Ep instead of the filtered energy"),
    ("features.cpp", "st.spectrum.bins[k].im *= nf[k];", "st.spectrum.bins[k].im *= nf[k] * nf[k];", "renormalisation squared on the imaginary part"),
    ("features.cpp", "gains[i] = std::fmax(g[i], 0.6f * st.previous_gains[i]);", "gains[i] = std::fmax(g[i], 0.5f * st.previous_gains[i]);", "gain fall limit 0.6 -> 0.5"),
    ("features.cpp", "st.previous_gains[i] = gains[i];", "st.previous_gains[i] = g[i];", "previous gains keep the unsmoothed network gain"),
    ("features.cpp", "apply_pitch_filter(st, g);", "apply_pitch_filter(st, st.previous_gains);", "comb filter fed last frame's gains"),
    ("features.cpp", "st.spectrum.bins[k].re *= gf[k];", "st.spectrum.bins[k].re *= gains[k / 22];", "gain applied per bin without interpolation (real part)"),
    ("features.cpp", "for (float& s : scratch) s *= 0.5f;", "for (float& s : scratch) s *= 0.49f;", "synthesis scale 0.5 -> 0.49"),
    ("features.cpp", "overlap[i] = scratch[FRAME_SIZE + i];", "overlap[i] = scratch[FRAME_SIZE + i] * 0.99f;", "overlap memory scaled"),
    ("features.cpp", "for (std::size_t i = 0; i < WINDOW_LEN; ++i) scratch[i] = start[i] * t.window[i];", "for (std::size_t i = 0; i < WINDOW_LEN; ++i) scratch[i] = start[i];", "analysis without the window"),
    ("features.cpp", "        c.im *= t.spectrum_scale;", "        c.im *= 0.5f * t.spectrum_scale;", "imaginary parts scaled by half the spectrum scale"),
    # Tables and band helpers
    ("lib.cpp", "(static_cast<double>(i) + 0.5) / static_cast<double>(WINDOW_LEN)", "(static_cast<double>(i) + 0.25) / static_cast<double>(WINDOW_LEN)", "window phase i + 0.5 -> i + 0.25"),
    ("lib.cpp", "t.dct_matrix[j * BAND_COUNT] = 0.70710677f;", "t.dct_matrix[j * BAND_COUNT] = 0.7f;", "DCT first column 0.70710677 -> 0.7"),
    ("lib.cpp", "(static_cast<double>(j) + 0.5) * static_cast<double>(k)", "(static_cast<double>(j) + 0.4) * static_cast<double>(k)", "DCT phase j + 0.5 -> j + 0.4"),
    ("lib.cpp", "* 0.30151134457776363);", "* 0.3);", "DCT scale sqrt(2/22) -> 0.3"),
    ("lib.cpp", "out[BAND_COUNT - 1] *= 2.0f;", "out[BAND_COUNT - 1] *= 1.0f;", "last half band not doubled"),
    ("lib.cpp", "upper += f * t;", "upper += f * f * t;", "band correlation upper weight f -> f^2"),
    ("lib.cpp", "out[k] = (1.0f - f) * values[i] + f * values[i + 1];", "out[k] = f * values[i] + (1.0f - f) * values[i + 1];", "spread interpolation weights swapped"),
    # Pitch
    ("pitch.cpp", "lp[i] = 0.5f * (0.5f * (h[2 * i - 1] + h[2 * i + 1]) + h[2 * i]);", "lp[i] = 0.5f * (0.5f * (h[2 * i - 1] + h[2 * i]) + h[2 * i]);", "decimation filter reads h[2i] for h[2i+1]"),
    ("pitch.cpp", "constexpr float NOISE_FLOOR = 1.0001f;", "constexpr float NOISE_FLOOR = 1.01f;", "white-noise correction 1.0001 -> 1.01"),
    ("pitch.cpp", "constexpr float LAG_WINDOW = 0.008f;", "constexpr float LAG_WINDOW = 0.08f;", "lag window 0.008 -> 0.08"),
    ("pitch.cpp", "constexpr float LPC_ERROR_FLOOR = 0.001f;", "constexpr float LPC_ERROR_FLOOR = 0.5f;", "Levinson stops at half the energy"),
    ("pitch.cpp", "        factor *= BANDWIDTH_EXPANSION;", "        factor *= 0.8f;", "bandwidth expansion 0.9^k -> 0.9*0.8^k"),
    ("pitch.cpp", "constexpr float WHITENING_ZERO = 0.8f;", "constexpr float WHITENING_ZERO = 0.6f;", "whitening zero 0.8 -> 0.6"),
    ("pitch.cpp", "for (int m = 0; m <= LPC_ORDER; ++m) y += num[m] * mem[m];", "for (int m = 0; m < LPC_ORDER; ++m) y += num[m] * mem[m];", "whitening FIR drops its last tap"),
    ("pitch.cpp", "if (num * best[1].den > best[1].num * syy) {", "if (num * best[1].den >= best[1].num * syy) {", "best-lag tie goes to the higher index (second place)"),
    ("pitch.cpp", "if (num * best[0].den > best[0].num * syy) {", "if (num * best[0].den >= best[0].num * syy) {", "best-lag tie goes to the higher index"),
    ("pitch.cpp", "syy += y[i + len] * y[i + len] - y[i] * y[i];", "syy += y[i + len] * y[i + len];", "running energy never drops the old sample"),
    ("pitch.cpp", "syy = std::max(syy, 1.0f);", "syy = std::max(syy, 1e6f);", "running energy floor 1 -> 1e6"),
    ("pitch.cpp", "if (c - a > PARABOLIC_MARGIN * (m - a)) return 1;", "if (c - a > 0.8f * (m - a)) return 1;", "sub-sample threshold 0.7 -> 0.8"),
    ("pitch.cpp", "std::abs(i - 2 * coarse[0]) > 2 && std::abs(i - 2 * coarse[1]) > 2", "std::abs(i - 2 * coarse[0]) > 2 && std::abs(i - 2 * coarse[0]) > 2", "fine search ignores the second coarse candidate"),
    ("pitch.cpp", "const int t0 = std::min((static_cast<int>(MAX_LAG) - (2 * b - offset)) / 2, HALF_MAX_LAG - 1);", "const int t0 = std::min((static_cast<int>(MAX_LAG) - (2 * b + offset)) / 2, HALF_MAX_LAG - 1);", "coarse period offset sign"),
    ("pitch.cpp", "energy[t] = std::max(0.0f, yy);", "energy[t] = std::max(0.0f, yy) + 1.0f;", "lag-energy table off by one"),
    ("pitch.cpp", "yy += x[-t] * x[-t] - x[HALF_WINDOW - t] * x[HALF_WINDOW - t];", "yy += x[-t] * x[-t] - x[HALF_WINDOW - t - 1] * x[HALF_WINDOW - t - 1];", "lag-energy table drops the wrong sample"),
    ("pitch.cpp", "for (int k = 2; k <= MAX_DIVISOR; ++k) {", "for (int k = 2; k <= MAX_DIVISOR - 1; ++k) {", "multiple removal stops at k = 13 (equivalent: t0 <= 383 makes t1 < 30 from k = 13 on, so no test can see it)"),
    ("pitch.cpp", "t1b = t1 + t0 > HALF_MAX_LAG ? t0 : t0 + t1;", "t1b = t1 + t0 >= HALF_MAX_LAG ? t0 : t0 + t1;", "k = 2 partner boundary > -> >="),
    ("pitch.cpp", "constexpr int PARTNER_MULTIPLIER[MAX_DIVISOR + 1] = {0, 0, 0, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3};", "constexpr int PARTNER_MULTIPLIER[MAX_DIVISOR + 1] = {0, 0, 0, 2, 3, 2, 5, 2, 3, 2, 3, 2, 4, 2, 3};", "partner multiplier for k = 12: 5 -> 4"),
    ("pitch.cpp", "cont = 0.5f * prev_gain;", "cont = 0.25f * prev_gain;", "half continuity bonus 0.5 -> 0.25"),
    ("pitch.cpp", "else if (std::abs(t1 - prev) == 2 && 5 * k * k < t0)", "else if (std::abs(t1 - prev) == 2 && 4 * k * k < t0)", "half continuity condition 5k^2 -> 4k^2"),
    ("pitch.cpp", "constexpr float SHORT_FLOOR = 0.4f, SHORT_SHARE = 0.85f;", "constexpr float SHORT_FLOOR = 0.4f, SHORT_SHARE = 0.8f;", "short-period threshold 0.85 -> 0.8"),
    ("pitch.cpp", "constexpr float LONG_FLOOR = 0.3f, LONG_SHARE = 0.7f;", "constexpr float LONG_FLOOR = 0.35f, LONG_SHARE = 0.7f;", "threshold floor 0.3 -> 0.35"),
    ("pitch.cpp", "constexpr int SHORT_PERIOD = 3 * HALF_MIN_PERIOD;", "constexpr int SHORT_PERIOD = 80;", "short-period boundary 90 -> 80"),
    ("pitch.cpp", "float pg = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);", "float pg = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1000.0f);", "pitch gain denominator guard 1 -> 1000"),
    ("pitch.cpp", "    pg = std::min(pg, best_g);", "    pg = std::max(pg, best_g);", "pitch gain capped with max instead of min"),
    ("pitch.cpp", "const int prev = static_cast<int>(pa.last_period / 2);", "const int prev = static_cast<int>(pa.last_period / 2 + 1);", "previous period off by one at half rate"),
    ("pitch.cpp", "pa.last_gain = pg;", "pa.last_gain = best_g;", "last gain keeps the correlation instead of the pitch gain"),
    ("pitch.cpp", "const float r0 = lag_dot(best_t - 1);", "const float r0 = lag_dot(best_t + 1);", "refinement reads T + 1 for T - 1"),
    ("pitch.cpp", "const int period = std::max(MIN_PERIOD, 2 * best_t + off);", "const int period = std::max(MIN_PERIOD + 2, 2 * best_t + off);", "smallest period 60 -> 62"),
    ("pitch.cpp", "for (int j = 0; j < QUARTER_WINDOW_I; ++j) pa.quarter_target[j] = lp[HALF_MAX_LAG + 2 * j];", "for (int j = 0; j < QUARTER_WINDOW_I; ++j) pa.quarter_target[j] = lp[HALF_MAX_LAG + 2 * j + 1];", "quarter-rate target taken from odd samples"),
    # Network and adapter
    ("util.cpp", "const float result = y + d * (1.0f - y * y) * (1.0f - y * d);", "const float result = y + d * (1.0f - y * y);", "tanh approximation without its second-order term"),
    ("rnn.cpp", "reset_state[i] = sigmoid_approx(r[i] * WEIGHT_SCALE) * state[i];", "reset_state[i] = sigmoid_approx(r[i] * WEIGHT_SCALE);", "GRU reset gate not applied to the state"),
    ("rnnoise_denoiser.cpp", "output[i] = output_[i] * 3.0517578125e-5f;", "output[i] = output_[i] * 3.0518e-5f;", "adapter output scale rounded"),
]

# The same check for the streaming ONNX executor (--suite nn): one fault per operator family.
NN_FAULTS = [
    ("ops_elementwise.cpp", "case UnOp::LeakyRelu: return x >= 0.0f ? x : p.alpha * x;", "case UnOp::LeakyRelu: return x >= 0.0f ? x : 0.01f * x;", "LeakyRelu ignores alpha"),
    ("ops_elementwise.cpp", "(k == 1 ? p.lo : p.hi) = ", "(k == 1 ? p.hi : p.lo) = ", "Clip bounds swapped"),
    ("ops_elementwise.cpp", "for (std::size_t k = 0; k < n_out; ++k) out[k] /= plan.count[k];", "for (std::size_t k = 0; k < n_out; ++k) out[k] /= plan.count[0] + 1.0f;", "ReduceMean divides by the wrong count"),
    ("ops_elementwise.cpp", "case BinOp::Pow: return static_cast<T>(std::pow(a, b));", "case BinOp::Pow: return static_cast<T>(std::pow(b, a));", "Pow operands swapped"),
    ("ops_index_map.cpp", "e = std::clamp<std::int64_t>(e, -1, dim - 1);", "e = std::clamp<std::int64_t>(e, 0, dim - 1);", "Slice with a negative step stops before index 0"),
    ("ops_pad.cpp", "else i = i < 0 ? -i : 2 * (in[k] - 1) - i;", "else i = i < 0 ? -i - 1 : 2 * (in[k] - 1) - i;", "Pad reflect repeats the edge sample"),
    ("ops_index_map.cpp", "if (i < 0) i += in[a];", "if (i < 0) i += in[a] - 1;", "Gather negative index off by one"),
    ("ops_index_map.cpp", "plans.push_back(strided_view(std::move(out), offset * st[a], st, shapes_only));", "plans.push_back(strided_view(std::move(out), 0, st, shapes_only));", "Split parts all start at 0"),
    ("ops_linear.cpp", "init_[i * n_ + j] = beta_ * c_[", "init_[i * n_ + j] = c_[", "Gemm ignores beta"),
    ("ops_linear.cpp", "for (char c = 'A'; c <= 'z'; ++c)", "for (char c = 'z'; c >= 'A'; --c)", "implicit Einsum output in reverse order"),
    ("ops_conv.cpp", "pb = auto_pad == \"SAME_UPPER\" ? total / 2 : total - total / 2;", "pb = auto_pad == \"SAME_UPPER\" ? total - total / 2 : total / 2;", "SAME_UPPER and SAME_LOWER swapped"),
    ("ops_conv.cpp", "const std::int64_t full = s * (in - 1) + (*opad)[i] + extent;", "const std::int64_t full = s * (in - 1) + extent;", "ConvTranspose ignores output_padding"),
    ("ops_gru.cpp", "rh_[u] = rg * h[u];", "rh_[u] = h[u];", "GRU (reset before the product) skips the reset gate"),
]

SUITES = {"rnnoise": ("rnnoise", "rnnoise_tests", FAULTS), "nn": ("nn", "nn_tests", NN_FAULTS)}


def run(cmd: list[str], **kw) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, **kw)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--only", help="comma-separated fault numbers (1-based)")
    parser.add_argument("--suite", choices=SUITES, default="rnnoise")
    args = parser.parse_args(argv)
    folder, target, faults = SUITES[args.suite]
    if run(["git", "diff", "--quiet", "--", f"src/{folder}"]).returncode != 0:
        sys.exit(f"src/{folder} has uncommitted changes")
    chosen = [int(n) for n in args.only.split(",")] if args.only else range(1, len(faults) + 1)
    caught, missed = 0, []
    exe = str(ROOT / args.build / "tests" / folder / target)
    for n in chosen:
        name, old, new, what = faults[n - 1]
        path = ROOT / "src" / folder / name
        text = path.read_text()
        if text.count(old) != 1:
            print(f"{n:3} SKIPPED (text occurs {text.count(old)} times): {what}", flush=True)
            continue
        try:
            path.write_text(text.replace(old, new))
            build = run(["cmake", "--build", args.build, "--target", target, "-j2"])
            if build.returncode != 0:
                print(f"{n:3} BUILD FAILED: {what}\n{build.stdout[-2000:]}", flush=True)
                continue
            result = run([exe, "--gtest_brief=1"], timeout=600)
        finally:
            path.write_text(text)
        failed = sorted({line.split()[3] for line in result.stdout.splitlines() if line.startswith("[  FAILED  ]") and len(line.split()) > 3 and "." in line.split()[3]})
        if result.returncode != 0:
            caught += 1
            print(f"{n:3} caught  {what}  ({', '.join(failed) or 'crash'})", flush=True)
        else:
            missed.append(n)
            print(f"{n:3} MISSED  {what}", flush=True)
    total = caught + len(missed)
    print(f"caught {caught} of {total}" + (f"; missed {', '.join(map(str, missed))}" if missed else ""))
    run(["cmake", "--build", args.build, "--target", target, "-j2"])  # back to the real code
    return 0 if not missed else 1


if __name__ == "__main__":
    sys.exit(main())
