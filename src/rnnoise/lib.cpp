#include "rnnoise/lib.h"

#include "rnnoise/fft.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace hushwave::rnnoise {
namespace {

static_assert(sizeof(Complex) == 2 * sizeof(float) && alignof(Complex) == alignof(float));
static_assert(WINDOW_LEN == FFT_LEN && BIN_COUNT == FFT_BINS);

CommonTables build_tables() {
    CommonTables t{};
    for (std::size_t i = 0; i < FRAME_SIZE; ++i) {
        const double s = std::sin(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(WINDOW_LEN));
        const auto w = static_cast<float>(std::sin(std::numbers::pi / 2.0 * s * s));
        t.window[i] = w;
        t.window[WINDOW_LEN - 1 - i] = w;
    }
    for (std::size_t j = 0; j < BAND_COUNT; ++j) {
        t.dct_matrix[j * BAND_COUNT] = 0.70710677f;
        for (std::size_t k = 1; k < BAND_COUNT; ++k) {
            t.dct_matrix[j * BAND_COUNT + k] = static_cast<float>(
                std::cos((static_cast<double>(j) + 0.5) * static_cast<double>(k) * std::numbers::pi / 22.0));
        }
    }
    float energy = 0.0f;  // f32, index order
    for (float w : t.window) energy += w * w;
    t.spectrum_scale = 1.0f / energy;
    return t;
}

}  // namespace

const CommonTables& common_tables() {
    static const CommonTables tables = build_tables();
    return tables;
}

namespace {

// For every banded bin: the band whose triangle rises towards it and the fraction f = j / size
// of the way to the next edge (computed as f32 division, as the per-bin formula does).
struct BinBand {
    std::array<std::uint8_t, BANDED_BINS> band{};
    std::array<float, BANDED_BINS> frac{};
};

constexpr BinBand make_bin_bands() {
    BinBand t;
    for (std::size_t i = 0; i + 1 < BAND_COUNT; ++i) {
        const int size = 4 * (BAND_EDGES[i + 1] - BAND_EDGES[i]);
        for (int j = 0; j < size; ++j) {
            const auto k = static_cast<std::size_t>(4 * BAND_EDGES[i] + j);
            t.band[k] = static_cast<std::uint8_t>(i);
            t.frac[k] = static_cast<float>(j) / static_cast<float>(size);
        }
    }
    return t;
}

constexpr BinBand BIN_BANDS = make_bin_bands();

}  // namespace

BandVector band_correlation(const Spectrum& a, const Spectrum& b) {
    BandVector out{};
    // Bins ascending; each bin's product is split between the band below and the band above.
    // The two running sums live in registers but receive their terms in the same order as
    // adding straight into out[i] and out[i + 1] would.
    for (std::size_t i = 0; i + 1 < BAND_COUNT; ++i) {
        const auto first = static_cast<std::size_t>(4 * BAND_EDGES[i]);
        const auto last = static_cast<std::size_t>(4 * BAND_EDGES[i + 1]);
        float lower = out[i];
        float upper = 0.0f;
        for (std::size_t k = first; k < last; ++k) {
            const float f = BIN_BANDS.frac[k];
            const float t = a.bins[k].re * b.bins[k].re + a.bins[k].im * b.bins[k].im;
            lower += (1.0f - f) * t;
            upper += f * t;
        }
        out[i] = lower;
        out[i + 1] = upper;
    }
    // The first and last bands are half triangles.
    out[0] *= 2.0f;
    out[BAND_COUNT - 1] *= 2.0f;
    return out;
}

void spread_bands(const BandVector& values, BinVector& out) {
    // Band by band, so that the two band values stay fixed over a run of bins.
    for (std::size_t i = 0; i + 1 < BAND_COUNT; ++i) {
        const float lower = values[i], upper = values[i + 1];
        for (auto k = static_cast<std::size_t>(4 * BAND_EDGES[i]); k < static_cast<std::size_t>(4 * BAND_EDGES[i + 1]); ++k) {
            const float f = BIN_BANDS.frac[k];
            out[k] = (1.0f - f) * lower + f * upper;
        }
    }
    std::fill(out.begin() + BANDED_BINS, out.end(), 0.0f);
}

BandVector band_dct(const BandVector& input) {
    const auto& d = common_tables().dct_matrix;
    BandVector out{};
    for (std::size_t k = 0; k < BAND_COUNT; ++k) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < BAND_COUNT; ++j) sum += input[j] * d[j * BAND_COUNT + k];
        out[k] = static_cast<float>(static_cast<double>(sum) * 0.30151134457776363);  // sqrt(2/22)
    }
    return out;
}

Transforms::Transforms() { fft_prepare(); }

// A Spectrum's bins are 481 (re, im) pairs of floats, the layout the transforms read and write.
void Transforms::forward(std::span<const float, WINDOW_LEN> input, Spectrum& out) {
    fft_forward(input.data(), &out.bins[0].re, scratch_);
}

void Transforms::inverse(const Spectrum& input, std::span<float, WINDOW_LEN> out) {
    fft_inverse(&input.bins[0].re, out.data(), scratch_);
}

}  // namespace hushwave::rnnoise
