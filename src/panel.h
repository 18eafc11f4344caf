#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace hushwave {

// Decibels of a linear level: 20·log10(max(level, 1e-7)) limited to -60..0; NaN counts as 1e-7.
float level_to_db(float level);

// The text of a closed device picker: "—" for no entry, the name itself up to 40 characters,
// else its first 39 characters and "…" (characters are Unicode code points; UTF-8 in and out).
std::string shorten_device_name(std::optional<std::string_view> name);

// The meter text "{:>3.0} dB" of a dB value, written into `out` (at least 16 bytes); returns `out`.
const char* format_meter(float db, char* out, std::size_t size);

}  // namespace hushwave
