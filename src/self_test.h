#pragma once
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "engine/create_denoiser.h"

namespace hushwave {

// True when an argument (program path included) is exactly "--selftest".
bool wants_self_test(std::span<const std::string_view> args);

// "{:.4}": fixed notation, four decimals, correctly rounded; "NaN" for a NaN.
std::string format_energy(float energy);

// `label` left-aligned and padded with spaces to `width` Unicode characters (UTF-8 input).
std::string pad_label(std::string_view label, std::size_t width);

// How the self-test builds an engine: create_denoiser in the program, something else in tests.
using SelfTestBuilder = EngineBuilder;

// Builds each engine of the table (engine/engines.h), in its order, runs one frame of 0.02 through it and writes one line per engine to `out`.
// Never fails as a whole; an engine that cannot be built is reported on its line.
void run_self_test(std::FILE* out, SelfTestBuilder build_engine = create_denoiser);

// Program entry: self-test or windowed mode; returns the exit status.
int run_program(std::span<const std::string_view> args);

}  // namespace hushwave
