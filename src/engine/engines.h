#pragma once
// The one table of the program's engines. Everything that lists engines reads it: the panel's
// buttons, the self-test lines, the tools' --engine values and help, the benchmarks and
// create_denoiser. Adding an engine is a row here, its value in EngineKind and its library in
// src/engine/CMakeLists.txt.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/denoiser.h"

namespace hushwave {

struct EngineInfo {
    EngineKind kind;
    // Texts are literals (NUL-terminated, for the GUI toolkit, which takes C strings).
    const char* panel_label;      // the panel's radio button ("RNNoise · fast")
    const char* panel_note;       // shown under the buttons while it is chosen; empty for none
    const char* self_test_label;  // the self-test line's label ("RNNoise — fast")
    const char* cli_name;         // the tools' --engine value ("rnnoise")
    const char* cli_summary;      // the tools' one-line description
    std::size_t delay_samples;         // how much later than its input a sound leaves process()
    std::expected<std::unique_ptr<Denoiser>, std::string> (*build)();  // a fresh engine, or its error text
};

// Every engine, in the order the panel and the self-test show them (EngineKind's order). Any thread.
std::span<const EngineInfo> engines();

// The row of `kind`; every EngineKind has one.
const EngineInfo& engine_info(EngineKind kind);

// The engine a tool's --engine value names (exact, lower case), if any.
std::optional<EngineKind> engine_by_cli_name(std::string_view name);

// The --engine values joined by `separator` ("rnnoise|deepfilternet" with "|").
std::string engine_cli_names(std::string_view separator);

}  // namespace hushwave
