#pragma once
// Model configuration keys, the caller's run-time settings and the values derived from both.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "deepfilter/ini_document.h"

namespace hushwave::deepfilter {

// How per-channel gain masks are combined.
enum class MaskReduction : std::uint8_t { None = 0, Max = 1, Mean = 2 };

// Run-time settings supplied by the caller of DfTract::new.
struct DfRuntimeSettings {
    std::size_t channels = 1;           // audio channels processed together
    float post_filter_factor = 0.02f;   // strength of the post filter
    float attenuation_limit_db = 100.0f; // largest attenuation in dB (absolute value used; >= 100: none)
    float min_lsnr_db = -10.0f;         // below: noise only
    float max_erb_lsnr_db = 30.0f;      // above: left unprocessed
    float max_df_lsnr_db = 20.0f;       // above: no deep filter
    MaskReduction mask_reduction = MaskReduction::Mean;
    bool post_filter_enabled = false;
};

// Machine-size unsigned decimal: optional "+", digits only, no overflow. The error is the
// parser's own description ("invalid digit found in string", ...).
std::expected<std::size_t, std::string> parse_unsigned(std::string_view text);
// 32-bit decimal float (also "inf", "nan"); "invalid float literal" otherwise.
std::expected<float, std::string> parse_f32(std::string_view text);

// Normalisation decay from a time constant in seconds, rounded to the fewest decimals (>= 3)
// that keep it below 1.
float norm_alpha_from_tau(std::size_t sr, std::size_t hop_size, float tau);

// Limit factor from the attenuation limit in dB: none at >= 100 dB, 1.0 below 0.01 dB.
std::optional<float> attenuation_factor(float attenuation_limit_db);

// Accepts "deepfilternet3"; the deprecation text for "deepfilternet2", "Unsupported model type {}" otherwise.
std::expected<void, std::string> check_model_type(std::string_view model);

// Typed reads from the sections of config.ini. A missing section or required key is a fatal
// fault of the bundle (FatalFault); a value that does not parse, or a size beyond its bound
// ("fft_size = 17179869184 is out of range (at most 16384)"), is an error value.
class ConfigReader {
public:
    // Finds the sections "deepfilternet" and "df" (in that order).
    explicit ConfigReader(const IniDocument& config);

    std::expected<std::size_t, std::string> df_unsigned(std::string_view key) const;
    std::expected<std::size_t, std::string> net_unsigned(std::string_view key) const;
    // From "df" if present there, else from "deepfilternet".
    std::expected<std::size_t, std::string> df_or_net_unsigned(std::string_view key) const;
    // The decay α: norm_alpha if present in "df", else derived from norm_tau.
    std::expected<float, std::string> norm_alpha(std::size_t sr, std::size_t hop_size) const;
    // Section "train", key "model".
    std::string model_type() const;

private:
    const IniDocument& doc_;
    const IniDocument::Section& net_;
    const IniDocument::Section& df_;
};

}  // namespace hushwave::deepfilter
