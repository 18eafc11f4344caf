#pragma once
// Shared tables, band layout and transforms of the RNNoise engine.
#include <array>
#include <cstddef>
#include <span>

#include "engine/frame.h"
#include "rnnoise/fft.h"

namespace hushwave::rnnoise {

inline constexpr std::size_t WINDOW_LEN = 960;   // analysis window and transform length (two frames)
inline constexpr std::size_t BIN_COUNT = 481;    // complex bins of a 960-point real transform
inline constexpr std::size_t BAND_COUNT = 22;
inline constexpr std::size_t MAX_LAG = 768;      // largest pitch lag; start of the current window
inline constexpr std::size_t HISTORY_LEN = 1728; // MAX_LAG + WINDOW_LEN
inline constexpr std::size_t BANDED_BINS = 400;  // bins 400 .. 480 (above 20 kHz) belong to no band

// Band edges in units of 4 bins (200 Hz); band b is a triangle centred on edge b.
inline constexpr std::array<int, BAND_COUNT> BAND_EDGES = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};

using BandVector = std::array<float, BAND_COUNT>;
using BinVector = std::array<float, BIN_COUNT>;

struct Complex {
    float re;
    float im;
};

// Spectrum of a 960-point real transform: bins 0 .. 480 (k × 50 Hz); bins 0 and 480 are real.
struct Spectrum {
    static constexpr std::size_t length = WINDOW_LEN;
    std::array<Complex, BIN_COUNT> bins{};
};

// Process-wide read-only tables, built on first use and shared by every thread.
struct CommonTables {
    std::array<float, WINDOW_LEN> window;                 // power-complementary analysis/synthesis window
    std::array<float, BAND_COUNT * BAND_COUNT> dct_matrix; // D[j][k], row-major
    float spectrum_scale;                                 // 1 / Σ w², i.e. 1/480
};

// The shared tables; thread-safe one-time construction.
const CommonTables& common_tables();

// Correlation of two spectra per band (triangular band weights, bins 0 .. 399 only).
BandVector band_correlation(const Spectrum& a, const Spectrum& b);

// Interpolates 22 band values to 481 bins; bins from 400 up are zero.
void spread_bands(const BandVector& values, BinVector& out);

// Orthonormal 22-point DCT-II.
BandVector band_dct(const BandVector& input);

// Unscaled 960-point transforms (rnnoise/fft.h) with their work space, so each stream owns its
// own and a transform allocates nothing. One thread at a time.
// forward: 960 real samples -> 481 bins; inverse: 481 bins -> 960 samples (×960 after forward).
class Transforms {
public:
    Transforms();
    Transforms(const Transforms&) = delete;
    Transforms& operator=(const Transforms&) = delete;

    void forward(std::span<const float, WINDOW_LEN> input, Spectrum& out);
    void inverse(const Spectrum& input, std::span<float, WINDOW_LEN> out);

private:
    FftScratch scratch_;
};

}  // namespace hushwave::rnnoise
