/*
 * Turns text from config.ini into checked numbers and derived constants. ConfigReader looks a key
 * up in its section, then passes the text to parse_size or parse_f32. Absence is raised as a fatal
 * fault, while text that is present but malformed or out of range comes back as an error value for
 * the caller to pass on. The free functions below it keep no state and also serve values that do
 * not come from the file, such as the attenuation limit.
 */
#include "deepfilter/config.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "deepfilter/fatal.h"

namespace hushwave::deepfilter {
namespace {

// The result refers into `doc` and is valid only as long as the document lives.
const IniDocument::Section& required_section(const IniDocument& doc, std::string_view name) {
    const auto* s = doc.section(name);
    if (!s) raise_fatal("config.ini has no section [" + std::string(name) + "]");
    return *s;
}

// Null means the key is absent; a key with an empty value still yields a pointer, and the parsers
// then reject the empty text.
const std::string* find(const IniDocument::Section& s, std::string_view key) {
    auto it = s.find(key);
    return it == s.end() ? nullptr : &it->second;
}

const std::string& required(const IniDocument::Section& s, std::string_view section, std::string_view key) {
    const auto* v = find(s, key);
    if (!v) raise_fatal("config.ini has no key " + std::string(key) + " in [" + std::string(section) + "]");
    return *v;
}

// Largest value accepted for each size the engine reads, before it sizes a buffer with it: well
// above any sensible model (the shipped one in brackets) and small enough that no product of
// them asks for more than a few megabytes. Keys not listed here are not sizes.
struct SizeLimit {
    std::string_view key;
    std::size_t max;
};
constexpr SizeLimit SIZE_LIMITS[] = {
    {"sr", 384000},             // [48000]
    {"hop_size", 8192},         // [480]
    {"fft_size", 16384},        // [960]
    {"min_nb_erb_freqs", 8192}, // [2]
    {"nb_erb", 1024},           // [32]
    {"nb_df", 8193},            // [96]; at most fft_size / 2 + 1, checked once both are known
    {"df_order", 64},           // [5]
    {"conv_lookahead", 64},     // [2]
    {"df_lookahead", 64},       // [2]
    {"conv_ch", 4096},          // [64]
};

// parse_unsigned, then the key's upper bound.
std::expected<std::size_t, std::string> parse_size(std::string_view key, const std::string& text) {
    auto v = parse_unsigned(text);
    if (!v) return v;
    // Only the upper end is bounded here. Zero passes, and DfModel::create rejects it later for
    // sr, hop_size and df_order.
    for (const SizeLimit& l : SIZE_LIMITS)
        if (l.key == key && *v > l.max)
            return std::unexpected(std::string(key) + " = " + std::to_string(*v) + " is out of range (at most " +
                                   std::to_string(l.max) + ")");
    return v;
}

}  // namespace

std::expected<std::size_t, std::string> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
    }
    std::size_t value = 0;
    // Overflow is only noted, so that the scan goes on: a bad digit further along takes precedence
    // over "number too large". The wrapped value is never returned.
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        const auto digit = static_cast<std::size_t>(c - '0');
        // Rearranged from value * 10 + digit > max, which could not be tested directly because the
        // unsigned sum would already have wrapped.
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) overflow = true;
        value = value * 10 + digit;
    }
    if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
    return value;
}

std::expected<float, std::string> parse_f32(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
    std::string_view body = text;
    // from_chars does not accept a leading plus, so one is removed here; the test below then
    // refuses a second sign, as in "++1" or "+-1".
    if (body.front() == '+') body.remove_prefix(1);
    const auto invalid = [] { return std::unexpected(std::string("invalid float literal")); };
    // The parenthesis test excludes the "nan(...)" form, which from_chars would otherwise accept.
    if (body.empty() || body.front() == '+' || (body.front() == '-' && text.front() == '+') ||
        body.find('(') != std::string_view::npos)
        return invalid();
    float value = 0.0f;
    const char* end = body.data() + body.size();
    const auto [ptr, ec] = std::from_chars(body.data(), end, value, std::chars_format::general);
    // Tested before the range error, so that "1e99x" is an invalid literal and not infinity. Text
    // with no number at all leaves ptr at the start and fails here too.
    if (ptr != end) return invalid();
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for f32: round to infinity or zero as a decimal parser does.
        value = std::strtof(std::string(body).c_str(), nullptr);
    } else if (ec != std::errc()) {
        return invalid();
    }
    return value;
}

float norm_alpha_from_tau(std::size_t sr, std::size_t hop_size, float tau) {
    // With hop_size 480, sr 48000 and tau 1 this is exp(-0.01), about 0.99005, which the first
    // pass below rounds to 0.99.
    const float a = std::exp(-static_cast<float>(hop_size) / static_cast<float>(sr) / tau);
    float r = 1.0f;
    std::int32_t scale = 100;
    // An α that rounds to 1 at every precision would loop for ever; stop at 9 decimals.
    for (int p = 3; p <= 9; ++p) {
        scale *= 10;
        const auto f = static_cast<float>(scale);
        // For a = 0.9999, three decimals round to 1, so a second pass with scale 10000 gives
        // 0.9999. The last scale, 10^9, still fits in 32 bits.
        r = std::round(a * f) / f;
        if (r < 1.0f) break;
    }
    return r;
}

std::optional<float> attenuation_factor(float attenuation_limit_db) {
    const float limit = std::fabs(attenuation_limit_db);
    if (limit >= 100.0f) return std::nullopt;
    if (limit < 0.01f) {
        diagnostic("Attenuation limit too strong. No noise reduction will be performed");
        return 1.0f;
    }
    diagnostic("Running with an attenuation limit of {} dB", limit);
    // The factor is the share of the unprocessed spectrum that DfTract::process mixes back in: 20
    // dB gives 0.1.
    return std::pow(10.0f, limit / -20.0f);
}

std::expected<void, std::string> check_model_type(std::string_view model) {
    if (model == "deepfilternet2")
        return std::unexpected(std::string("DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."));
    if (model != "deepfilternet3") return std::unexpected("Unsupported model type " + std::string(model));
    return {};
}

// Keeps references into `config`, which must therefore outlive the reader.
ConfigReader::ConfigReader(const IniDocument& config)
    : doc_(config), net_(required_section(config, "deepfilternet")), df_(required_section(config, "df")) {}

std::expected<std::size_t, std::string> ConfigReader::df_unsigned(std::string_view key) const {
    return parse_size(key, required(df_, "df", key));
}

std::expected<std::size_t, std::string> ConfigReader::net_unsigned(std::string_view key) const {
    return parse_size(key, required(net_, "deepfilternet", key));
}

std::expected<std::size_t, std::string> ConfigReader::df_or_net_unsigned(std::string_view key) const {
    if (const auto* v = find(df_, key)) return parse_size(key, *v);
    return parse_size(key, required(net_, "deepfilternet", key));
}

// An explicit norm_alpha wins and is used unrounded; norm_tau is then not looked up and may be
// missing.
std::expected<float, std::string> ConfigReader::norm_alpha(std::size_t sr, std::size_t hop_size) const {
    if (const auto* v = find(df_, "norm_alpha")) return parse_f32(*v);
    auto tau = parse_f32(required(df_, "df", "norm_tau"));
    if (!tau) return std::unexpected(tau.error());
    return norm_alpha_from_tau(sr, hop_size, *tau);
}

// Section "train" is looked up only here, so its absence goes unnoticed until the model type is
// asked for.
std::string ConfigReader::model_type() const {
    return required(required_section(doc_, "train"), "train", "model");
}

}  // namespace hushwave::deepfilter
